#include "base/process.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "base/os_error.hpp"
#include "base/text.hpp"

extern char** environ;

namespace lumexa::proc {
namespace {

// The children started here and not yet collected: their owners wait for them by pid, so
// the orphan reaper must leave their exit statuses alone.
struct OwnChildren {
    std::mutex lock;
    // A multiset: an id handed back by one owner may already be another's, for a moment.
    std::unordered_multiset<pid_t> pids;

    static OwnChildren& instance() {
        static OwnChildren* own = new OwnChildren;  // used by detached reaping threads too
        return *own;
    }
    void remove(pid_t pid) {
        std::lock_guard guard(lock);
        if (auto found = pids.find(pid); found != pids.end()) pids.erase(found);
    }
    bool has(pid_t pid) {
        std::lock_guard guard(lock);
        return pids.contains(pid);
    }
};

// Reaps a child started here and forgets it; the pid is forgotten only after the wait,
// so the orphan reaper never sees it as a stranger's.
pid_t wait_own(pid_t pid, int* status, int options) {
    pid_t got;
    do {
        got = ::waitpid(pid, status, options);
    } while (got < 0 && errno == EINTR);
    if (got == pid || (got < 0 && errno == ECHILD)) OwnChildren::instance().remove(pid);
    return got;
}

// posix_spawn's attribute and action objects need their destroy calls on every path.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return {};
}

// Reaps a child that was discarded while it could still be running, off the caller's
// thread: after SIGKILL the wait is short, but a process in uninterruptible sleep would
// otherwise block whoever dropped the handle.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        wait_own(pid, &status, 0);
    }).detach();
}

// The mark of the children started here: the name, then this run's random token, then the
// child's own number. The token keeps another shell's children (or those of an earlier run of
// this one) from passing for this run's.
constexpr std::string_view mark_name = "LUMEXA_RUN_MARK=";

const std::string& run_token() {
    static const std::string token = [] {
        std::uint64_t words[2] = {};
        auto* bytes = reinterpret_cast<unsigned char*>(words);
        std::size_t got = 0;
        while (got < sizeof words) {
            ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                break;
        }
        if (got < sizeof words) {
            // Never seen on Linux; the process id and the clock still tell runs apart.
            words[0] = static_cast<std::uint64_t>(::getpid());
            words[1] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char hex[33];
        std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(words[0]),
                      static_cast<unsigned long long>(words[1]));
        return std::string(hex);
    }();
    return token;
}

std::string mark_value(std::uint64_t mark) { return run_token() + "." + std::to_string(mark); }

std::atomic<std::uint64_t> next_mark{0};

// What an environment file shows; empty when it cannot be read. What could be read before a
// failure counts all the same.
std::string environment_at(const char* path) {
    std::string environment;
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd) (void)read_to_end(fd.get(), environment);
    return environment;
}

// The value of the mark in the process's environment as it was started; absent when it
// carries none or cannot be read (another user's process, one that has ended).
std::optional<std::string> mark_of(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::string environment = environment_at((process + "/environ").c_str());
    // A process whose first thread has ended shows no environment of its own; the threads
    // that run on still show theirs.
    if (environment.empty()) {
        if (DIR* tasks = ::opendir((process + "/task").c_str())) {
            while (dirent* e = ::readdir(tasks)) {
                if (e->d_name[0] == '.') continue;
                environment = environment_at((process + "/task/" + e->d_name + "/environ").c_str());
                if (!environment.empty()) break;
            }
            ::closedir(tasks);
        }
    }
    for (auto entry : split_on(environment, '\0'))
        if (entry.starts_with(mark_name)) return std::string(entry.substr(mark_name.size()));
    return std::nullopt;
}

// The child's environment with its mark set (replacing a mark it inherited from elsewhere).
std::vector<std::string> with_mark(std::vector<std::string> env, std::uint64_t mark) {
    std::erase_if(env, [](const std::string& entry) { return std::string_view(entry).starts_with(mark_name); });
    env.push_back(std::string(mark_name) + mark_value(mark));
    return env;
}

int send_through_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The children stopped ahead of a kill of their group whose kill has not come yet. A stopped
// process stays stopped after this process has gone, with nobody left to kill or continue
// it, so the exit ends each stop first; from then on no stop is made.
class StoppedGroups {
public:
    static StoppedGroups& instance() {
        static StoppedGroups* groups = new StoppedGroups;  // used by monitors until the end
        return *groups;
    }

