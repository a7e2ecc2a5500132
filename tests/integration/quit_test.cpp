// The quit item and the update's waiting question against a real service: the stand-in
// platform tool serving /health on 127.0.0.1 with the turn count a file holds, and the
// recording desktop standing in for the dialogs.
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/prctl.h>

#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lifecycle/quit.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "children/serve.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"
#include "lifecycle/startup.hpp"
#include "support/https_server.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::count_logs;
using testing::eventually;
using testing::has_log;

constexpr auto ready = std::future_status::ready;
const std::vector<std::string> quit_buttons{"仍然退出", "等它回完"};

class QuitFlow : public testing::ShellTest {
protected:
    void SetUp() override {
        // Orphans of the service's tree come here, so the end check can see them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ShellTest::SetUp();
    }
    void TearDown() override {
        // A question left open would wake its task after the fixture is gone.
        while (desktop.answer_dialog(std::nullopt)) {
        }
        ShellTest::TearDown();
        EXPECT_TRUE(eventually([&] { return children_of(app).registered() == 0; }, testing::kill_guard));
        EXPECT_TRUE(testing::nothing_left_behind());
    }

    // Starts the stand-in service with the given extra settings and makes it the current one.
    void start_service_with(std::vector<std::pair<std::string, std::string>> settings) {
        ChildEnv env;
        env.set = std::move(settings);
        auto started = rt::block_on(start_service(children_of(app), LUMEXA_ORVANE_FAKE, env, root.path(), 0, {}, 10s));
        ASSERT_TRUE(started) << started.error().text();
        service_slot(app).with(
            [&](std::shared_ptr<const ServiceRecord>& s) { s = std::make_shared<const ServiceRecord>(*started); });
    }
    // Closes the current service's input, as the exit does, and waits for it to end.
    void stop_service() {
        auto service = current_service(app);
        ASSERT_TRUE(service);
        rt::block_on(stop_gracefully(service->supervisor,
                                     ChildRef{service->id, service->pid, service->kind, service->status}, 5s));
        EXPECT_EQ(rt::block_on(wait_exit(service->status)), 0);
    }
    void start_service_reporting(std::uint64_t turns) {
        set_turns(turns);
        start_service_with({{"ORVANE_FAKE_TURNS_FILE", turns_file().string()}});
    }
    // The service reads the file on every request.
    void set_turns(std::uint64_t turns) { std::ofstream(turns_file()) << turns << "\n"; }
    std::filesystem::path turns_file() { return root.path() / "turns"; }

    void press_quit() { handle_menu_event(app, "quit"); }
    bool wait_for_dialogs(std::size_t shown) {
        return eventually(
            [&] { return desktop.shown_dialogs().size() == shown && desktop.open_dialogs().size() == 1; });
    }
    void expect_quit_question(const MessageDialog& d) {
        EXPECT_EQ(d.title, "LUMEXA");
        EXPECT_EQ(d.message, "助理这一轮还没回完，退出会打断它");
        EXPECT_EQ(d.buttons, quit_buttons);
        EXPECT_EQ(d.parent, std::optional<std::string>("main"));
    }
};

