// The archive's check of where a symbolic link leads, on link texts of growing length up to
// just under the system's path limit (longer ones are refused before they are walked). The
// walk should take time in proportion to the text: the fitted complexity is O(N) in the
// text's bytes, and a walk that rebuilt each place's name would show as a poor fit and a
// steep rise towards the limit.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/link_map.hpp"

namespace {

using lumexa::LinkMap;

// Links elsewhere in the folder, so that the walk's lookups meet a map that is not empty.
LinkMap unrelated_links() {
    LinkMap links;
    for (int i = 0; i < 100; ++i) links.add({"elsewhere", "l" + std::to_string(i)}, ".");
    return links;
}

// `unit` repeated while the text stays under `bytes`, then a last component.
std::string link_text(std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() + unit.size() + 1 <= bytes) text += unit;
    return text + "f";
}

void time_walk(benchmark::State& state, const std::vector<std::string>& at, std::string_view unit) {
    const LinkMap links = unrelated_links();
    const std::string text = link_text(unit, static_cast<std::size_t>(state.range(0)));
    if (!links.stays_inside(at, text)) {
        state.SkipWithError("the link was expected to stay inside the folder");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(links.stays_inside(at, text));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

// Ever deeper: "a/a/a/…/f" from the folder's top, where each step's place is one longer.
void BM_LinkCheckDescending(benchmark::State& state) { time_walk(state, {"link"}, "a/"); }

// Up and down again: "../a/../a/…/f" from inside "a".
void BM_LinkCheckClimbing(benchmark::State& state) { time_walk(state, {"a", "link"}, "../a/"); }

void path_lengths(benchmark::internal::Benchmark* bench) {
    for (long bytes = 128; bytes < PATH_MAX; bytes *= 2) bench->Arg(bytes);
    bench->Arg(PATH_MAX - 1);
}

BENCHMARK(BM_LinkCheckDescending)->Apply(path_lengths)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkCheckClimbing)->Apply(path_lengths)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