    bool stop(pid_t leader, int pidfd) {
        std::lock_guard guard(lock_);
        if (over_) return false;
        const int sent = pidfd >= 0 ? send_through_pidfd(pidfd, SIGSTOP) : ::kill(leader, SIGSTOP);
        if (sent != 0) return false;
        leaders_.insert(leader);
        return true;
    }

    void ended(pid_t leader) {
        std::lock_guard guard(lock_);
        leaders_.erase(leader);
    }

    // One process held on its own (HeldStopped), through its descriptor.
    bool stop_one(int pidfd) {
        std::lock_guard guard(lock_);
        if (over_ || send_through_pidfd(pidfd, SIGSTOP) != 0) return false;
        singles_.insert(pidfd);
        return true;
    }

    void kill_one(int pidfd) {
        std::lock_guard guard(lock_);
        if (singles_.erase(pidfd) != 0) (void)send_through_pidfd(pidfd, SIGKILL);
    }

    // The leaders are unreaped while they are recorded (their owners reap them only after
    // the kill), so each id still names that child's group.
    void end_all() {
        std::lock_guard guard(lock_);
        over_ = true;
        for (pid_t leader : leaders_) ::killpg(leader, SIGKILL);
        leaders_.clear();
        // The descriptors stay their holders' to close.
        for (int pidfd : singles_) (void)send_through_pidfd(pidfd, SIGKILL);
        singles_.clear();
    }

private:
    std::mutex lock_;
    std::unordered_set<pid_t> leaders_;
    std::unordered_set<int> singles_;
    bool over_ = false;
};

int raw_status_from(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        case CLD_KILLED: return info.si_status & 0x7f;
        case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
        default: return info.si_status & 0x7f;
    }
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

