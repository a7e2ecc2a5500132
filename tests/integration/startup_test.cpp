// The start-up roads end to end on the recording desktop: the real install script, the
// real stand-in platform tool and its service, the real HTTPS distribution server.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "record/window.hpp"
#include "support/road_fixture.hpp"

namespace lumexa {
namespace {

using testing::count_logs;
using ::testing::ElementsAre;
using testing::eventually;
using testing::has_log;
using ::testing::HasSubstr;
using testing::Launch;

class Startup : public testing::RoadTest {};

TEST_F(Startup, FirstLaunchInstallsSetsUpStartsAndShowsTheService) {
    publish("1.10.0");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem()) << run->problem()->text;

    EXPECT_THAT(run->statuses(), ElementsAre("正在打开", "查新版本", "第一次打开：装平台",
                                             "准备 Git、Claude Code 与 Codex", "正在启动"));
    auto url = run->service_url();
    ASSERT_TRUE(url);
    EXPECT_THAT(*url, ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_TRUE(has_log("lumexa::startup", "platform.plan installed=None plan=Install"));
    EXPECT_TRUE(has_log("lumexa::install", "install.exit version=1.10.0 code=Some(0)"));
    EXPECT_TRUE(has_log("lumexa::startup", "manifest.ok version=1.10.0 min_desktop=1.9.0"));
    EXPECT_EQ(run->shell().installed.copy(), parse_version("1.10.0").value());

    // The window went to the service, and the service answers there.
    auto main = run->desktop.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, *url);

    const Remembered r = run->remembered();
    ASSERT_TRUE(r.port);
    EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}/", *r.port));
    EXPECT_EQ(r.setup_ok, "1.10.0 " + platform_home().string());
    EXPECT_TRUE(r.checked_at);
    EXPECT_EQ(r.newest_manifest, (SeenManifest{.version = *parse_version("1.10.0"), .base = server.base()}));
    // The progress row of the install script reached the page.
    EXPECT_TRUE(std::ranges::any_of(run->channel->sent(), [](const std::string& m) {
        return m.find("\"label\":\"platform\"") != std::string::npos;
    }));
}

TEST_F(Startup, SecondLaunchWithTheCurrentPlatformSkipsInstallAndSetUpAndReusesThePort) {
    publish("1.10.0");
    std::uint16_t port = 0;
    {
        auto first = launch();
        ASSERT_TRUE(first->finished());
        ASSERT_TRUE(first->service_url());
        port = first->remembered().port.value();
    }
    testing::clear_logs();
    auto second = launch();
    ASSERT_TRUE(second->finished());
    EXPECT_FALSE(second->problem());
    EXPECT_THAT(second->statuses(), ElementsAre("正在打开", "查新版本", "正在启动"));
    EXPECT_FALSE(has_log("lumexa::install", "install.start"));
    EXPECT_FALSE(has_log("child.setup", ""));
    EXPECT_EQ(second->service_url(), fmt::format("http://127.0.0.1:{}/", port));
}

TEST_F(Startup, OfflineWithACurrentPlatformStartsWithoutTouchingCheckedAt) {
    publish("1.10.0");
    std::optional<std::uint64_t> checked;
    {
        auto first = launch();
        ASSERT_TRUE(first->finished());
        checked = first->remembered().checked_at;
        ASSERT_TRUE(checked);
    }
    // The clock must be able to move on for an unchanged value to mean something.
    ASSERT_TRUE(eventually([&] { return unix_now_secs() > *checked; }));
    server.answer_status("platform.json", 503);
    testing::clear_logs();
    auto second = launch();
    ASSERT_TRUE(second->finished());
    EXPECT_FALSE(second->problem());
    EXPECT_TRUE(second->service_url());
    EXPECT_TRUE(has_log("lumexa::startup", "manifest.unavailable reason=取不到 "));
    EXPECT_TRUE(
        has_log("lumexa::startup",
                "platform.plan installed=Some(Version { release: [1, 10, 0], stage: Final, number: 0 }) plan=Ready"));
    EXPECT_EQ(second->remembered().checked_at, checked);
}

// A listening socket on 127.0.0.1, held for the life of the object.
struct PortHolder {
    explicit PortHolder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    }
    ~PortHolder() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

TEST_F(Startup, ARememberedPortTakenByAnotherProgramFallsBackOnceAndIsKept) {
    publish("1.10.0");
    std::uint16_t port = 0;
    {
        auto first = launch();
        ASSERT_TRUE(first->finished());
        port = first->remembered().port.value();
    }
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound);
    testing::clear_logs();
    auto second = launch();
    ASSERT_TRUE(second->finished());
    EXPECT_FALSE(second->problem());
    EXPECT_EQ(count_logs("lumexa::startup", fmt::format("serve.port_busy port=Some({}) fallback=os", port)), 1u);
    auto url = second->service_url();
    ASSERT_TRUE(url);
    EXPECT_NE(*url, fmt::format("http://127.0.0.1:{}/", port));
    EXPECT_EQ(second->remembered().port, port);
}

