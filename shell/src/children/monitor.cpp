#include "children/monitor.hpp"

#include <algorithm>
#include <functional>
#include <csignal>
#include <limits>
#include <mutex>
#include <string>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "children/registry.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

struct Lister {
    std::mutex lock;
    std::string program = "/bin/ps";
    std::vector<std::string> args = {"-A", "-o", "pid=", "-o", "ppid="};

    static Lister& instance() {
        static Lister* lister = new Lister;  // used by monitors until the process ends
        return *lister;
    }
};

proc::SpawnOptions ps_command() {
    auto& lister = Lister::instance();
    std::lock_guard guard(lister.lock);
    return proc::SpawnOptions{
        .program = lister.program,
        .args = lister.args,
        .env = std::nullopt,
        .cwd = std::nullopt,
    };
}

std::optional<std::int32_t> exit_code_of(int raw_status) {
    if ((raw_status & 0x7f) != 0) return std::nullopt;  // ended by a signal
    return (raw_status >> 8) & 0xff;
}

// What the shared exit check sends a child's monitor each time it found that the child may
// have ended.
using ExitDue = rt::WatchSender<rt::Unit>;

// The shared exit check: one timer for every running child. Ticks are due every 100 ms
// from the first child's arrival; a late tick is taken at once and the schedule stays.
// The timer runs only while some child is watched.
class ExitWatcher {
public:
    static ExitWatcher& instance() {
        static ExitWatcher* watcher = new ExitWatcher;  // lives as long as the runtime
        return *watcher;
    }

    void add(pid_t pid, std::shared_ptr<ExitDue> wake) {
        std::lock_guard guard(lock_);
        watched_[pid] = std::move(wake);
        if (!running_) {
            running_ = true;
            rt::spawn(run());
        }
    }

    void remove(pid_t pid) {
        std::lock_guard guard(lock_);
        watched_.erase(pid);
    }

private:
    rt::Task<void> run() {
        rt::asio::steady_timer tick(co_await rt::asio::this_coro::executor);
        auto due = std::chrono::steady_clock::now();
        std::vector<std::pair<pid_t, std::shared_ptr<ExitDue>>> snapshot;
        for (;;) {
            due += exit_check_period;
            tick.expires_at(due);
            (void)co_await tick.async_wait(rt::asio::as_tuple(rt::asio::use_awaitable));
            snapshot.clear();
            {
                std::lock_guard guard(lock_);
                if (watched_.empty()) {
                    running_ = false;
                    co_return;
                }
                snapshot.assign(watched_.begin(), watched_.end());
            }
            for (const auto& [pid, wake] : snapshot) {
                siginfo_t info{};
                int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
                // An error is the monitor's to report: its own check will fail the same way.
                if (rc != 0 || info.si_pid != 0) wake->send(rt::Unit{});
            }
        }
    }

    std::mutex lock_;
    std::unordered_map<pid_t, std::shared_ptr<ExitDue>> watched_;
    bool running_ = false;
};

// A child's place in the shared exit check, for as long as its monitor waits.
class ExitWatch {
public:
    explicit ExitWatch(std::optional<std::uint32_t> pid) : pid_(pid) {
        auto [sender, receiver] = rt::make_watch(rt::Unit{});
        // Held here too, so the finding's sender outlives every wait for it.
        sender_ = std::make_shared<ExitDue>(std::move(sender));
        due_ = std::move(receiver);
        if (pid_) ExitWatcher::instance().add(static_cast<pid_t>(*pid_), sender_);
    }
    ~ExitWatch() {
        if (pid_) ExitWatcher::instance().remove(static_cast<pid_t>(*pid_));
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // A finding not yet waited for answers at once: one that came while the monitor was busy
    // is not lost.
    rt::WatchReceiver<rt::Unit>& findings() { return due_; }

private:
    std::optional<std::uint32_t> pid_;
    std::shared_ptr<ExitDue> sender_;
    rt::WatchReceiver<rt::Unit> due_;
};

// Returns once the kill request has come (or its sender went away without one), or the exit
// check found that the child may have ended, whichever is first. The wait that lost is
// cancelled without losing anything: what it waited for answers at once the next time.
rt::Task<void> kill_or_exit_due(const KillReceiver& kill, rt::WatchReceiver<rt::Unit>& exit_due) {
    namespace asio = rt::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, kill_error, kill_sent, exit_error, exit_found] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, kill.ready(), asio::deferred),
                                                         asio::co_spawn(ex, exit_due.changed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)kill_sent;
    (void)exit_found;
    if (order[0] == 0 && kill_error) std::rethrow_exception(kill_error);
    if (order[0] == 1 && exit_error) std::rethrow_exception(exit_error);
}

}  // namespace