std::expected<ProcessGroup, std::error_code> ProcessGroup::spawn(const SpawnOptions& options) {
    ProcessGroup child;
    std::array<Fd, 3> child_ends;
    Fd null_device;
    const std::array<Stdio, 3> modes{options.in, options.out, options.err};
    for (int n = 0; n < 3; ++n) {
        if (modes[n] == Stdio::pipe) {
            Fd read_end, write_end;
            if (auto ec = make_pipe(read_end, write_end)) return std::unexpected(ec);
            if (n == 0) {
                child_ends[0] = std::move(read_end);
                child.stdin_ = std::move(write_end);
            } else {
                child_ends[n] = std::move(write_end);
                (n == 1 ? child.stdout_ : child.stderr_) = std::move(read_end);
            }
        } else if (modes[n] == Stdio::null) {
            if (!null_device) {
                null_device = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!null_device) return std::unexpected(last_os_error());
            }
        }
    }

    FileActions actions;
    for (int n = 0; n < 3; ++n) {
        int source = modes[n] == Stdio::pipe ? child_ends[n].get() : modes[n] == Stdio::null ? null_device.get() : -1;
        if (source >= 0) posix_spawn_file_actions_adddup2(&actions.actions, source, n);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions.actions, options.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

    SpawnAttr attr;
    // A new session makes the child the leader of a new group too; asking for the group
    // as well would fail, since a session leader cannot change its group.
    const short group_flag = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr.attr,
                             static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (!options.new_session) posix_spawnattr_setpgroup(&attr.attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr.attr, &mask);
    // The shell ignores SIGPIPE and SIGXFSZ for itself; its children must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> marked_env;
    const std::vector<std::string>* given_env = options.env ? &*options.env : nullptr;
    if (options.marked) {
        child.mark_ = ++next_mark;
        marked_env = with_mark(options.env ? *options.env : current_environment(), child.mark_);
        given_env = &marked_env;
    }
    std::vector<char*> envp;
    char** env = environ;
    if (given_env != nullptr) {
        for (const auto& entry : *given_env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    const bool search = options.program.find('/') == std::string::npos;
    int rc;
    {
        // Known as this process's own before anyone can look: a child that ends at once must
        // not be collected by the orphan reaper, which would take its exit status.
        auto& own = OwnChildren::instance();
        std::lock_guard guard(own.lock);
        rc = search ? posix_spawnp(&pid, options.program.c_str(), &actions.actions, &attr.attr, argv.data(), env)
                    : posix_spawn(&pid, options.program.c_str(), &actions.actions, &attr.attr, argv.data(), env);
        if (rc == 0) own.pids.insert(pid);
    }
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    child.pid_ = pid;
    // The child is not collected before its owner reaps it, so the id still names it here.
    child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(other.exited_),
      raw_status_(other.raw_status_),
      reaped_(other.reaped_),
      mark_(other.mark_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
    if (this != &other) {
        discard();
        pid_ = std::exchange(other.pid_, -1);
        exited_ = other.exited_;
        raw_status_ = other.raw_status_;
        reaped_ = other.reaped_;
        mark_ = other.mark_;
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ProcessGroup::~ProcessGroup() { discard(); }

void ProcessGroup::discard() noexcept {
    if (pid_ <= 0 || reaped_) return;
    if (!exited_) ::killpg(pid_, SIGKILL);
    StoppedGroups::instance().ended(pid_);
    int status = 0;
    pid_t got = wait_own(pid_, &status, WNOHANG);
    if (got == 0) reap_in_background(pid_);
    reaped_ = true;
}

std::optional<std::uint32_t> ProcessGroup::pid() const {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    return static_cast<std::uint32_t>(pid_);
}

std::expected<std::optional<int>, std::error_code> ProcessGroup::try_wait() {
    if (exited_) return raw_status_;
    if (pid_ <= 0 || reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
    if (info.si_pid == 0) return std::optional<int>{};
    exited_ = true;
    raw_status_ = raw_status_from(info);
    return raw_status_;
}

std::error_code ProcessGroup::kill_group() {
    if (pid_ <= 0 || reaped_) return std::make_error_code(std::errc::no_such_process);
    std::error_code failure;
    if (::killpg(pid_, SIGKILL) != 0) failure = last_os_error();
    // Whatever the answer, the child is no longer held stopped: killed, or already gone.
    StoppedGroups::instance().ended(pid_);
    return failure;
}

bool ProcessGroup::stop_for_kill() {
    if (pid_ <= 0 || reaped_) return false;
    return StoppedGroups::instance().stop(pid_, pidfd_.get());
}

void ProcessGroup::reap() {
    if (pid_ <= 0 || reaped_) return;
    StoppedGroups::instance().ended(pid_);
    int status = 0;
    pid_t got = wait_own(pid_, &status, WNOHANG);
    if (got == 0) reap_in_background(pid_);
    reaped_ = true;
}

rt::Task<std::expected<int, std::error_code>> ProcessGroup::wait() {
    auto ex = co_await rt::asio::this_coro::executor;
    int pidfd = -1;
    if (pid_ > 0 && !reaped_ && !exited_) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        // A pidfd turns readable when the process exits.
        rt::asio::posix::stream_descriptor exit_seen(ex, pidfd);
        auto [ec] = co_await exit_seen.async_wait(rt::asio::posix::stream_descriptor::wait_read,
                                                  rt::asio::as_tuple(rt::asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
    }
    for (;;) {
        auto status = try_wait();
        if (!status) co_return std::unexpected(status.error());
        if (*status) co_return **status;
        // Only without pidfd support (or for a status the pidfd reported early).
        co_await rt::sleep(std::chrono::milliseconds(10));
    }
}

rt::Task<std::expected<std::string, std::error_code>> read_stdout(ProcessGroup& child) {
    rt::asio::readable_pipe out(co_await rt::asio::this_coro::executor, child.take_stdout().release());
    std::string text;
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] =
            co_await out.async_read_some(rt::asio::buffer(buffer), rt::asio::as_tuple(rt::asio::use_awaitable));
        text.append(buffer.data(), n);
        if (ec == rt::asio::error::eof) co_return text;
        if (ec == rt::asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(std::error_code(ec));
    }
}

rt::Task<std::expected<std::string, std::error_code>> capture_output(SpawnOptions options) {
    options.in = Stdio::null;
    options.out = Stdio::pipe;
    options.err = Stdio::null;
    auto child = ProcessGroup::spawn(options);
    if (!child) co_return std::unexpected(child.error());
    auto text = co_await read_stdout(*child);
    if (!text) child->kill_group();
    (void)co_await child->wait();
    child->reap();
    co_return text;
}

std::string replace_process(const std::filesystem::path& executable, int argc, char** argv) {
    std::vector<std::string> args{executable.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Nothing this process opened may live on in the new one: a descriptor still held would
    // keep, for instance, the single-instance name on the session bus taken.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(executable.c_str(), pointers.data());
    return errno_text(errno);
}

namespace {

struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    long threads = 0;
    unsigned long long started = 0;
};

// A process runs while any of its threads does. Once its first thread has ended the process
// reads as a zombie, though others may run on, and the children that thread started are
// theirs until the last one ends: a multi-threaded helper that exits from its first thread
// hides its children from the sweep behind what looks like an ended process.
bool runs(const ProcStat& stat) { return (stat.state != 'Z' && stat.state != 'X') || stat.threads > 1; }

// "pid (comm) state ppid pgrp ... num_threads itrealvalue starttime ...": the name may hold
// spaces and parentheses.
std::optional<ProcStat> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    buffer[n] = 0;
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) return std::nullopt;
    ProcStat stat;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld %*d %llu",
                    &stat.state, &ppid, &pgrp, &stat.threads, &stat.started) != 5)
        return std::nullopt;
    stat.ppid = ppid;
    stat.pgrp = pgrp;
    return stat;
}

ProcessInfo info_of(pid_t pid, const ProcStat& stat) {
    return ProcessInfo{.pid = static_cast<std::uint32_t>(pid),
                       .ppid = static_cast<std::uint32_t>(stat.ppid),
                       .pgrp = static_cast<std::uint32_t>(stat.pgrp),
                       .started = stat.started,
                       .state = stat.state,
                       .runs = runs(stat)};
}

// The children of this process, from the parent of every process there is. The kernel's own
// list of a thread's children drops entries that run on while others are collected, so it
// missed whole storms of helpers at shutdown; a process that lives through this scan is
// always in it.
std::vector<std::uint32_t> own_children() {
    std::vector<std::uint32_t> out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const auto& process : list_processes())
        if (process.ppid == self) out.push_back(process.pid);
    return out;
}

// The orphans handed to this process, and below each of them that reads as ended the
// processes it still parents. Those come to this process only as the last thread of their
// parent goes, which may be a while after its first one; until then their parent shows
// neither an environment nor a state of a running process, and they would be found by no one.
std::vector<ProcessInfo> adopted_children(const std::vector<ProcessInfo>& all) {
    std::vector<ProcessInfo> out;
    const auto own_group = static_cast<std::uint32_t>(::getpgrp());
    auto& own = OwnChildren::instance();
    std::vector<std::uint32_t> parents{static_cast<std::uint32_t>(::getpid())};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        for (const auto& process : all) {
            if (process.ppid != parents[next] || process.pgrp == own_group || own.has(static_cast<pid_t>(process.pid)))
                continue;
            out.push_back(process);
            if (process.state == 'Z' || process.state == 'X') parents.push_back(process.pid);
        }
    }
    return out;
}

}  // namespace

