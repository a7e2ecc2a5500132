// A second launch while the shell runs, as a dock, `gio launch` or a terminal makes it through
// the desktop entry's Exec line (the executable started again), beside `gapplication launch`,
// which only sends the running instance an activation: wall time and peak memory of the
// launching process, medians of 15 rounds under one virtual X server and one session bus.
// The second launch only hands its command line over: it builds no web context, page scheme or
// application context, so it costs the loading of the executable's libraries (about 50 MiB
// and a good part of its time: GTK and WebKitGTK), the display's opening and one D-Bus call,
// not a whole start (0.46 s and 127 MiB when it built them all first).
// Targets: wall time at most 300 ms, peak memory at most 80 MiB.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int rounds = 15;
constexpr double wall_target_ms = 300.0;
constexpr double memory_target_mib = 80.0;

struct Cost {
    double wall_ms = 0;
    double peak_mib = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::size_t count_in(const fs::path& file, const std::string& needle) {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void use_home(const fs::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    setenv("ORVANE_HOME", (home / "orvane").c_str(), 1);
    // Nobody answers there: the running shell's start-up ends at once with its problem.
    setenv("ORVANE_DIST", "https://127.0.0.1:9/", 1);
    unsetenv("ORVANE_DESKTOP_CLI");
}

pid_t start(const std::vector<std::string>& command, const fs::path& out) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::optional<Cost> run_to_end(const std::vector<std::string>& command, const fs::path& out) {
    const auto started = Clock::now();
    const pid_t pid = start(command, out);
    if (pid < 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return Cost{std::chrono::duration<double, std::milli>(Clock::now() - started).count(), usage.ru_maxrss / 1024.0};
}

bool wait_for(const fs::path& log, const std::string& needle, std::size_t count) {
    const auto deadline = Clock::now() + 120s;
    while (count_in(log, needle) < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

int main() {
    if (std::getenv("LUMEXA_SECOND_LAUNCH_BENCH_INSIDE") == nullptr) {
        setenv("LUMEXA_SECOND_LAUNCH_BENCH_INSIDE", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::error_code ec;
        const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a", "-s",
               "-screen 0 1400x900x24 -nolisten tcp -noreset", self.c_str(), static_cast<char*>(nullptr));
        std::perror("second_launch_bench: dbus-run-session");
        return 1;
    }
    char pattern[] = "/tmp/lumexa-second-launch-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("second_launch_bench: mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    for (const char* sub : {"config", "cache", "data", "state", "tmp", "orvane"}) fs::create_directories(root / sub);
    use_home(root);
    const fs::path out = root / "out";
    const fs::path log = root / "state" / "com.quillmoor.lumexa" / "shell.log";

    const pid_t primary = start({LUMEXA_SHELL_BIN}, out);
    int status = 1;
    if (!wait_for(log, "window.page_load event=Finished origin=lumexa://localhost", 1)) {
        std::fprintf(stderr, "second_launch_bench: the running shell showed no page; see %s\n", out.c_str());
    } else {
        std::vector<double> exec_wall, exec_peak, activate_wall, activate_peak;
        bool failed = false;
        // Round 0 warms the caches and is not counted.
        for (int round = 0; round <= rounds && !failed; ++round) {
            const std::size_t before = count_in(log, "single_instance.second_launch");
            auto exec_line = run_to_end({LUMEXA_SHELL_BIN}, out);
            auto activation = run_to_end({"gapplication", "launch", "com.quillmoor.lumexa"}, out);
            // Each second launch reached the running shell before the next one starts.
            failed = !exec_line || !activation || !wait_for(log, "single_instance.second_launch", before + 1);
            if (failed || round == 0) continue;
            exec_wall.push_back(exec_line->wall_ms);
            exec_peak.push_back(exec_line->peak_mib);
            activate_wall.push_back(activation->wall_ms);
            activate_peak.push_back(activation->peak_mib);
        }
        if (failed) {
            std::fprintf(stderr, "second_launch_bench: a launch failed or never reached the shell; see %s\n",
                         out.c_str());
        } else {
            const double wall = median(exec_wall), activate = median(activate_wall);
            const double peak = median(exec_peak), activate_mem = median(activate_peak);
            const bool met = wall <= wall_target_ms && peak <= memory_target_mib;
            std::printf("second launch while the shell runs: medians of %d rounds under Xvfb and dbus-run-session\n",
                        rounds);
            std::printf("%-28s %10s %12s\n", "", "wall", "peak RSS");
            std::printf("%-28s %7.1f ms %8.1f MiB\n", "Exec line (lumexa again)", wall, peak);
            std::printf("%-28s %7.1f ms %8.1f MiB\n", "gapplication launch", activate, activate_mem);
            std::printf("targets: wall at most %.0f ms, peak at most %.0f MiB: %s\n", wall_target_ms, memory_target_mib,
                        met ? "met" : "missed");
            status = met ? 0 : 1;
        }
    }
    kill(primary, SIGTERM);
    waitpid(primary, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
