// The shell's own share of a service start: from the moment the fake tool prints its ready
// line to the moment start_service returns the record.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <time.h>

#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/serve.hpp"
#include "children/shutdown.hpp"
#include "children/supervise.hpp"

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void ReadyLineToRecord(benchmark::State& state) {
    using namespace lumexa;
    const std::string stamp = "/tmp/lumexa-serve-bench-stamp";
    setenv("ORVANE_FAKE_READY_STAMP", stamp.c_str(), 1);
    const ChildEnv env = plain_env(std::nullopt, true);
    for (auto _ : state) {
        std::remove(stamp.c_str());
        Supervisor supervisor;
        auto record = rt::block_on(start_service(supervisor, LUMEXA_ORVANE_FAKE, env, "/tmp", 0, LineHandler{}));
        const long long returned = monotonic_ns();
        if (!record) {
            state.SkipWithError("the fake tool did not become ready");
            break;
        }
        // The tool writes the stamp down only after the line went out.
        long long printed = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             printed == 0 && std::chrono::steady_clock::now() < until;)
            if (!(std::ifstream(stamp) >> printed)) printed = 0;
        state.SetIterationTime(static_cast<double>(returned - printed) / 1e9);
        rt::block_on(shutdown_children(supervisor, std::chrono::seconds(1)));
    }
    unsetenv("ORVANE_FAKE_READY_STAMP");
}

}  // namespace

BENCHMARK(ReadyLineToRecord)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