void reap_inherited_children() {
    for (const auto child : own_children())
        std::thread([pid = static_cast<pid_t>(child)] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
}

void ignore_write_failure_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::error_code become_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return last_os_error();
    return {};
}

namespace {

// The adopted orphans that still run and whose mark passes the test.
template <class Test>
std::vector<std::uint32_t> marked_orphans(const std::vector<ProcessInfo>& all, Test carries) {
    std::vector<std::uint32_t> out;
    for (const auto& child : adopted_children(all)) {
        if (!child.runs) continue;
        if (auto mark = mark_of(static_cast<pid_t>(child.pid)); mark && carries(*mark)) out.push_back(child.pid);
    }
    return out;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    DIR* all = ::opendir("/proc");
    if (all == nullptr) return out;
    while (dirent* e = ::readdir(all)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != 0) continue;
        if (auto stat = read_stat(static_cast<pid_t>(pid))) out.push_back(info_of(static_cast<pid_t>(pid), *stat));
    }
    ::closedir(all);
    return out;
}

std::optional<std::uint64_t> start_time(std::uint32_t pid) {
    auto stat = read_stat(static_cast<pid_t>(pid));
    if (!stat) return std::nullopt;
    return stat->started;
}

HeldStopped::~HeldStopped() { kill_all(); }