TEST_F(Startup, APortRefusedWithNothingRememberedIsAProblemWithoutAFallback) {
    // The service refuses every port: exit code 3 before its ready line.
    testing::EnvOverride from_source("ORVANE_DESKTOP_CLI", write_cli("[ \"$1\" = serve ] && exit 3").string());
    auto run = launch();
    ASSERT_TRUE(run->finished());
    ASSERT_TRUE(run->problem());
    EXPECT_EQ(*run->problem(), problem_retry("服务没起来：端口用不了"));
    EXPECT_FALSE(has_log("lumexa::startup", "serve.port_busy"));
    EXPECT_FALSE(run->remembered().port);
}

TEST_F(Startup, ACliFromTheEnvironmentSkipsThePlatformStepAndSetUp) {
    publish("1.10.0");
    testing::EnvOverride from_source("ORVANE_DESKTOP_CLI", LUMEXA_ORVANE_FAKE);
    auto run = launch();
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_THAT(run->statuses(), ElementsAre("正在打开", "查新版本", "正在启动"));
    EXPECT_TRUE(run->service_url());
    EXPECT_FALSE(has_log("lumexa::startup", "platform.plan"));
    EXPECT_FALSE(run->shell().installed.copy());
    // The manifest is still checked and remembered.
    EXPECT_TRUE(run->remembered().checked_at);
}

TEST_F(Startup, LocationOfTheExecutable) {
    struct Case {
        const char* path;
        bool refused;
    } cases[] = {
        {"/Volumes/LUMEXA/LUMEXA.app/Contents/MacOS/lumexa", true},
        {"/private/var/folders/x/AppTranslocation/1234/d/LUMEXA.app/Contents/MacOS/lumexa", true},
        {"/VolumesX/LUMEXA.app/Contents/MacOS/lumexa", false},
        {"/Volumes", false},
        {"/opt/lumexa/lumexa", false},
    };
    for (const auto& c : cases) EXPECT_EQ(location_refused(c.path), c.refused) << c.path;
}

TEST_F(Startup, RunningFromADiskImageIsAProblemThatCannotBeRetried) {
    auto run = launch(false);
    run->desktop.executable = std::filesystem::path("/Volumes/LUMEXA/LUMEXA.app/Contents/MacOS/lumexa");
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    ASSERT_TRUE(run->problem());
    EXPECT_EQ(*run->problem(), (Problem{"先把 LUMEXA 拖进『应用程序』再打开", false, false}));
    EXPECT_FALSE(splash_can_retry(run->shell().splash));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Startup, NoPathOfTheExecutableSkipsTheLocationCheck) {
    publish("1.10.0");
    auto run = launch(false);
    run->desktop.executable = std::unexpected(std::string("unknown"));
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_TRUE(run->service_url());
}

TEST_F(Startup, ADesktopBelowTheManifestsMinimumTriesTheUpdateThenPlansWithoutTheManifest) {
    publish("1.10.0", "1.10.0");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    EXPECT_THAT(run->statuses(), ElementsAre("正在打开", "查新版本", "先更新桌面 App"));
    EXPECT_TRUE(has_log("lumexa::startup", "update.required_failed reason="));
    ASSERT_TRUE(run->problem());
    EXPECT_EQ(*run->problem(), problem_retry("桌面 App 要先更新到新版，更新没装上：连上网再点重试"));
}

TEST_F(Startup, AMinimumInAPreReleaseOfTheSameReleaseDoesNotRequireAnUpdate) {
    publish("1.10.0", "1.9.0-rc.1");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_FALSE(has_log("lumexa::startup", "update.required_failed"));
}

TEST_F(Startup, ASecondStartWhileOneRunsDoesNothing) {
    publish("1.10.0");
    server.slow("platform.json", std::chrono::milliseconds(300));
    auto run = launch();
    start_startup(run->app);
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    const auto requests = server.requests();
    EXPECT_EQ(std::ranges::count(requests, std::string("platform.json")), 1);
    EXPECT_EQ(std::ranges::count(run->statuses(), std::string("正在打开")), 1);
    // Once it ended, a new one can start.
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    EXPECT_EQ(std::ranges::count(run->statuses(), std::string("正在打开")), 2);
}

