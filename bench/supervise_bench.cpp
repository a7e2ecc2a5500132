// The supervisor's costs with real children:
//   - a child printing 1,000,000 lines of 80 bytes through the whole path (reader, log line
//     into the real shell log, a chain of two handlers), against plain write() calls of the
//     same log lines (target: at least 0.7 of their rate);
//   - the shell's CPU while 10 idle children are supervised for 10 s (target: under 0.5 %
//     of one core);
//   - killing a tree of 200 processes (target: under 0.5 s).
//   - killing a tree of 200 processes of which 100 are detached helpers, each left by a
//     double fork in a session of its own (target: under 0.5 s).
//   - both kills again with 5,000 other processes on the machine (target: under 0.5 s), and
//     the idle CPU among them while one ended child waits for its owner (target: under 0.5 %).
//   - publishing a child's exit code once the child has ended, from the child's last
//     moment to the published code (target: under 0.3 s, the monitor checks every 0.1 s).
// The children are this program itself, started with a mode argument.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/log.hpp"
#include "base/runtime.hpp"
#include "children/monitor.hpp"
#include "children/shutdown.hpp"
#include "children/supervise.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace lumexa;

constexpr long line_count = 1'000'000;
constexpr long line_length = 80;
constexpr int idle_children = 10;
constexpr auto idle_span = 10s;
constexpr long tree_size = 200;
constexpr long crowd_size = 5000;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "supervise-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path = templ;
    }
    ~TempDir() { fs::remove_all(path); }
};

// --- the child modes ---------------------------------------------------------------------

int print_lines(long count, long length) {
    std::string line(static_cast<std::size_t>(length), 'x');
    line += '\n';
    std::string chunk;
    for (int i = 0; i < 800; ++i) chunk += line;
    long written = 0;
    while (written < count) {
        long n = std::min<long>(800, count - written);
        std::size_t bytes = static_cast<std::size_t>(n) * line.size();
        const char* p = chunk.data();
        while (bytes > 0) {
            ssize_t w = ::write(1, p, bytes);
            if (w <= 0) return 1;
            p += w;
            bytes -= static_cast<std::size_t>(w);
        }
        written += n;
    }
    return 0;
}

[[noreturn]] void wait_forever() {
    ::alarm(120);
    for (;;) ::pause();
}

void grow_tree(long index, long total) {
    for (long k = 1; k <= 4; ++k) {
        long child = index * 4 + k;
        if (child >= total) break;
        pid_t pid = ::fork();
        if (pid < 0) std::_Exit(3);
        if (pid == 0) {
            grow_tree(child, total);
            if (::write(1, "up\n", 3) != 3) std::_Exit(2);
            wait_forever();
        }
    }
}

// Half the processes as detached helpers (a double fork into a session of their own, the
// middle one gone), the other half as an ordinary tree below the root.
void grow_detached(long total) {
    for (long i = 0; i < total / 2; ++i) {
        pid_t middle = ::fork();
        if (middle < 0) std::_Exit(3);
        if (middle == 0) {
            ::setsid();
            if (::fork() == 0) {
                if (::write(1, "up\n", 3) != 3) std::_Exit(2);
                wait_forever();
            }
            std::_Exit(0);
        }
        ::waitpid(middle, nullptr, 0);
    }
    grow_tree(0, total - total / 2);
}

