// The watcher of the service's exit and the daily recheck, on the whole road: a launch
// that reached its service, then what happens to it.
#include <signal.h>

#include <fstream>

#include <gmock/gmock.h>

#include "lifecycle/recheck.hpp"
#include "support/road_fixture.hpp"
#include "children/serve.hpp"

namespace lumexa {
namespace {

using testing::count_logs;
using testing::eventually;
using testing::has_log;

class Recheck : public testing::RoadTest {
protected:
    // Each test starts with zero turns, an idle service; a test that wants a busy one writes a
    // higher number before the recheck.
    void SetUp() override {
        RoadTest::SetUp();
        write_turns(0);
    }
    void write_turns(int n) { std::ofstream(turns_file) << n; }
    // A day and a bit since the last check.
    void age_last_check(testing::Launch& run) {
        // Puts checked_at recheck_interval_secs plus 10 seconds in the past, so the interval has
        // passed by ten seconds when the recheck reads it.
        update_remembered(run.shell().state_file,
                          [](Remembered& r) { r.checked_at = unix_now_secs() - recheck_interval_secs - 10; });
    }
    // Counts only requests for the manifest file, so other requests the start-up makes in the
    // background do not disturb the counts.
    std::size_t manifest_requests() {
        return static_cast<std::size_t>(std::ranges::count(server.requests(), std::string("platform.json")));
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void; a caller still gets the launch back if it did not finish.
    std::unique_ptr<testing::Launch> running() {
        auto run = launch();
        EXPECT_TRUE(run->finished());
        EXPECT_TRUE(run->service_url());
        return run;
    }

    // Member order matters: turns below reads this path in its initializer, and members are built
    // in declaration order.
    std::filesystem::path turns_file = root.path() / "turns";
    // Sets the variable for the whole life of the fixture, before launch() starts the service that
    // reads it.
    testing::EnvOverride turns{"ORVANE_FAKE_TURNS_FILE", turns_file.string()};
};

// A SIGKILL ends the service without the graceful path, so its exit has no code, and the log shows
// code=None.
TEST_F(Recheck, AServiceKilledFromOutsideIsReportedAndRetryStartsAgain) {
    publish("1.10.0");
    auto run = running();
    auto service = current_service(run->app);
    ASSERT_TRUE(service && service->pid);
    const std::string url(service->url.buffer());

    ASSERT_EQ(::kill(static_cast<pid_t>(*service->pid), SIGKILL), 0);
    // The watcher reacts on its own, so the test polls until the problem appears.
    ASSERT_TRUE(eventually([&] { return run->problem().has_value(); }));
    EXPECT_EQ(*run->problem(), problem_retry("服务停了：点重试"));
    EXPECT_EQ(run->shell().splash.copy().status, "服务停了");
    // Exactly one serve.died line: the watcher reports the death once.
    EXPECT_EQ(count_logs("lumexa::startup", fmt::format("serve.died url={} code=None", url)), 1u);
    // The watcher has cleared the current service record by the time the problem is shown.
    EXPECT_FALSE(current_service(run->app));
    // The watcher shows the problem first, then sends the window home.
    EXPECT_TRUE(eventually([&] { return run->desktop.window("main")->url == "lumexa://localhost/index.html"; }));

    // The page's retry starts a new start-up, which brings the service back.
    ASSERT_TRUE(splash_can_retry(run->shell().splash));
    // The retry runs a whole new start-up, which launches a fresh service and clears the problem.
    start_startup(run->app);
    ASSERT_TRUE(run->finished());
    EXPECT_TRUE(run->service_url());
    EXPECT_FALSE(run->problem());
}

// With quitting set first, the service's end during shutdown is expected: no serve.died log and no
// problem for the page.
TEST_F(Recheck, AServiceEndingWhileTheShellQuitsIsForgottenSilently) {
    publish("1.10.0");
    auto run = running();
    // Quitting has to be set before the shutdown; if the flag came later, the watcher would report
    // the exit as a death.
    run->shell().quitting.store(true);
    rt::block_on(shutdown_children(children_of(run->app), std::chrono::seconds(2)));
    // The record is cleared asynchronously after the exit, so the test waits for it.
    ASSERT_TRUE(eventually([&] { return !current_service(run->app); }));
    EXPECT_FALSE(has_log("lumexa::startup", "serve.died"));
    EXPECT_FALSE(run->problem());
}

TEST_F(Recheck, TheDayRuleLetsOneReopenCheckAndTheNextDoNothing) {
    publish("1.10.0");
    auto run = running();
    // Just checked by the start-up: nothing is asked.
    server.clear_requests();
    // The start-up has just stored a fresh checked_at, so this recheck is inside the day and asks
    // for nothing.
    rt::block_on(recheck(run->app));
    EXPECT_EQ(manifest_requests(), 0u);

    age_last_check(*run);
    rt::block_on(recheck(run->app));
    EXPECT_EQ(manifest_requests(), 1u);
    // The recheck stores the time of its check: within a minute of now.
    EXPECT_GE(*run->remembered().checked_at + 60, unix_now_secs());
    // The platform is current: nothing restarts.
    EXPECT_FALSE(has_log("lumexa::startup", "recheck.restart"));

    // The check just made counts as the last one, so the next recheck is again inside the day.
    server.clear_requests();
    rt::block_on(recheck(run->app));
    EXPECT_EQ(manifest_requests(), 0u);
}

// A recheck does nothing while the service reports a running turn, or while a start-up is under
// way, even with a newer manifest published and the day passed.
TEST_F(Recheck, NothingHappensWhileATurnRunsOrAStartUpRuns) {
    publish("1.11.0", "1.9.0", false);
    publish("1.10.0");
    auto run = running();
    publish("1.11.0");
    age_last_check(*run);
    const auto checked = run->remembered().checked_at;
    server.clear_requests();

    write_turns(2);
    rt::block_on(recheck(run->app));
    // Zero turns again, but the starting flag is set, so only the start-up rule can keep this
    // second recheck quiet.
    run->shell().starting.store(true);
    write_turns(0);
    rt::block_on(recheck(run->app));
    run->shell().starting.store(false);

    EXPECT_EQ(manifest_requests(), 0u);
    // The unchanged checked_at shows that neither recheck went as far as checking.
    EXPECT_EQ(run->remembered().checked_at, checked);
    EXPECT_TRUE(run->service_url());
}

// A newer platform leads to a restart through a normal start-up: the old service is stopped by
// closing its input, then the start-up installs 1.11.0 and brings up a new service.
TEST_F(Recheck, ANewerManifestRestartsGentlyAndTheStartUpUpgrades) {
    publish("1.10.0");
    auto run = running();
    const auto old_service = current_service(run->app);
    ASSERT_TRUE(old_service);
    publish("1.11.0");
    age_last_check(*run);
    // Clears earlier logs so the restart count and the absence checks below see only this recheck.
    testing::clear_logs();
    run->reattach();

    rt::block_on(recheck(run->app));
    EXPECT_EQ(count_logs("lumexa::startup", "recheck.restart"), 1u);
    ASSERT_TRUE(run->finished());
    EXPECT_FALSE(run->problem());
    EXPECT_EQ(run->shell().installed.copy(), parse_version("1.11.0").value());
    auto statuses = run->statuses();
    EXPECT_NE(std::ranges::find(statuses, std::string("正在更新")), statuses.end());
    EXPECT_NE(std::ranges::find(statuses, std::string("升级平台到 1.11.0")), statuses.end());
    // The old service was stopped by closing its input: no kill, no death reported.
    EXPECT_FALSE(has_log("lumexa::startup", "serve.died"));
    EXPECT_FALSE(has_log("lumexa::supervise", "child.stop_grace_over"));
    // The old service did end, though no kill or grace-over was logged: closing its input was
    // enough.
    EXPECT_TRUE(old_service->status.borrow().exited);
    EXPECT_TRUE(run->service_url());
}

// Only a desktop minimum given as release 1.10.0 restarts; 1.9.0 with a pre-release or
// post-release tag does not.
TEST_F(Recheck, TheDesktopRuleOnReleaseNumbersOnly) {
    struct Case {
        const char* min_desktop;
        bool restart;
    } cases[] = {{"1.10.0", true}, {"1.9.0-rc.1", false}, {"1.9.0-post.1", false}};
    // Each case launches afresh and republishes the same platform 1.10.0, so only the desktop
    // minimum differs between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_desktop);
        publish("1.10.0");
        auto run = running();
        publish("1.10.0", c.min_desktop);
        age_last_check(*run);
        testing::clear_logs();
        rt::block_on(recheck(run->app));
        EXPECT_EQ(has_log("lumexa::startup", "recheck.restart"), c.restart);
        // Waits for the run to finish, including a restart's start-up, before the next case
        // launches.
        ASSERT_TRUE(run->finished());
    }
}

// With the CLI taken from the environment, a newer platform alone causes no restart; a higher
// desktop minimum does.
TEST_F(Recheck, ACliFromTheEnvironmentRestartsOnlyForTheDesktop) {
    testing::EnvOverride from_source("ORVANE_DESKTOP_CLI", LUMEXA_ORVANE_FAKE);
    publish("1.10.0");
    auto run = running();
    publish("1.11.0");
    age_last_check(*run);
    rt::block_on(recheck(run->app));
    EXPECT_FALSE(has_log("lumexa::startup", "recheck.restart"));

    // Same platform, now with a desktop minimum of 1.10.0, and the recheck restarts.
    publish("1.11.0", "1.10.0");
    age_last_check(*run);
    rt::block_on(recheck(run->app));
    EXPECT_TRUE(has_log("lumexa::startup", "recheck.restart"));
    ASSERT_TRUE(run->finished());
}

// A checked_at one hour in the future does not count as a day passed, so nothing is asked.
TEST_F(Recheck, ACheckedAtInTheFutureWaitsUntilTheClockPassedItByADay) {
    publish("1.10.0");
    auto run = running();
    update_remembered(run->shell().state_file, [](Remembered& r) { r.checked_at = unix_now_secs() + 3600; });
    server.clear_requests();
    rt::block_on(recheck(run->app));
    // Only the manifest counts: the start-up's own update check may still be asking for the
    // update description in the background.
    EXPECT_EQ(manifest_requests(), 0u);

    // With no checked_at at all, the recheck treats the day as passed and asks once.
    update_remembered(run->shell().state_file, [](Remembered& r) { r.checked_at.reset(); });
    rt::block_on(recheck(run->app));
    EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(Recheck, ACheckLessThanADayOldDoesNothing) {
    publish("1.10.0");
    auto run = running();
    publish("1.11.0");
    // Two ages just inside the day, 23 hours and one second short of the interval; neither asks,
    // and checked_at stays as written.
    for (std::uint64_t age : {std::uint64_t{23 * 3600}, recheck_interval_secs - 1}) {
        SCOPED_TRACE(age);
        const std::uint64_t checked = unix_now_secs() - age;
        update_remembered(run->shell().state_file, [&](Remembered& r) { r.checked_at = checked; });
        server.clear_requests();
        rt::block_on(recheck(run->app));
        EXPECT_EQ(manifest_requests(), 0u);
        EXPECT_EQ(run->remembered().checked_at, checked);
        EXPECT_FALSE(has_log("lumexa::startup", "recheck.restart"));
    }
}

// The assistant may start a turn while the manifest comes: the second probe sees it, and the
// service is left alone until the next chance a day later.
TEST_F(Recheck, ATurnStartedBetweenTheTwoProbesPreventsTheRestart) {
    publish("1.10.0");
    auto run = running();
    const auto service = current_service(run->app);
    publish("1.11.0");
    age_last_check(*run);
    testing::clear_logs();
    server.clear_requests();
    // The first probe has found the service idle by the time the manifest is asked for.
    server.on_request("platform.json", [&] { write_turns(1); });

    rt::block_on(recheck(run->app));

    EXPECT_EQ(manifest_requests(), 1u);
    // The check still counts as done, so the next chance comes a day later.
    EXPECT_GE(*run->remembered().checked_at + 60, unix_now_secs());
    EXPECT_FALSE(has_log("lumexa::startup", "recheck.restart"));
    ASSERT_TRUE(service);
    // Same service, still running, and the installed version is still 1.10.0: the turn stopped the
    // restart.
    EXPECT_EQ(run->service_url(), std::optional<std::string>(std::string(service->url.buffer())));
    EXPECT_FALSE(service->status.borrow().exited);
    EXPECT_EQ(run->shell().installed.copy(), parse_version("1.10.0").value());
}

}  // namespace
}  // namespace lumexa
