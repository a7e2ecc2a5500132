// SHA-256 of 100 MB in memory with sha256_hex, against the system's `sha256sum` on the same
// bytes read from a file in the page cache (target: at least 0.8 of sha256sum's rate).
// Each side takes the median of a few runs; sha256sum's time includes its start and its
// reads, which on 100 MB are a small part of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/digest.hpp"

// Handed to posix_spawnp so sha256sum runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using lumexa::sha256_hex;

// 100,000,000 bytes, a multiple of 8, so the 8-byte fill loop in Data covers every byte.
constexpr std::size_t size = 100 * 1000 * 1000;
constexpr int runs = 5;

// Holds the random bytes in memory and the same bytes in a temporary file, so both sides hash
// identical input; expected stays empty until BM_Sha256sum100MB fills it.
struct Data {
    std::string bytes;
    fs::path file;
    std::string expected;  // the tool's digest, checked against ours
    Data() {
        bytes.resize(size);
        // A fixed seed gives the same bytes on every run.
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        // mkstemp replaces the XXXXXX and creates the file; its descriptor is closed because the
        // ofstream below reopens the file by name.
        std::string templ = (fs::temp_directory_path() / "sha256-bench-XXXXXX").string();
        int fd = ::mkstemp(templ.data());
        if (fd < 0) std::abort();
        ::close(fd);
        file = templ;
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~Data() { fs::remove(file); }
};

// Built on first call and shared by both benchmarks; each calls it before its timed loop, so the
// 100 MB setup is never timed.
Data& data() {
    static Data d;
    return d;
}

// Takes a copy so sorting leaves the caller's order alone; with 5 runs it returns the third
// smallest time.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bytes per second, left at 0 unless a benchmark finishes its loop; main prints the ratio only
// when both are set.
double ours_rate = 0;
double tool_rate = 0;

// The tool's output: "<64 hex>  <file>\n".
std::string run_sha256sum(const fs::path& file) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string path = file.string();
    char program[] = "sha256sum";
    char* argv[] = {program, path.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    // The first 64 characters are the hex digest, without the file name.
    return out.substr(0, 64);
}

void BM_Sha256Hex100MB(benchmark::State& state) {
    auto& d = data();
    std::vector<double> secs;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // A failed hash becomes an empty string, which fails the comparison below whenever
        // expected is known.
        auto hex = sha256_hex(d.bytes).value_or("");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(s);
        secs.push_back(s);
        // expected is set only if BM_Sha256sum100MB ran first; otherwise the result goes
        // unchecked.
        if (!d.expected.empty() && hex != d.expected) {
            state.SkipWithError("sha256_hex disagrees with sha256sum");
            return;
        }
        benchmark::DoNotOptimize(hex);
    }
    // For example, a median of 0.25 s gives 100e6 / 0.25 = 400e6 B/s, reported as 400 MB/s.
    ours_rate = static_cast<double>(size) / median(secs);
    state.counters["MB_per_s"] = ours_rate / 1e6;
}

void BM_Sha256sum100MB(benchmark::State& state) {
    auto& d = data();
    // Once untimed, so the file is in the page cache and the digest known.
    d.expected = run_sha256sum(d.file);
    std::vector<double> secs;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto hex = run_sha256sum(d.file);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(s);
        secs.push_back(s);
        benchmark::DoNotOptimize(hex);
    }
    tool_rate = static_cast<double>(size) / median(secs);
    state.counters["MB_per_s"] = tool_rate / 1e6;
}

// Registered first so that it runs first and sets expected before the in-memory side compares
// against it.
BENCHMARK(BM_Sha256sum100MB)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Hex100MB)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // For example, 400 and 500 MB/s give a ratio of 0.80, which just meets the target.
    if (ours_rate > 0 && tool_rate > 0)
        std::printf("sha256_hex / sha256sum on 100 MB: %.0f / %.0f MB/s = %.2f (target >= 0.80)\n", ours_rate / 1e6,
                    tool_rate / 1e6, ours_rate / tool_rate);
    return 0;
}
