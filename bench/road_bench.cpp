// A launch with the platform current, from the start of the start-up to "main" sent to the
// service, headless (recording desktop, real stand-in tool, real HTTPS distribution). The
// same steps are also timed on their own (login-shell probe, manifest fetch, version
// probe, service start) so the shell's own share can be told from the children's time.
// Target: the shell's share under 150 ms beyond the login-shell probe.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "record/config.hpp"
#include "record/app.hpp"
#include "record/shell.hpp"
#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/serve.hpp"
#include "children/shutdown.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "dist/dist_server.hpp"
#include "lifecycle/manifest.hpp"
#include "lifecycle/probe.hpp"
#include "lifecycle/startup.hpp"
#include "entry/setup.hpp"

namespace {

using namespace lumexa;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// For an even count this takes the upper middle: with 10 rounds, index 5, the sixth smallest
// value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Checks the condition first, then the deadline, sleeping 1 ms between checks. Returns false only
// when the limit passes with the condition still false.
template <class F>
bool poll(F cond, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Pairs a recording desktop with an App rooted at the given folder. startup_at_setup is false, so
// setup_shell does not begin the start-up; the caller starts it and times it. A failed setup ends
// the whole program.
struct Run {
    FakeDesktop desktop;
    App app;
    Run(const std::filesystem::path& root, const AppContext& context) : app(desktop, context) {
        desktop.use_root(root);
        app.startup_at_setup = false;
        if (!setup_shell(app)) std::exit(1);
    }
    // Order matters: quitting is set first, then the start-up is awaited, then children are
    // stopped, then outstanding tasks are drained. Timeouts in these polls are ignored.
    ~Run() {
        auto shell = app.try_shell();
        shell->quitting.store(true);
        poll([&] { return !shell->starting.load(); }, 60s);
        rt::block_on(shutdown_children(children_of(app), 2s));
        poll([&] { return app.tasks_in_flight() == 0; }, 30s);
    }
};

}  // namespace

int main() {
    char tmpl[] = "/tmp/lumexa-road-bench.XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    testing::TestCa ca;
    testing::DistServer server(ca.cert_file(), ca.key_file());
    auto key = testing::make_dist_key();
    const std::string script = fmt::format(
        "#!/bin/sh\nset -e\nmkdir -p \"$ORVANE_HOME/bin\"\n"
        "printf '#!/bin/sh\\nORVANE_FAKE_VERSION=1.10.0 exec {} \"$@\"\\n' > \"$ORVANE_HOME/bin/orvane\"\n"
        "chmod +x \"$ORVANE_HOME/bin/orvane\"\n",
        LUMEXA_ORVANE_FAKE);
    server.put("1.10.0/install.sh", script);
    // The manifest carries the script's real SHA-256, so the installer's hash check passes; the
    // other two hashes are fakes.
    const std::string json = testing::manifest_json("1.10.0", "1.9.0", sha256_hex(script).value(),
                                                    testing::fake_sha256("a"), testing::fake_sha256("b"));
    // The same signed manifest is served at the root and under the version's folder.
    server.put_manifest("", json, key);
    server.put_manifest("1.10.0/", json, key);

    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    ::setenv("ORVANE_DIST", server.base().c_str(), 1);
    ::setenv("ORVANE_HOME", (root / "platform").c_str(), 1);
    ::unsetenv("ORVANE_DESKTOP_CLI");
    // The road, not the user's start files: a login shell that starts quickly.
    ::setenv("SHELL", "/bin/sh", 1);
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
    const std::string pubkey = key.public_base64();
    AppContext context = build_app_context(embedded_asset_table());
    context.config.updater.pubkey = pubkey;
    set_shell_version(context, "0.0.0");  // no update check beside the road being timed

    {  // The first launch installs and sets up; it is not timed.
        // Run's destructor shuts this first launch down at the end of the block, before the timed
        // rounds reuse the same root.
        Run first(root, context);
        start_startup(first.app);
        // Fails if start-up is still going after 120 s, or if it ended without a current service.
        if (!poll([&] { return !first.app.shell().starting.load(); }, 120s) || !current_service(first.app)) {
            std::fprintf(stderr, "road_bench: the first launch did not reach its service\n");
            return 1;
        }
    }

    std::vector<double> total, login, manifest, version, serve;
    for (int i = 0; i < rounds; ++i) {
        Run run(root, context);
        Shell& shell = run.app.shell();
        const auto t0 = Clock::now();
        start_startup(run.app);
        if (!poll(
                [&] {
                    auto w = run.desktop.window("main");
                    return w && w->url.starts_with("http://");
                },
                60s)) {
            std::fprintf(stderr, "road_bench: launch %d did not reach its service\n", i);
            return 1;
        }
        total.push_back(ms(Clock::now() - t0));
        // The launch's own work must end before each step is timed alone, so the separate timings
        // do not overlap with it.
        poll([&] { return !shell.starting.load(); }, 60s);

        auto t = Clock::now();
        (void)rt::block_on(capture_login_path());
        login.push_back(ms(Clock::now() - t));
        t = Clock::now();
        (void)rt::block_on(fetch_manifest(*shell.http, *shell.dist_base, shell.update_key));
        manifest.push_back(ms(Clock::now() - t));
        // Each step below reuses the launched shell's client, distribution base, key, tool path
        // and work folder.
        const ChildEnv env = plain_env(std::nullopt, true);
        t = Clock::now();
        (void)rt::block_on(installed_platform_version(shell.cli_path, shell.work_dir, children_of(run.app), env));
        version.push_back(ms(Clock::now() - t));
        t = Clock::now();
        auto service =
            rt::block_on(start_service(children_of(run.app), shell.cli_path,
                                       cli_env(shell.cli_path, std::nullopt, true), shell.work_dir, 0, LineHandler()));
        serve.push_back(ms(Clock::now() - t));
        // The service started here is stopped, so the next round starts without it.
        if (service) {
            ChildRef child{.id = service->id, .pid = service->pid, .kind = service->kind, .status = service->status};
            rt::block_on(stop_gracefully(children_of(run.app), std::move(child), 5s));
        }
    }

    const double m_total = median(total), m_login = median(login), m_manifest = median(manifest);
    const double m_version = median(version), m_serve = median(serve);
    // The login probe runs beside the manifest fetch, so only the longer of the two counts. For
    // example, total 600, login 200, manifest 30, version 50, serve 250 gives children 500 and a
    // share of 100 ms.
    const double children = std::max(m_login, m_manifest) + m_version + m_serve;
    const double share = m_total - children;
    std::printf("launch with the platform current, %d rounds (medians):\n", rounds);
    std::printf("  start-up to navigation      %8.1f ms\n", m_total);
    std::printf("  login-shell probe           %8.1f ms (runs beside the manifest fetch)\n", m_login);
    std::printf("  manifest fetch and verify   %8.1f ms\n", m_manifest);
    std::printf("  version probe (orvane)      %8.1f ms\n", m_version);
    std::printf("  service start to ready line %8.1f ms\n", m_serve);
    std::printf("  shell's own share           %8.1f ms (target under 150 ms)\n", share);
    std::printf("  (the web view's load of the page is not part of a headless run)\n");
    std::fflush(stdout);
    std::filesystem::remove_all(root);
    // The exit status is 0 only when the share is under 150 ms.
    return share < 150 ? 0 : 1;
}