TEST_F(Startup, QuittingBeforeAStartMeansNoStartAndDuringOneHidesItsProblem) {
    auto run = launch(false);
    run->shell().quitting.store(true);
    start_startup(run->app);
    EXPECT_FALSE(run->shell().starting.load());
    EXPECT_TRUE(run->statuses().empty());

    // No platform and no manifest: this start-up ends in a problem, which quitting hides.
    // Both files hang, so that no quick failure of one of them can show the problem before
    // the quitting flag is set.
    run->shell().quitting.store(false);
    server.hang("platform.json");
    server.hang("platform.json.sig");
    start_startup(run->app);
    ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
    run->shell().quitting.store(true);
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_FALSE(has_log("lumexa::splash", "splash.problem"));
}

TEST_F(Startup, APlatformInstalledInThisRunAlwaysRunsTheSetUp) {
    publish("1.10.0");
    {
        auto first = launch();
        ASSERT_TRUE(first->finished());
    }
    // The platform is gone, but setup_ok still names its version and home.
    std::filesystem::remove_all(platform_home());
    testing::clear_logs();
    auto second = launch();
    ASSERT_TRUE(second->finished());
    EXPECT_FALSE(second->problem());
    EXPECT_THAT(second->statuses(), ElementsAre("正在打开", "查新版本", "第一次打开：装平台",
                                                "准备 Git、Claude Code 与 Codex", "正在启动"));
}

TEST_F(Startup, AFailedSetUpIsLoggedAndTheServiceStartsAnyway) {
    publish("1.10.0", "1.9.0", true, "[ \"$1\" = setup ] && exit 1");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_TRUE(run->service_url());
    EXPECT_TRUE(has_log("lumexa::startup", "setup.incomplete version=1.10.0"));
    EXPECT_FALSE(run->remembered().setup_ok);
}

// A service that ends right after its ready line: its watcher's way home and problem stand,
// whichever of the two tasks gets there first.
TEST_F(Startup, AServiceThatEndsRightAfterItsReadyLineLeavesTheWindowAtHomeWithTheProblem) {
    testing::EnvOverride source_cli{"ORVANE_DESKTOP_CLI",
                                    write_cli("[ \"$1\" = serve ] && export ORVANE_FAKE_EXIT_AFTER_READY=0").string()};
    publish("1.10.0");
    auto run = launch(false);
    const std::string home = run->shell().home_url;
    // The worst order, made likely: "main" is held on its way to the service until the
    // watcher has sent it home (or for a second, when the watcher cannot get there first).
    auto homecomings = [&] { return std::ranges::count(run->desktop.calls(), "navigate main " + home); };
    run->desktop.on_navigate = [&](std::string_view, std::string_view url) {
        if (url == home) return;
        const auto before = homecomings();
        eventually([&] { return homecomings() > before; }, std::chrono::seconds(1));
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        testing::clear_logs();
        start_startup(run->app);
        ASSERT_TRUE(run->finished());
        ASSERT_TRUE(eventually([&] { return testing::has_log("lumexa::startup", "serve.died"); }));
        ASSERT_TRUE(eventually([&] { return run->problem().has_value(); }));
        EXPECT_EQ(*run->problem(), problem_retry("服务停了：点重试"));
        EXPECT_TRUE(splash_can_retry(run->shell().splash));
        EXPECT_FALSE(current_service(run->app));
        // The watcher is done once it logged; the window stays on the splash page.
        ASSERT_TRUE(eventually([&] { return run->desktop.window("main")->url == home; }));
        EXPECT_EQ(run->desktop.window("main")->url, home);
        // And the page the window shows hears of the problem: a page attaching now sees it.
        run->reattach();
        EXPECT_NE(run->channel->sent().at(0).find("服务停了：点重试"), std::string::npos);
    }
}

// The watcher gets there first: the service ended and its watcher has taken its record out
// and sent the window home before the start-up shows the service. The start-up then leaves
// the window, the gate and the problem as the watcher left them.
TEST_F(Startup, AServiceWhoseWatcherWasFirstIsNotShown) {
    testing::EnvOverride source_cli{"ORVANE_DESKTOP_CLI", write_cli("").string()};
    publish("1.10.0");
    auto run = launch();
    ASSERT_TRUE(run->finished());
    auto service = current_service(run->app);
    ASSERT_TRUE(service && service->pid);
    const std::string base(service->url.buffer());
    const std::string home = run->shell().home_url;
    ASSERT_EQ(run->desktop.window("main")->url, base);

    ::kill(static_cast<pid_t>(*service->pid), SIGKILL);
    ASSERT_TRUE(eventually([&] { return run->problem().has_value() && run->desktop.window("main")->url == home; }));
    const std::size_t navigations = run->desktop.calls().size();
    EXPECT_FALSE(show_service(run->app, base));
    EXPECT_EQ(run->desktop.calls().size(), navigations);
    EXPECT_EQ(run->desktop.window("main")->url, home);
    const NavGate gate = nav_gate_now(run->app);
    EXPECT_FALSE(gate.current);
    EXPECT_TRUE(gate.allow_home_once);
    EXPECT_EQ(*run->problem(), problem_retry("服务停了：点重试"));
}