PsField parse_ps_field(std::optional<std::string_view> token) {
    if (!token) return {};
    std::string_view digits = *token;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {PsField::Kind::invalid, 0};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {PsField::Kind::invalid, 0};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return {PsField::Kind::invalid, 0};
    }
    return {PsField::Kind::number, static_cast<std::uint32_t>(value)};
}

std::vector<PsPair> parse_ps_lines(std::string_view text) {
    std::vector<PsPair> pairs;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? newline : newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        auto tokens = utf8::split_space(line);
        const auto token = [&](std::size_t i) {
            return i < tokens.size() ? std::optional<std::string_view>(tokens[i]) : std::nullopt;
        };
        PsField pid = parse_ps_field(token(0));
        if (pid.kind != PsField::Kind::number) continue;
        PsField ppid = parse_ps_field(token(1));
        if (ppid.kind != PsField::Kind::number) continue;
        pairs.emplace_back(pid.value, ppid.value);
    }
    return pairs;
}

void collect_descendants(const std::vector<PsPair>& pairs, std::uint32_t root, std::vector<std::uint32_t>& out,
                         int depth) {
    if (depth > descendant_depth_limit || pairs.empty()) return;
    for (const auto& [pid, ppid] : pairs) {
        if (ppid != root || pid == root) continue;
        collect_descendants(pairs, pid, out, depth + 1);
        out.push_back(pid);
    }
}

