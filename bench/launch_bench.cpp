// A launch of the real shell against a bare GTK + WebKitGTK program that loads the same
// embedded page from its own scheme: wall time to the loaded page and to the end of the
// process, CPU time and peak memory of the whole tree and of the program's own process
// (what the shell adds beside WebKit's processes), medians of 15 rounds taken side by side
// under one virtual X server and one session bus. The shell starts with no platform and a
// distribution base nobody answers, so the start-up fails fast and only the splash page is
// shown; it is asked to end with SIGTERM as soon as it logs the loaded page. The bare
// program ends by itself once its page has loaded.
// Targets: wall time to the loaded page at most 1.05 times the bare program's, to the end
// at most 1.10 times, peak memory and CPU time at most 1.10 times.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int rounds = 15;
constexpr const char* shell_needle = "window.page_load event=Finished origin=lumexa://localhost";
constexpr const char* bare_needle = "loaded";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double tv_ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool on_path(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null", tool).c_str()) == 0; }

// The fields of a /proc/PID/stat file after the command name (which may hold spaces),
// starting with the state.
std::optional<std::istringstream> stat_fields(const fs::path& stat_file) {
    std::ifstream stat(stat_file);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    return std::istringstream(line.substr(close + 2));
}

// A process's own CPU time, without the children it reaped: read while it is a zombie
// that is not waited for yet, as its /proc entry is still there.
double own_cpu_ms(pid_t pid) {
    auto rest = stat_fields(fmt::format("/proc/{}/stat", pid));
    if (!rest) return 0;
    std::string skipped;
    for (int field = 3; field <= 13; ++field) *rest >> skipped;
    long utime = 0, stime = 0;
    *rest >> utime >> stime;
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// A process's own peak resident memory so far (VmHWM).
long own_peak_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> kib;
            return kib;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// Resident memory of every process below this one, summed (shared pages count in each).
long tree_rss_kib() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto rest = stat_fields(entry.path() / "stat");
        if (!rest) continue;
        char state;
        pid_t ppid;
        *rest >> state >> ppid;
        const pid_t pid = std::stoi(name);
        parent[pid] = ppid;
        std::ifstream statm(entry.path() / "statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        rss[pid] = resident * page_kib;
    }
    const pid_t self = getpid();
    long sum = 0;
    for (const auto& [pid, kib] : rss) {
        for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == self) {
                sum += kib;
                break;
            }
    }
    return sum;
}

bool file_has(const fs::path& file, const std::string& needle) {
    std::ifstream in(file);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(needle) != std::string::npos;
}

struct Sample {
    double to_loaded_ms = 0;
    double to_exit_ms = 0;
    double cpu_ms = 0;           // user + system of the process and every descendant
    double own_cpu_ms = 0;       // user + system of the process alone
    double own_rss_mib = 0;      // the process's own peak (sampled)
    double largest_rss_mib = 0;  // the largest single process
    double tree_rss_mib = 0;     // the sampled peak of the whole tree's sum
};

struct Program {
    const char* name;
    bool shell;
};

// Each program keeps one home for all its rounds, as a user's launches do: the warm-up
// round fills WebKit's and Mesa's caches and the shell's state, and every counted round
// starts with them in place. Only the line waited for is cleared first.
std::optional<Sample> run_once(const Program& program, const fs::path& root, int dead_port, std::string& why) {
    const fs::path home = root / "home";
    for (const char* sub : {"", "config", "cache", "data", "state", "tmp"}) fs::create_directories(home / sub);
    fs::create_directories(root / "orvane");
    const fs::path mark = program.shell ? home / "state" / "com.quillmoor.lumexa" / "shell.log" : root / "mark";
    const std::string needle = program.shell ? shell_needle : bare_needle;
    std::error_code ec;
    fs::remove(mark, ec);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        setenv("TMPDIR", (home / "tmp").c_str(), 1);
        setenv("ORVANE_HOME", (root / "orvane").c_str(), 1);
        setenv("ORVANE_DIST", fmt::format("https://127.0.0.1:{}/", dead_port).c_str(), 1);
        unsetenv("ORVANE_DESKTOP_CLI");
        int out = open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setpgid(0, 0);
        if (program.shell)
            execl(LUMEXA_SHELL_BIN, LUMEXA_SHELL_BIN, static_cast<char*>(nullptr));
        else
            execl(LUMEXA_BARE_BIN, LUMEXA_BARE_BIN, mark.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        why = "fork failed";
        return std::nullopt;
    }

    Sample s;
    std::optional<Clock::time_point> loaded, exited;
    rusage main_usage{};
    int status = 0;
    long peak_tree = 0, own_peak = 0;
    double own_cpu = 0;
    auto next_sample = Clock::now();
    const auto deadline = start + 60s;
    while (!exited) {
        if (!loaded && file_has(mark, needle)) {
            loaded = Clock::now();
            if (program.shell) kill(pid, SIGTERM);
        }
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            own_cpu = own_cpu_ms(pid);
            wait4(pid, &status, 0, &main_usage);
            exited = Clock::now();
        }
        if (!exited && Clock::now() >= next_sample) {
            own_peak = std::max(own_peak, own_peak_kib(pid));
            peak_tree = std::max(peak_tree, tree_rss_kib());
            next_sample = Clock::now() + 20ms;
        }
        if (Clock::now() > deadline) {
            kill(-pid, SIGKILL);
            why = loaded ? "no exit within 60 s" : "no loaded page within 60 s";
            break;
        }
        if (!exited) std::this_thread::sleep_for(1ms);
    }
    if (!exited) {
        waitpid(pid, nullptr, 0);
    }
    double cpu = tv_ms(main_usage.ru_utime) + tv_ms(main_usage.ru_stime);
    long largest = main_usage.ru_maxrss;
    // What the process left behind (WebKit's own processes) comes to this one, the
    // subreaper; each is waited for so that its CPU time and memory count too.
    const auto leftovers_deadline = Clock::now() + 10s;
    for (;;) {
        rusage usage{};
        const pid_t gone = wait4(-1, nullptr, WNOHANG, &usage);
        if (gone > 0) {
            cpu += tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
            largest = std::max(largest, usage.ru_maxrss);
            continue;
        }
        if (gone < 0) break;  // no children left
        if (Clock::now() > leftovers_deadline) {
            kill(-pid, SIGKILL);
            why = "descendants still running 10 s after the exit";
        }
        std::this_thread::sleep_for(2ms);
    }
    if (!why.empty()) return std::nullopt;
    if (!loaded) {
        why = fmt::format("ended (status {:#x}) before the loaded page; see {}", status, (root / "out").string());
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = fmt::format("ended with status {:#x}; see {}", status, (root / "out").string());
        return std::nullopt;
    }
    s.to_loaded_ms = ms(*loaded - start);
    s.to_exit_ms = ms(*exited - start);
    s.cpu_ms = cpu;
    s.own_cpu_ms = own_cpu;
    s.own_rss_mib = own_peak / 1024.0;
    s.largest_rss_mib = largest / 1024.0;
    s.tree_rss_mib = peak_tree / 1024.0;
    return s;
}