// Other processes on the machine: a process of its own session with `count` idle children,
// none of them this program's children.
class Crowd {
public:
    explicit Crowd(long count) {
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        leader_ = ::fork();
        if (leader_ < 0) std::abort();
        if (leader_ == 0) {
            ::close(ready[0]);
            ::setsid();
            for (long i = 0; i < count; ++i) {
                pid_t pid = ::fork();
                if (pid < 0) std::_Exit(3);
                if (pid == 0) {
                    ::close(ready[1]);
                    wait_forever();
                }
            }
            if (::write(ready[1], "u", 1) != 1) std::_Exit(2);
            wait_forever();
        }
        ::close(ready[1]);
        char byte = 0;
        up_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Crowd() {
        ::killpg(leader_, SIGKILL);
        ::waitpid(leader_, nullptr, 0);
        // Its children come here as the leader goes.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            reap_all();
            if (::kill(-leader_, 0) != 0) break;
            std::this_thread::sleep_for(10ms);
        }
        reap_all();
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    bool up() const { return up_; }

private:
    static void reap_all() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    pid_t leader_ = -1;
    bool up_ = false;
};

// --- helpers -----------------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

CommandSpec self_spec(std::vector<std::string> args, ChildKind kind) {
    return CommandSpec{
        .program = self_path(), .args = std::move(args), .env = {}, .extra_env = {}, .cwd = "/", .kind = kind};
}

ChildHandle spawn_now(const Supervisor& supervisor, CommandSpec spec, LineHandler handler) {
    auto handle = rt::block_on([](Supervisor s, CommandSpec c, LineHandler h) -> rt::Task<ChildHandle> {
        auto started = spawn_child(s, std::move(c), std::move(h));
        if (!started) throw std::runtime_error(started.error().text);
        co_return std::move(*started);
    }(supervisor, std::move(spec), std::move(handler)));
    return handle;
}

void reap_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

double plain_rate = 0;
double supervised_rate = 0;
double idle_cpu_percent = -1;
double tree_kill_secs = -1;
double detached_kill_secs = -1;
std::size_t detached_left = 0;
double crowd_kill_secs = -1;
double crowd_detached_kill_secs = -1;
double crowd_idle_cpu_percent = -1;

// This process's CPU over the idle span, in percent of one core; the span is the iteration's
// time.
double idle_cpu_over_span(benchmark::State& state) {
    const auto cpu = [] {
        rusage r{};
        ::getrusage(RUSAGE_SELF, &r);
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double before = cpu();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle_span);
    const double used = cpu() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(wall);
    return 100.0 * used / wall;
}

// --- benchmarks --------------------------------------------------------------------------

// The same log lines the supervised path writes, by plain write() calls with the shell
// log's rotation, so both files stay equally small.
void BM_PlainWriteLines(benchmark::State& state) {
    TempDir dir;
    const fs::path path = dir.path / "shell.log";
    const fs::path backup = log_backup_path(path);
    const std::string line =
        format_log_line(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
                        log::Level::Info, "child.setup", std::string(line_length, 'x'));
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        std::uint64_t written = 0;
        for (long i = 0; i < line_count; ++i) {
            if (written >= log_rotation_threshold) {
                ::close(fd);
                ::rename(path.c_str(), backup.c_str());
                fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
                written = 0;
            }
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
            written += line.size();
        }
        ::close(fd);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(secs);
        plain_rate = static_cast<double>(line_count) / secs;
    }
    state.counters["lines_per_s"] = plain_rate;
}
BENCHMARK(BM_PlainWriteLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SupervisedLines(benchmark::State& state) {
    Supervisor supervisor;
    for (auto _ : state) {
        auto seen = std::make_shared<std::atomic<long>>(0);
        auto bytes = std::make_shared<std::atomic<long>>(0);
        LineHandler tail([bytes](ChildKind, OutputStream, std::string_view line) {
            bytes->fetch_add(static_cast<long>(line.size()), std::memory_order_relaxed);
        });
        LineHandler head([seen, tail](ChildKind kind, OutputStream stream, std::string_view line) {
            seen->fetch_add(1, std::memory_order_relaxed);
            tail(kind, stream, line);
        });
        const auto begin = std::chrono::steady_clock::now();
        auto child = spawn_now(
            supervisor,
            self_spec({"--print-lines", std::to_string(line_count), std::to_string(line_length)}, ChildKind::setup),
            head);
        auto code = rt::block_on(wait_exit_and_join_readers(std::move(child)));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(secs);
        if (code != 0 || seen->load() != line_count || bytes->load() != line_count * line_length) {
            state.SkipWithError("lines lost");
            return;
        }
        supervised_rate = static_cast<double>(line_count) / secs;
    }
    state.counters["lines_per_s"] = supervised_rate;
}
BENCHMARK(BM_SupervisedLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleChildrenCpu(benchmark::State& state) {
    for (auto _ : state) {
        Supervisor supervisor;
        std::vector<ChildHandle> children;
        for (int i = 0; i < idle_children; ++i)
            children.push_back(spawn_now(supervisor, self_spec({"--idle"}, ChildKind::version), {}));
        std::this_thread::sleep_for(500ms);  // let the starts settle
        idle_cpu_percent = idle_cpu_over_span(state);
        rt::block_on(shutdown_children(supervisor, 5000ms));
        for (auto& child : children) (void)rt::block_on(wait_exit(child.status));
    }
    state.counters["cpu_percent"] = idle_cpu_percent;
}
BENCHMARK(BM_IdleChildrenCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Grows a tree of `tree_size` processes in the given shape, then times the kill of its
// root until its exit is seen; none when the tree did not grow. `after` runs while the
// tree's last processes may still be going, before they are reaped.
template <class After>
std::optional<double> time_tree_kill(benchmark::State& state, const char* shape, After after) {
    Supervisor supervisor;
    auto up = std::make_shared<std::atomic<long>>(0);
    auto child = spawn_now(supervisor, self_spec({shape, std::to_string(tree_size)}, ChildKind::serve),
                           LineHandler([up](ChildKind, OutputStream, std::string_view) { up->fetch_add(1); }));
    const auto grown = std::chrono::steady_clock::now() + 30s;
    while (up->load() < tree_size && std::chrono::steady_clock::now() < grown) std::this_thread::sleep_for(5ms);
    if (up->load() < tree_size) {
        state.SkipWithError("the tree did not grow");
        return std::nullopt;
    }
    const auto begin = std::chrono::steady_clock::now();
    stop_child(supervisor, child.id);
    (void)rt::block_on(wait_exit(child.status));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(secs);
    after();
    std::this_thread::sleep_for(100ms);
    reap_orphans();
    return secs;
}

void BM_KillTree200(benchmark::State& state) {
    for (auto _ : state) {
        auto secs = time_tree_kill(state, "--tree", [] {});
        if (!secs) return;
        tree_kill_secs = *secs;
    }
    state.counters["secs"] = tree_kill_secs;
}
BENCHMARK(BM_KillTree200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KillTreeWithDetachedHelpers(benchmark::State& state) {
    for (auto _ : state) {
        auto secs =
            time_tree_kill(state, "--detached", [] { detached_left = lumexa::proc::orphaned_helpers().size(); });
        if (!secs) return;
        detached_kill_secs = *secs;
    }
    state.counters["secs"] = detached_kill_secs;
}
BENCHMARK(BM_KillTreeWithDetachedHelpers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KillTreesAmongACrowd(benchmark::State& state) {
    for (auto _ : state) {
        Crowd crowd(crowd_size);
        if (!crowd.up()) {
            state.SkipWithError("the crowd did not start");
            return;
        }
        auto plain = time_tree_kill(state, "--tree", [] {});
        auto detached = time_tree_kill(state, "--detached", [] {});
        if (!plain || !detached) return;
        crowd_kill_secs = *plain;
        crowd_detached_kill_secs = *detached;
    }
    state.counters["tree_secs"] = crowd_kill_secs;
    state.counters["detached_secs"] = crowd_detached_kill_secs;
}
BENCHMARK(BM_KillTreesAmongACrowd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An ended child of this process's own group waits for its owner (GLib's child watch does
// this while the main loop is busy), which the orphan reaper must leave alone; meanwhile the
// reaper looks at every turn. Its cost must not grow with the processes on the machine.
void BM_IdleCpuAmongACrowdWithAnUncollectedChild(benchmark::State& state) {
    for (auto _ : state) {
        Crowd crowd(crowd_size);
        if (!crowd.up()) {
            state.SkipWithError("the crowd did not start");
            return;
        }
        const pid_t waiting = ::fork();
        if (waiting == 0) std::_Exit(0);
        std::this_thread::sleep_for(1s);
        crowd_idle_cpu_percent = idle_cpu_over_span(state);
        ::waitpid(waiting, nullptr, 0);
    }
    state.counters["cpu_percent"] = crowd_idle_cpu_percent;
}
BENCHMARK(BM_IdleCpuAmongACrowdWithAnUncollectedChild)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child's last moment is the steady clock it printed as it ended: the clock is the
// system's monotonic one, the same in every process.
void BM_ExitPublished(benchmark::State& state) {
    Supervisor supervisor;
    double worst = 0;
    for (auto _ : state) {
        auto ended = std::make_shared<std::atomic<std::int64_t>>(0);
        auto child = spawn_now(supervisor, self_spec({"--end-now"}, ChildKind::version),
                               LineHandler([ended](ChildKind, OutputStream, std::string_view text) {
                                   ended->store(std::stoll(std::string(text)));
                               }));
        (void)rt::block_on(wait_exit(child.status));
        const auto published = std::chrono::steady_clock::now();
        (void)rt::block_on(wait_exit_and_join_readers(std::move(child)));
        if (ended->load() == 0) {
            state.SkipWithError("the child printed no clock");
            return;
        }
        const auto last = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ended->load()));
        const double secs = std::chrono::duration<double>(published - last).count();
        state.SetIterationTime(secs);
        worst = std::max(worst, secs);
    }
    state.counters["worst_secs"] = worst;
}
BENCHMARK(BM_ExitPublished)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--print-lines") == 0)
        return print_lines(std::atol(argv[2]), std::atol(argv[3]));
    if (argc >= 2 && std::strcmp(argv[1], "--idle") == 0) wait_forever();
    if (argc >= 2 && std::strcmp(argv[1], "--end-now") == 0) {
        std::printf("%lld\n", static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--tree") == 0) {
        grow_tree(0, std::atol(argv[2]));
        if (::write(1, "up\n", 3) != 3) return 2;
        wait_forever();
    }
    if (argc >= 3 && std::strcmp(argv[1], "--detached") == 0) {
        grow_detached(std::atol(argv[2]));
        if (::write(1, "up\n", 3) != 3) return 2;
        wait_forever();
    }

    // The killed tree's orphans come here, so they can be collected.
    (void)lumexa::proc::become_subreaper();
    lumexa::proc::start_orphan_reaper();  // as in the shell: its cost counts in the idle figure
    TempDir logs;
    lumexa::install_shell_logger(logs.path);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (plain_rate > 0 && supervised_rate > 0)
        std::printf("supervised lines / plain write() lines: %.2f (target >= 0.70)\n", supervised_rate / plain_rate);
    if (idle_cpu_percent >= 0)
        std::printf("CPU with %d idle children: %.3f %% of one core (target < 0.5 %%)\n", idle_children,
                    idle_cpu_percent);
    if (tree_kill_secs >= 0)
        std::printf("kill of a %ld-process tree: %.3f s (target < 0.5 s)\n", tree_size, tree_kill_secs);
    if (detached_kill_secs >= 0)
        std::printf("kill of a %ld-process tree with %ld detached helpers: %.3f s, %zu left (target < 0.5 s, none)\n",
                    tree_size, tree_size / 2, detached_kill_secs, detached_left);
    if (crowd_kill_secs >= 0)
        std::printf(
            "with %ld other processes: kill of a %ld-process tree %.3f s, with %ld detached helpers %.3f s "
            "(target < 0.5 s)\n",
            crowd_size, tree_size, crowd_kill_secs, tree_size / 2, crowd_detached_kill_secs);
    if (crowd_idle_cpu_percent >= 0)
        std::printf(
            "CPU with %ld other processes and a child waiting for its owner: %.3f %% of one core (target < "
            "0.5 %%)\n",
            crowd_size, crowd_idle_cpu_percent);
    return 0;
}