namespace {

// Where a pass looks: below the root (when there is one) and below the helpers that have
// left the tree and were handed to the shell (a double fork, a parent that exited), each
// helper after what it started. Only marked helpers are taken: the shell adopts the user's
// own programs too, and those are never its to end.
struct Reach {
    std::optional<std::uint32_t> root;
    std::function<std::vector<std::uint32_t>()> helpers;
};

using Deadline = std::chrono::steady_clock::time_point;

// One pass: what still runs within the reach. Absent when the lister failed or did not answer
// by the deadline, which is logged.
rt::Task<std::optional<std::expected<std::string, std::error_code>>> list_processes(Deadline deadline) {
    if (deadline == Deadline::max()) co_return co_await proc::capture_output(ps_command());
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    co_return co_await rt::within(left, proc::capture_output(ps_command()));
}

rt::Task<std::optional<std::vector<std::uint32_t>>> still_running_descendants(const Reach& reach, Deadline deadline) {
    auto listing = co_await list_processes(deadline);
    if (!listing || !*listing) {
        LOG_WARN(log_target::supervise, "child.ps_failed error={}",
                 listing ? listing->error().message() : "no answer in time");
        // The adopted helpers (those that still run) are known without the lister, from the
        // shell's own children's parent fields and marks: a pass still ends those, and what
        // they started is handed to the shell as they go.
        auto helpers = reach.helpers();
        if (helpers.empty()) co_return std::nullopt;
        co_return helpers;
    }
    const auto pairs = parse_ps_lines(utf8_lossy(**listing));
    std::vector<std::uint32_t> found;
    if (reach.root) collect_descendants(pairs, *reach.root, found, 0);
    for (auto helper : reach.helpers()) {
        collect_descendants(pairs, helper, found, 0);
        found.push_back(helper);
    }
    // Ended ones stay listed until their parent collects them; they need no signal.
    std::erase_if(found, [](std::uint32_t pid) { return !proc::still_running(pid); });
    co_return found;
}

// Stops what a pass finds, and lists again until a listing finds nothing new: a process
// forked between a listing and its parent's stop shows in the next one, and a stopped
// process starts nothing more. Only then is all of it killed, so that no part of the tree
// still runs when its parents die and hand their children on. The first three rounds
// always run (while something new is found), more only within the time limit; no listing
// runs past the hard deadline.
rt::Task<std::vector<std::uint32_t>> stop_all_found(std::vector<std::uint32_t> found, const Reach& reach, Deadline soft,
                                                    Deadline hard) {
    std::vector<std::uint32_t> stopped;
    for (int round = 0;; ++round) {
        bool added = false;
        for (auto pid : found) {
            if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
            (void)::kill(static_cast<pid_t>(pid), SIGSTOP);
            stopped.push_back(pid);
            added = true;
        }
        if (!added || (round >= tree_kill_passes && std::chrono::steady_clock::now() >= soft)) break;
        auto again = co_await still_running_descendants(reach, hard);
        if (!again) break;
        found = std::move(*again);
    }
    co_return stopped;
}

// Passes until nothing is found: the first three always (while something is found), more
// only within the time limit. Each pass kills what it stopped, since the lower part of a
// chain deeper than the listing's depth limit shows only once the part above it is gone.
// Whatever a pass stopped is killed even when the lister fails or the hard deadline passes,
// so nothing is left stopped.
rt::Task<void> kill_in_passes(Reach reach, Deadline hard) {
    const auto soft = std::min(std::chrono::steady_clock::now() + tree_kill_limit, hard);
    for (int pass = 0;; ++pass) {
        if (pass >= tree_kill_passes && std::chrono::steady_clock::now() >= soft) break;
        auto found = co_await still_running_descendants(reach, hard);
        if (!found || found->empty()) break;
        const auto stopped = co_await stop_all_found(std::move(*found), reach, soft, hard);
        for (auto pid : stopped) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

}  // namespace

rt::Task<void> kill_tree(proc::ProcessGroup& child, std::optional<std::uint32_t> pid) {
    if (pid) {
        // Stopped, the root can start nothing new while its descendants are listed; the
        // group kill below ends it.
        (void)::kill(static_cast<pid_t>(*pid), SIGSTOP);
        // Only this child's helpers: a tree kill of the version probe must leave the
        // service's alone.
        co_await kill_in_passes(Reach{pid, [&child] { return child.orphaned_helpers(); }}, Deadline::max());
    }
    if (auto ec = child.kill_group()) LOG_WARN(log_target::supervise, "child.killpg_failed error={}", ec.message());
}

rt::Task<void> kill_orphaned_helpers(std::chrono::steady_clock::time_point deadline) {
    if (proc::orphaned_helpers().empty()) co_return;
    co_await kill_in_passes(Reach{std::nullopt, [] { return proc::orphaned_helpers(); }}, deadline);
}

void use_process_lister(std::string program, std::vector<std::string> args) {
    auto& lister = Lister::instance();
    std::lock_guard guard(lister.lock);
    lister.program = std::move(program);
    lister.args = std::move(args);
}

rt::Task<void> monitor_child(proc::ProcessGroup child, KillReceiver kill, std::uint64_t id, StatusSender status,
                             std::shared_ptr<ChildRegistry> registry, ChildKind kind) {
    const auto pid = child.pid();
    bool kill_done = false;
    bool killed = false;

    auto check = child.try_wait();  // the first check is due at once
    if (check && !*check) {
        ExitWatch watch(pid);
        for (;;) {
            if (kill_done)
                (void)co_await watch.findings().changed();
            else
                co_await kill_or_exit_due(kill, watch.findings());
            // A request that came with the exit check's finding is acted on all the same.
            bool kill_now = false;
            if (!kill_done && kill.sender_gone()) {
                kill_done = true;
                kill_now = kill.try_take().has_value();
            }
            if (kill_now) {
                LOG_INFO(log_target::supervise, "child.kill_tree kind={} pid={}", kind, log::some_or_none(pid));
                killed = true;
                co_await kill_tree(child, pid);
            }
            // After a tree kill the checks missed meanwhile are due at once: one check.
            check = child.try_wait();
            if (!check || *check) break;
        }
    }

    // Whatever of the child's group outlived it; the unreaped child still holds the
    // group's id, so the signal cannot reach a stranger.
    (void)child.kill_group();
    child.reap();

    std::optional<std::int32_t> code;
    if (!check)
        LOG_WARN(log_target::supervise, "child.wait_failed kind={} error={}", kind, check.error().message());
    else if (!killed)
        code = exit_code_of(**check);
    LOG_INFO(log_target::supervise, "child.exit kind={} pid={} code={}", kind, log::some_or_none(pid),
             log::some_or_none(code));

    registry->leave(id);
    status.send(ChildStatus::exited_with(code));
}

}  // namespace lumexa