// A required update whose archive address accepts and then sends nothing: the download
// gives up, the failure is logged, and the start-up goes on to the service.
TEST_F(Startup, ARequiredUpdateWhoseArchiveNeverComesLetsTheStartUpCarryOn) {
    testing::EnvOverride source_cli{"ORVANE_DESKTOP_CLI", write_cli("").string()};
    publish("1.10.0", "1.10.0");
    server.put("desktop/lumexa.tar.gz", "never sent");
    server.hang("desktop/lumexa.tar.gz");
    server.put(
        "desktop/latest.json",
        fmt::format(R"({{"version": "1.10.0", "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "x"}}}}}})",
                    server.url("desktop/lumexa.tar.gz")));
    auto run = launch(false);
    // A folder of the test's, which the update could replace: the application's own, with its
    // marker.
    std::filesystem::create_directories(root.path() / "app");
    std::ofstream(root.path() / "app" / "com.quillmoor.lumexa.app") << "com.quillmoor.lumexa\n";
    run->app.set_running_executable(root.path() / "app" / "lumexa");
    auto client =
        HttpClient::create(HttpOptions{// Short, but not so short that a loaded machine's slow answers to the manifest
                                       // fetches count as silence too.
                                       .user_agent = "LUMEXA/1.9.0",
                                       .connect_timeout = std::chrono::seconds(10),
                                       .use_proxy = true,
                                       .stall_limit = std::chrono::seconds(5)});
    ASSERT_TRUE(client.has_value());
    run->shell().http = *client;
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    EXPECT_THAT(run->statuses(), ElementsAre("正在打开", "查新版本", "先更新桌面 App", "正在启动"));
    EXPECT_TRUE(has_log("lumexa::startup", "update.required_failed reason=5 秒没收到任何数据"));
    EXPECT_FALSE(run->problem());
    EXPECT_TRUE(run->service_url());
    EXPECT_FALSE(run->shell().quitting.load());
}

// A slow but healthy platform tool: seconds on one command the start-up waits for, as on a
// busy machine or with a cold disk. The start-up's own limits give it its time, so the first
// launch ends as a quick tool's would: the version read, the set-up done once, the service
// shown. Each case waits a small part of the limit it relies on; a limit cut far below what
// a slow tool needs fails here.
struct SlowTool {
    std::string name;
    std::string command;  // the first argument of the command that is slow
    std::chrono::milliseconds delay;
    std::chrono::milliseconds limit;
};

void PrintTo(const SlowTool& c, std::ostream* os) { *os << c.name; }

class SlowButHealthy : public testing::RoadTest, public ::testing::WithParamInterface<SlowTool> {};

TEST_P(SlowButHealthy, FirstLaunchEndsAsWithAQuickTool) {
    const SlowTool& c = GetParam();
    ASSERT_LE(c.delay * 4, c.limit) << "the case must stay healthy well within the start-up's limit";
    // Before its first output: a version line, the set-up's first progress line, the ready line.
    publish("1.10.0", "1.9.0", true,
            fmt::format("[ \"$1\" = {} ] && export ORVANE_FAKE_DELAY_MS={}", c.command, c.delay.count()));
    auto run = launch();
    ASSERT_TRUE(run->finished(c.delay + std::chrono::minutes(5)));
    EXPECT_FALSE(run->problem()) << run->problem()->text;
    EXPECT_TRUE(run->service_url());
    EXPECT_FALSE(has_log("lumexa::install", "version.timeout"));
    EXPECT_TRUE(has_log("lumexa::install", "version.read code=Some(0) version=1.10.0"));
    EXPECT_FALSE(has_log("lumexa::startup", "setup.incomplete"));
    EXPECT_EQ(run->remembered().setup_ok, "1.10.0 " + platform_home().string());
}

INSTANTIATE_TEST_SUITE_P(
    Startup, SlowButHealthy,
    ::testing::Values(SlowTool{"VersionProbe", "--version", std::chrono::seconds(4), startup_limits.version_probe},
                      SlowTool{"ReadyLine", "serve", std::chrono::seconds(8), startup_limits.ready_line},
                      SlowTool{"SetUpSilence", "setup", std::chrono::seconds(32), startup_limits.setup_silence}),
    [](const ::testing::TestParamInfo<SlowTool>& info) { return info.param.name; });

}  // namespace
}  // namespace lumexa