// A port on which nothing answers: bound, never listening, held for the whole run.
int dead_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

int main() {
    // Everything runs inside one session bus and one virtual X server of its own, which must
    // not reset between rounds: a reset drops the next program's connection.
    if (std::getenv("LUMEXA_LAUNCH_BENCH_INSIDE") == nullptr) {
        for (const char* tool : {"dbus-run-session", "xvfb-run"})
            if (!on_path(tool)) {
                std::fprintf(stderr, "launch_bench: %s is not installed (scripts/install-deps)\n", tool);
                return 1;
            }
        setenv("LUMEXA_LAUNCH_BENCH_INSIDE", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        const std::string display = std::to_string(100 + getpid() % 3000);
        // Resolved here: xvfb-run starts it through a shell, whose own /proc/self/exe it would be.
        std::error_code ec;
        const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
        execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a", "-n", display.c_str(), "-s",
               "-screen 0 1400x900x24 -nolisten tcp -noreset", self.c_str(), static_cast<char*>(nullptr));
        std::perror("launch_bench: dbus-run-session");
        return 1;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int port = dead_port();
    if (port < 0) {
        std::perror("launch_bench: no free port");
        return 1;
    }

    const Program programs[] = {{"shell", true}, {"bare", false}};
    std::vector<Sample> samples[2];
    char pattern[] = "/tmp/lumexa-launch-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("launch_bench: mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const std::string load_before = load_average();
    // Round 0 warms the page cache and is not counted; the order alternates so that
    // neither program always runs just after the other.
    for (int round = 0; round <= rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int which = (round + k) % 2;
            std::string why;
            auto s = run_once(programs[which], root / programs[which].name, port, why);
            if (!s) {
                std::fprintf(stderr, "launch_bench: %s, round %d: %s\n", programs[which].name, round, why.c_str());
                return 1;
            }
            if (round > 0) samples[which].push_back(*s);
        }
    }
    const std::string load_after = load_average();
    std::error_code ec;
    fs::remove_all(root, ec);

    auto values = [&](int which, double Sample::*field) {
        std::vector<double> v;
        for (const auto& s : samples[which]) v.push_back(s.*field);
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Row {
        const char* label;
        double Sample::*field;
        const char* unit;
        double target;
    };
    const Row rows[] = {
        {"wall to loaded page", &Sample::to_loaded_ms, "ms", 1.05},
        {"wall to exit", &Sample::to_exit_ms, "ms", 1.10},
        {"CPU user+sys, tree", &Sample::cpu_ms, "ms", 1.10},
        {"CPU user+sys, own process", &Sample::own_cpu_ms, "ms", 1.10},
        {"peak RSS, own process, sampled", &Sample::own_rss_mib, "MiB", 1.10},
        {"peak RSS, largest process", &Sample::largest_rss_mib, "MiB", 1.10},
        {"peak RSS, tree sum (sampled)", &Sample::tree_rss_mib, "MiB", 1.10},
    };
    std::printf("launch: medians of %d rounds under Xvfb and dbus-run-session; load average %s before, %s after\n",
                rounds, load_before.c_str(), load_after.c_str());
    std::printf("%-30s %12s %12s %7s %7s         %s\n", "", "shell", "bare", "ratio", "target",
                "spread (min..max) shell | bare");
    for (const auto& row : rows) {
        const auto shell_values = values(0, row.field), bare_values = values(1, row.field);
        const double shell = median(shell_values), bare = median(bare_values);
        const double ratio = bare > 0 ? shell / bare : 0;
        std::printf("%-30s %9.1f %-3s %8.1f %-3s %6.2fx %5.2fx %-6s  %.1f..%.1f | %.1f..%.1f\n", row.label, shell,
                    row.unit, bare, row.unit, ratio, row.target, ratio <= row.target ? "met" : "missed",
                    shell_values.front(), shell_values.back(), bare_values.front(), bare_values.back());
    }
    return 0;
}