TEST_F(QuitFlow, NoRunningTurnOrNoUsableAnswerQuitsAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
    };
    const std::vector<Case> cases{
        {"no turns", {}},
        {"a reply without a count",
         {{"ORVANE_FAKE_HEALTH_BODY", "<html>busy</html>"}, {"ORVANE_FAKE_HEALTH_STATUS", "500"}}},
        {"a negative count", {{"ORVANE_FAKE_HEALTH_BODY", R"({"turns": -2})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_service_with(c.settings);
        shell().quitting.store(false);
        testing::clear_logs();
        desktop.request_exit(-1);  // marks the last exit request, so a new one shows
        press_quit();
        ASSERT_TRUE(eventually([&] { return desktop.exit_requested() == 0; }));
        EXPECT_TRUE(desktop.shown_dialogs().empty());
        EXPECT_TRUE(has_log("lumexa::quit", "quit.requested"));
        EXPECT_FALSE(has_log("lumexa::quit", "quit.turns_running"));
        stop_service();
    }
}

TEST_F(QuitFlow, AHungServiceDelaysTheQuitByTheProbeLimitOnly) {
    // Its late answer would report turns running and bring the question: only a probe that
    // gave up at its limit lets the quit go on without one.
    start_service_with({{"ORVANE_FAKE_HEALTH_DELAY_MS", "10000"}, {"ORVANE_FAKE_HEALTH_BODY", R"({"turns":2})"}});
    press_quit();
    ASSERT_TRUE(eventually([&] { return desktop.exit_requested() == 0; }));
    EXPECT_TRUE(desktop.shown_dialogs().empty());
}

TEST_F(QuitFlow, RunningTurnsAskAndWaitingKeepsTheShell) {
    start_service_reporting(2);
    press_quit();
    ASSERT_TRUE(wait_for_dialogs(1));
    expect_quit_question(desktop.open_dialogs().front());
    EXPECT_TRUE(has_log("lumexa::quit", "quit.turns_running turns=2"));
    EXPECT_TRUE(shell().quitting.load());

    // While the question is up: the item is ignored, and no start-up can begin.
    press_quit();
    splash_set_status(shell().splash, "before");
    start_startup(app);
    EXPECT_EQ(shell().splash.with([](SplashState& s) { return s.status; }), "before");
    EXPECT_FALSE(shell().starting.load());

    ASSERT_TRUE(desktop.answer_dialog("等它回完"));
    ASSERT_TRUE(eventually([&] { return !shell().quitting.load(); }));
    EXPECT_EQ(desktop.exit_requested(), std::nullopt);
    EXPECT_FALSE(has_log("lumexa::quit", "quit.requested"));

    // The next press asks again; this time the user quits.
    press_quit();
    ASSERT_TRUE(wait_for_dialogs(2));
    expect_quit_question(desktop.open_dialogs().front());
    EXPECT_EQ(count_logs("lumexa::quit", "quit.turns_running turns=2"), 2u);
    ASSERT_TRUE(desktop.answer_dialog("仍然退出"));
    ASSERT_TRUE(eventually([&] { return desktop.exit_requested().has_value(); }));
    EXPECT_EQ(desktop.exit_requested(), 0);
    EXPECT_TRUE(has_log("lumexa::quit", "quit.requested"));
    EXPECT_TRUE(shell().quitting.load());
    // The press made while the first question was up asked nothing of its own.
    EXPECT_EQ(desktop.shown_dialogs().size(), 2u);
    EXPECT_TRUE(desktop.open_dialogs().empty());
}

TEST_F(QuitFlow, AQuestionWithoutAnAnswerCountsAsWaiting) {
    start_service_reporting(1);
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "callback dropped" : "closed without a button");
        press_quit();
        ASSERT_TRUE(eventually([&] { return desktop.open_dialogs().size() == 1; }));
        ASSERT_TRUE(drop ? desktop.drop_dialog() : desktop.answer_dialog(std::nullopt));
        ASSERT_TRUE(eventually([&] { return !shell().quitting.load(); }));
        EXPECT_EQ(desktop.exit_requested(), std::nullopt);
    }
    EXPECT_FALSE(has_log("lumexa::quit", "quit.requested"));
}

TEST_F(QuitFlow, TheWaitingVariantAsksAgainOnlyWhenANewTurnRuns) {
    start_service_reporting(3);
    auto waited = rt::spawn_future(confirm_quit_or_wait(app, 20ms));
    ASSERT_TRUE(wait_for_dialogs(1));
    expect_quit_question(desktop.open_dialogs().front());
    ASSERT_TRUE(desktop.answer_dialog("等它回完"));

    // It keeps probing while the turns run ...
    EXPECT_NE(waited.wait_for(200ms), ready);
    EXPECT_EQ(desktop.shown_dialogs().size(), 1u);
    // ... and once they are over it returns without a second question.
    set_turns(0);
    ASSERT_EQ(waited.wait_for(10s), ready);
    waited.get();
    EXPECT_EQ(desktop.shown_dialogs().size(), 1u);
    EXPECT_EQ(desktop.exit_requested(), std::nullopt);  // quitting itself is the caller's
}

