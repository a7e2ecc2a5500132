// Lines per second of ShellLogger::log against plain write() calls of the same lines, both
// to an O_APPEND file in a fresh temporary folder. The logger's overhead (time, formatting,
// lock) should leave it at no less than 0.8 of the plain writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "record/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view target = "lumexa::supervise";
constexpr std::string_view message = "child.started kind=serve pid=48213 port=7421";

struct TempDir {
    fs::path path;
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "shell-logger-bench-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path = templ;
    }
    ~TempDir() { fs::remove_all(path); }
};

void BM_ShellLoggerLog(benchmark::State& state) {
    TempDir dir;
    const fs::path path = dir.path / "shell.log";
    auto opened = lumexa::open_log_file(path);
    if (!opened) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    lumexa::ShellLogger logger(path, std::move(opened->first), opened->second);
    const lumexa::log::Record record{lumexa::log::Level::Info, target, message};
    for (auto _ : state) logger.log(record);
    state.SetItemsProcessed(state.iterations());
}
// Repeated, and compared on medians: one short run is easily skewed by other work on the machine.
BENCHMARK(BM_ShellLoggerLog)->Repetitions(5)->ReportAggregatesOnly(true);

// The same lines, already formatted, and the same rotation so both files stay equally small.
void BM_PlainWrite(benchmark::State& state) {
    TempDir dir;
    const fs::path path = dir.path / "shell.log";
    const fs::path backup = lumexa::log_backup_path(path);
    const std::string line = lumexa::format_log_line(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
        lumexa::log::Level::Info, target, message);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    std::uint64_t written = 0;
    for (auto _ : state) {
        if (written >= lumexa::log_rotation_threshold) {
            ::close(fd);
            ::rename(path.c_str(), backup.c_str());
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            written = 0;
        }
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            state.SkipWithError("write failed");
            break;
        }
        written += line.size();
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWrite)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints the usual table, then the ratio the target is stated in, from the median runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = it->second.value;
            else if (run.run_type == Run::RT_Iteration)
                singles_[name].push_back(it->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double logger = rate("BM_ShellLoggerLog"), plain = rate("BM_PlainWrite");
        if (logger <= 0 || plain <= 0) return;
        std::printf("ShellLogger::log %.0f lines/s, plain write %.0f lines/s, ratio %.3f (target >= 0.8)\n", logger,
                    plain, logger / plain);
    }

private:
    double rate(const std::string& name) {
        if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
        auto& values = singles_[name];
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

    std::map<std::string, double> medians_;
    std::map<std::string, std::vector<double>> singles_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
