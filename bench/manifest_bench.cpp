// Fetch and verification of a signed manifest from an HTTPS distribution server on
// 127.0.0.1: both files over fresh TLS connections, the signature check, the JSON and the
// hashes, as fetch_manifest does them (target: median under 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/http.hpp"
#include "base/runtime.hpp"
#include "dist/dist_server.hpp"
#include "lifecycle/manifest.hpp"

namespace {

using namespace std::chrono_literals;
using namespace lumexa;

// Stays negative when the benchmark is skipped or never runs, and main then prints no summary
// line.
double median_ms = -1;

// Each run builds its own test CA, HTTPS server and signing key. The manifest is published at the
// server's root, signed with that key.
void BM_FetchManifest(benchmark::State& state) {
    testing::TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    // With proxy variables cleared, the client connects straight to the loopback server.
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
    testing::DistServer server(ca.cert_file(), ca.key_file());
    auto key = testing::make_dist_key();
    server.put_manifest("",
                        testing::manifest_json("1.10.0", "1.9.0", testing::fake_sha256("a"), testing::fake_sha256("b"),
                                               testing::fake_sha256("c")),
                        key);
    // As the shell builds its distribution client.
    auto client = HttpClient::create(HttpOptions{.user_agent = "LUMEXA/1.9.0", .connect_timeout = 10s});
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    // The client verifies against the same public key the server signed with, as the shell would
    // with its shipped key.
    const auto key_text = read_shipped_key(key.public_base64());
    const auto base = parse_url(server.base());
    if (!base) {
        state.SkipWithError(base.error().c_str());
        return;
    }
    std::vector<double> ms;
    // Only the fetch_manifest call is timed. With UseManualTime, these times replace the loop's
    // own measurement. A failed fetch ends the run with an error.
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto manifest = rt::block_on(fetch_manifest(**client, *base, key_text));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(s);
        if (!manifest) {
            state.SkipWithError(manifest.error().c_str());
            return;
        }
        ms.push_back(s * 1000);
    }
    std::sort(ms.begin(), ms.end());
    // With 200 iterations, the median is taken at index 100 (the upper middle) and p90 at index
    // 180.
    median_ms = ms[ms.size() / 2];
    state.counters["median_ms"] = median_ms;
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
// The fixed count of 200 keeps the median and p90 indices predictable.
BENCHMARK(BM_FetchManifest)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (median_ms >= 0)
        std::printf("manifest fetch and verify on loopback: median %.2f ms (target < 20 ms)\n", median_ms);
    return 0;
}