bool HeldStopped::stop(std::uint32_t pid, std::uint64_t started) {
    if (holds(pid)) return true;
    Fd bound(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // Checked after the binding: the process the descriptor holds is the one checked, and
    // whatever takes the id later is out of its reach.
    if (!bound || start_time(pid) != started) return false;
    if (!StoppedGroups::instance().stop_one(bound.get())) {
        // Refused as the process ends, when nothing may be left stopped: killed at once.
        (void)send_through_pidfd(bound.get(), SIGKILL);
        return false;
    }
    held_.emplace_back(pid, std::move(bound));
    return true;
}

bool HeldStopped::holds(std::uint32_t pid) const {
    return std::ranges::any_of(held_, [pid](const auto& entry) { return entry.first == pid; });
}

void HeldStopped::kill_all() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) StoppedGroups::instance().kill_one(it->second.get());
    // Until they have ended, their children are still theirs, out of the next listing's reach
    // below the helpers: the kill is seen through before the holds go (a descriptor is readable
    // once its process has ended), within a bound for one that takes its time.
    std::vector<pollfd> ends;
    for (const auto& entry : held_) ends.push_back({.fd = entry.second.get(), .events = POLLIN, .revents = 0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ends.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(ends.data(), ends.size(), 100) < 0 && errno != EINTR) break;
        std::erase_if(ends, [](const pollfd& end) { return end.revents != 0; });
    }
    held_.clear();
}

std::vector<std::uint32_t> orphaned_helpers(const std::vector<ProcessInfo>& all) {
    const std::string prefix = run_token() + ".";
    return marked_orphans(all, [&](const std::string& mark) { return mark.starts_with(prefix); });
}

std::vector<std::uint32_t> orphaned_helpers() { return orphaned_helpers(list_processes()); }

std::vector<std::uint32_t> ProcessGroup::orphaned_helpers(const std::vector<ProcessInfo>& all) const {
    if (mark_ == 0) return {};
    const std::string own = mark_value(mark_);
    return marked_orphans(all, [&](const std::string& mark) { return mark == own; });
}

std::vector<std::uint32_t> ProcessGroup::orphaned_helpers() const {
    if (mark_ == 0) return {};
    return orphaned_helpers(list_processes());
}

bool still_running(std::uint32_t pid) {
    auto stat = read_stat(static_cast<pid_t>(pid));
    return stat && runs(*stat);
}

void end_stopped_processes() { StoppedGroups::instance().end_all(); }

namespace {

// The children of a process from the kernel's list of each of its threads' children: the
// cost follows that process's own children, not the machine's processes. A list drops an
// entry that runs on while another child is collected; for collecting that only defers a
// zombie to the next round, which comes while any child still waits to be collected.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    const std::string folder = "/proc/" + std::to_string(parent) + "/task/";
    DIR* tasks = ::opendir(folder.c_str());
    if (tasks == nullptr) return out;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        Fd list(::open((folder + e->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        if (!list || !read_to_end(list.get(), text)) continue;
        for (auto word : split_on(text, ' ')) {
            char* end = nullptr;
            const long pid = std::strtol(std::string(word).c_str(), &end, 10);
            if (pid > 0) out.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(tasks);
    return out;
}

// One round: every ended child that is nobody else's to collect. The children started here
// are their owners', and so are those in this process's own group: GLib and the web engine
// start theirs there and wait for them by id. An orphan handed to this process never is in
// that group unless its own opener left it there, which the shell's opener does not.
void collect_ended_orphans() {
    const auto own_group = static_cast<pid_t>(::getpgrp());
    auto& own = OwnChildren::instance();
    for (pid_t pid : children_of(::getpid())) {
        if (own.has(pid)) continue;
        auto stat = read_stat(pid);
        if (!stat || stat->pgrp == own_group || runs(*stat)) continue;
        ::waitpid(pid, nullptr, WNOHANG);
    }
}

}  // namespace

std::vector<ProcessInfo> processes_below_this_one() {
    std::vector<ProcessInfo> out;
    std::unordered_set<pid_t> seen;
    std::vector<pid_t> parents{::getpid()};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        for (pid_t child : children_of(parents[next])) {
            if (!seen.insert(child).second) continue;
            if (auto stat = read_stat(child)) {
                out.push_back(info_of(child, *stat));
                parents.push_back(child);
            }
        }
    }
    return out;
}

pid_t keep_child_for_its_owner(const std::function<pid_t()>& spawn) {
    auto& own = OwnChildren::instance();
    std::lock_guard guard(own.lock);
    const pid_t pid = spawn();
    if (pid > 0) own.pids.insert(pid);
    return pid;
}

void forget_kept_child(pid_t pid) { OwnChildren::instance().remove(pid); }

void start_orphan_reaper() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            for (;;) {
                // A round runs only when some child has ended: asking with WNOWAIT collects
                // nothing, the shell's own children included.
                siginfo_t info{};
                if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                    collect_ended_orphans();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }).detach();
    });
}

}  // namespace lumexa::proc