TEST_F(QuitFlow, TheWaitingVariantStopsWaitingWhenTheServiceGoes) {
    start_service_reporting(2);
    auto waited = rt::spawn_future(confirm_quit_or_wait(app, 20ms));
    ASSERT_TRUE(wait_for_dialogs(1));
    ASSERT_TRUE(desktop.answer_dialog("等它回完"));
    EXPECT_NE(waited.wait_for(200ms), ready);

    rt::block_on(shutdown_children(children_of(app), 5s));
    service_slot(app).with([](std::shared_ptr<const ServiceRecord>& s) { s.reset(); });
    ASSERT_EQ(waited.wait_for(10s), ready);
    EXPECT_EQ(desktop.shown_dialogs().size(), 1u);
}

// A service whose /health answers a scripted run of counts, one per request, the last one
// repeated: the only way to have a turn begin exactly between two probes.
class ScriptedHealth : public testing::ShellTest {
protected:
    void serve_counts(std::vector<int> counts) {
        {
            std::lock_guard guard(lock);
            script = std::move(counts);
        }
        ServiceRecord record;
        record.url = boost::urls::url(server.url("/"));
        service_slot(app).with(
            [&](std::shared_ptr<const ServiceRecord>& s) { s = std::make_shared<const ServiceRecord>(record); });
    }
    int probes() {
        std::lock_guard guard(lock);
        return asked;
    }

    std::mutex lock;
    std::vector<int> script;
    int asked = 0;
    testing::TestHttpServer server{[this](httplib::Server& s) {
        s.Get("/health", [this](const httplib::Request&, httplib::Response& r) {
            std::lock_guard guard(lock);
            const auto at = std::min<std::size_t>(static_cast<std::size_t>(asked), script.size() - 1);
            ++asked;
            r.set_content(fmt::format(R"({{"turns":{}}})", script[at]), "application/json");
        });
    }};
};

TEST_F(ScriptedHealth, ANewTurnBegunWhileWaitingAsksAgain) {
    // The question sees 2; the wait sees 1, then 0; the next question sees a new turn and
    // asks; the wait after it sees 0, and the question after that finds the service idle.
    serve_counts({2, 1, 0, 1, 0, 0});
    auto waited = rt::spawn_future(confirm_quit_or_wait(app, 10ms));
    for (std::size_t question = 1; question <= 2; ++question) {
        SCOPED_TRACE(question);
        ASSERT_TRUE(testing::eventually([&] { return desktop.open_dialogs().size() == 1; }));
        EXPECT_EQ(desktop.shown_dialogs().size(), question);
        ASSERT_TRUE(desktop.answer_dialog("等它回完"));
    }
    ASSERT_EQ(waited.wait_for(10s), ready);
    EXPECT_EQ(desktop.shown_dialogs().size(), 2u);
    EXPECT_EQ(probes(), 6);
    EXPECT_EQ(count_logs("lumexa::quit", "quit.turns_running turns=2"), 1u);
    EXPECT_EQ(count_logs("lumexa::quit", "quit.turns_running turns=1"), 1u);
}

TEST_F(ScriptedHealth, QuittingAnywayEndsTheWaitingVariantAtOnce) {
    serve_counts({4});
    auto waited = rt::spawn_future(confirm_quit_or_wait(app, 10ms));
    ASSERT_TRUE(testing::eventually([&] { return desktop.open_dialogs().size() == 1; }));
    ASSERT_TRUE(desktop.answer_dialog("仍然退出"));
    ASSERT_EQ(waited.wait_for(10s), ready);
    EXPECT_EQ(probes(), 1);
}

}  // namespace
}  // namespace lumexa
