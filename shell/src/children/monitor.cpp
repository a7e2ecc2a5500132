#include "children/monitor.hpp"

#include <algorithm>
#include <charconv>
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

// The tests' process lister; without one, every listing is one pass over /proc.
struct Lister {
    std::mutex lock;
    std::string program;
    std::vector<std::string> args;

    static Lister& instance() {
        static Lister* lister = new Lister;  // used by monitors until the process ends
        return *lister;
    }
};

std::optional<proc::SpawnOptions> ps_command() {
    auto& lister = Lister::instance();
    std::lock_guard guard(lister.lock);
    if (lister.program.empty()) return std::nullopt;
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
    std::function<std::vector<std::uint32_t>(const std::vector<proc::ProcessInfo>&)> helpers;
};

using Deadline = std::chrono::steady_clock::time_point;

// A listing given by a lister program of the tests: "pid ppid" lines, and a third column with
// the start time where it gives one. Without it a process's start time is read as the listing
// arrives, which is as near to the listing as it can be known.
std::vector<proc::ProcessInfo> listed_by_program(std::string_view text) {
    std::vector<proc::ProcessInfo> out;
    for (const auto& [pid, ppid] : parse_ps_lines(text)) {
        proc::ProcessInfo info{.pid = pid, .ppid = ppid};
        if (auto started = proc::start_time(pid)) info.started = *started;
        info.runs = proc::still_running(pid);
        out.push_back(info);
    }
    for (auto line : split_on(text, '\n')) {
        auto tokens = utf8::split_space(line);
        if (tokens.size() < 3) continue;
        PsField pid = parse_ps_field(tokens[0]);
        if (pid.kind != PsField::Kind::number) continue;
        std::uint64_t started = 0;
        if (std::from_chars(tokens[2].data(), tokens[2].data() + tokens[2].size(), started).ec != std::errc()) continue;
        for (auto& info : out)
            if (info.pid == pid.value) info.started = started;
    }
    return out;
}

// One listing of every process: read from /proc in one pass, or from the tests' lister
// program. Absent when that program failed or did not answer by the deadline, which is
// logged.
rt::Task<std::optional<std::vector<proc::ProcessInfo>>> list_every_process(Deadline deadline) {
    auto command = ps_command();
    if (!command) co_return proc::list_processes();
    std::optional<std::expected<std::string, std::error_code>> listing;
    if (deadline == Deadline::max()) {
        listing = co_await proc::capture_output(std::move(*command));
    } else {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        listing = co_await rt::within(left, proc::capture_output(std::move(*command)));
    }
    if (!listing || !*listing) {
        LOG_WARN(log_target::supervise, "child.ps_failed error={}",
                 listing ? listing->error().message() : "no answer in time");
        co_return std::nullopt;
    }
    co_return listed_by_program(utf8_lossy(**listing));
}

struct Found {
    std::uint32_t pid;
    std::uint64_t started;
};

// What still runs within the reach, each with the start time it was listed with.
std::vector<Found> still_running_in(const Reach& reach, const std::vector<proc::ProcessInfo>& all) {
    std::vector<PsPair> pairs;
    pairs.reserve(all.size());
    std::unordered_map<std::uint32_t, const proc::ProcessInfo*> by_pid;
    for (const auto& info : all) {
        pairs.emplace_back(info.pid, info.ppid);
        by_pid.emplace(info.pid, &info);
    }
    std::vector<std::uint32_t> pids;
    if (reach.root) collect_descendants(pairs, *reach.root, pids, 0);
    for (auto helper : reach.helpers(all)) {
        collect_descendants(pairs, helper, pids, 0);
        pids.push_back(helper);
    }
    std::vector<Found> found;
    for (auto pid : pids) {
        auto info = by_pid.find(pid);
        // Ended ones stay listed until their parent collects them; they need no signal.
        if (info == by_pid.end() || !info->second->runs) continue;
        found.push_back({pid, info->second->started});
    }
    return found;
}

// Stops what was found, parents first, so that none of it forks again.
void hold(proc::HeldStopped& held, const std::vector<Found>& found) {
    for (auto it = found.rbegin(); it != found.rend(); ++it) (void)held.stop(it->pid, it->started);
}

// Holds what a pass found, then whatever of the reach it forked between the listing and its
// stop, or left to the shell by ending meanwhile: found below the shell, where everything in
// the reach lives, until a look finds nothing new, and then kills all of it. A helper still
// forking (a storm of them) outruns any bound on listings otherwise: each listing ages while
// the signals go out, and on a busy machine one generation is born in that time.
void hold_and_kill(const Reach& reach, const std::vector<Found>& found) {
    proc::HeldStopped held;
    hold(held, found);
    for (int look = 0; look < tree_kill_looks; ++look) {
        auto more = still_running_in(reach, proc::processes_below_this_one());
        std::erase_if(more, [&held](const Found& process) { return held.holds(process.pid); });
        if (more.empty()) break;
        hold(held, more);
    }
    held.kill_all();
}

// At most three passes, each one listing of every process, ending what it finds within the
// reach. A signal goes only to the process that was listed: one that ended meanwhile and
// whose id was taken by another (the user's own programs churn beside the tree) is left
// alone. What a pass still misses is handed to the shell as its parent dies, carrying the
// mark, and the next pass finds it among the helpers.
rt::Task<void> kill_in_passes(Reach reach, Deadline deadline) {
    for (int pass = 0; pass < tree_kill_passes; ++pass) {
        auto all = co_await list_every_process(deadline);
        std::vector<Found> found;
        if (all) {
            found = still_running_in(reach, *all);
        } else {
            // The adopted helpers are known without the lister, from the shell's own children's
            // parent fields and marks: a pass still ends those.
            auto listed = proc::list_processes();
            for (auto helper : reach.helpers(listed))
                if (auto started = proc::start_time(helper)) found.push_back({helper, *started});
            pass = tree_kill_passes;  // the lister's failure ends the passes after this one
        }
        // The listing can miss what the shell's own lists of children show (a storm's
        // forkers as they come and go), so nothing found is checked there before it is believed.
        if (found.empty()) found = still_running_in(reach, proc::processes_below_this_one());
        if (found.empty()) break;
        hold_and_kill(reach, found);
    }
}

}  // namespace

rt::Task<void> kill_tree(proc::ProcessGroup& child, std::optional<std::uint32_t> pid) {
    if (pid) {
        // Stopped, the root can start nothing new while its descendants are listed; the
        // group kill below ends it, and with it the stop.
        (void)child.stop_for_kill();
        // Only this child's helpers: a tree kill of the version probe must leave the
        // service's alone.
        co_await kill_in_passes(Reach{pid, [&child](const auto& all) { return child.orphaned_helpers(all); }},
                                Deadline::max());
    }
    if (auto ec = child.kill_group()) LOG_WARN(log_target::supervise, "child.killpg_failed error={}", ec.message());
}

rt::Task<void> kill_orphaned_helpers(std::chrono::steady_clock::time_point deadline) {
    co_await kill_in_passes(Reach{std::nullopt, [](const auto& all) { return proc::orphaned_helpers(all); }}, deadline);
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
