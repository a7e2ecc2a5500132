// The monitor with real children: exit codes, ends by signal, kill requests and the
// process-tree kill.
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "children/monitor.hpp"
#include "children/registry.hpp"
#include "fixtures/child_checks.hpp"
#include "support/read_file.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::ChildTest;
using testing::exit_of;
using testing::LineLog;
using testing::run;
using testing::sh_spec;
using testing::start;

using MonitorTest = ChildTest;

char proc_state(pid_t pid) {
    const std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(MonitorTest, ExitCodeIsPublishedPromptlyAfterTheEntryIsGone) {
    auto child = start(children, sh_spec("exit 3"));
    ASSERT_TRUE(child);
    EXPECT_EQ(exit_of(*child), 3);
    // The registry forgets the child before anyone learns of its end.
    EXPECT_EQ(children.registered(), 0u);
    EXPECT_TRUE(testing::has_log("lumexa::supervise",
                                 fmt::format("child.exit kind=version pid=Some({}) code=Some(3)", *child->pid)));
}

TEST_F(MonitorTest, AnEndBySignalHasNoCode) {
    auto child = start(children, sh_spec("exec sleep 30", ChildKind::setup));
    ASSERT_TRUE(child);
    ASSERT_EQ(::kill(static_cast<pid_t>(*child->pid), SIGTERM), 0);
    EXPECT_EQ(exit_of(*child), std::nullopt);
    EXPECT_TRUE(testing::has_log("lumexa::supervise",
                                 fmt::format("child.exit kind=setup pid=Some({}) code=None", *child->pid)));
    EXPECT_FALSE(testing::has_log("lumexa::supervise", "child.kill_tree"));
}

TEST_F(MonitorTest, AKillRequestAfterAnUnseenExitStillGivesNoCode) {
    // The request is made as soon as the child has become a zombie, which the monitor has
    // then almost always not seen yet (its checks are 100 ms apart). When the monitor was
    // quicker (it collected the zombie before this saw it, or before the request came) it
    // never acts on the request, and the attempt is repeated.
    for (int attempt = 0; attempt < 10; ++attempt) {
        testing::clear_logs();
        auto child = start(children, sh_spec("sleep 0.05; exit 0"));
        ASSERT_TRUE(child);
        const pid_t pid = static_cast<pid_t>(*child->pid);
        char state = '?';
        ASSERT_TRUE(testing::eventually([&] { return (state = proc_state(pid)) == 'Z' || state == '?'; }));
        if (state == 'Z') stop_child(children, child->id);
        auto code = exit_of(*child);
        if (state == '?' || !testing::has_log("lumexa::supervise", "child.kill_tree kind=version")) {
            EXPECT_EQ(code, 0);
            continue;
        }
        EXPECT_EQ(code, std::nullopt);
        EXPECT_TRUE(
            testing::has_log("lumexa::supervise", fmt::format("child.exit kind=version pid=Some({}) code=None", pid)));
        return;
    }
    GTEST_SKIP() << "the monitor saw every exit before the request";
}

TEST_F(MonitorTest, AFailedExitCheckEndsTheChildWithoutCode) {
    // Someone else collects the child between two checks: the monitor's next check fails.
    auto child = start(children, sh_spec("sleep 0.15; exit 5"));
    ASSERT_TRUE(child);
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*child->pid), &status, 0), static_cast<pid_t>(*child->pid));
    EXPECT_EQ(exit_of(*child), std::nullopt);
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.wait_failed kind=version error="));
}

TEST_F(MonitorTest, TreeKillFindsAGrandchildInASessionOfItsOwn) {
    LineLog lines;
    auto child = start(children, testing::fixture_spec({"setsid-grandchild"}, ChildKind::serve), lines.handler());
    ASSERT_TRUE(child);
    auto line = lines.wait_for_prefix("grandchild ");
    ASSERT_TRUE(line);
    const pid_t grandchild = std::stoi(line->substr(11));
    ASSERT_NE(::getpgid(grandchild), static_cast<pid_t>(*child->pid));

    stop_child(children, child->id);
    EXPECT_EQ(exit_of(*child), std::nullopt);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(grandchild); }, testing::kill_guard));
    EXPECT_TRUE(
        testing::has_log("lumexa::supervise", fmt::format("child.kill_tree kind=serve pid=Some({})", *child->pid)));
    EXPECT_FALSE(testing::has_log("lumexa::supervise", "child.ps_failed"));
}

TEST_F(MonitorTest, TreeKillEndsEveryProcessOfATree) {
    LineLog lines;
    auto child = start(children, testing::fixture_spec({"tree", "30"}), lines.handler());
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing::eventually([&] { return lines.size() == 30; }));
    std::set<pid_t> pids;
    for (const auto& text : lines.texts(OutputStream::stdout_stream)) pids.insert(std::stoi(text.substr(3)));
    ASSERT_EQ(pids.size(), 30u);

    stop_child(children, child->id);
    EXPECT_EQ(exit_of(*child), std::nullopt);
    EXPECT_TRUE(testing::eventually([&] { return testing::all_ended(pids); }, testing::kill_guard));
}

TEST_F(MonitorTest, TheGroupIsKilledWhenTheLeaderExits) {
    // The leader leaves a background process in its group: the monitor ends it.
    LineLog lines;
    auto child = start(children, sh_spec("sleep 30 & echo bg $!; exit 0"), lines.handler());
    ASSERT_TRUE(child);
    auto line = lines.wait_for_prefix("bg ");
    ASSERT_TRUE(line);
    const pid_t background = std::stoi(line->substr(3));
    EXPECT_EQ(exit_of(*child), 0);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(background); }, testing::kill_guard));
}

// A child that has ended before its monitor's first look (before it was even registered) keeps
// the code it ended with.
TEST_F(MonitorTest, AChildEndedBeforeItsFirstCheckKeepsItsCode) {
    auto child = proc::ProcessGroup::spawn(proc::SpawnOptions{.program = "/bin/sh",
                                                              .args = {"-c", "exit 7"},
                                                              .env = std::nullopt,
                                                              .cwd = std::nullopt,
                                                              .in = proc::Stdio::null,
                                                              .out = proc::Stdio::null,
                                                              .err = proc::Stdio::null});
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing::eventually([&] {
        auto status = child->try_wait();
        return !status || status->has_value();
    }));
    auto registry = std::make_shared<ChildRegistry>();
    auto [kill, kill_receiver] = rt::make_oneshot<rt::Unit>();
    auto [sender, receiver] = rt::make_watch(ChildStatus::running());
    ChildEntry entry;
    entry.status = receiver;
    const auto id = registry->enter(std::move(entry), std::move(kill));
    run(monitor_child(std::move(*child), std::move(kill_receiver), id, std::move(sender), registry,
                      ChildKind::version));
    EXPECT_TRUE(receiver.borrow() == ChildStatus::exited_with(7));
    EXPECT_EQ(registry->registered(), 0u);
}

// A shutdown may set the quitting flag between a start's own check of it and the child's
// registration: the child is then registered with its kill request already fired.
TEST_F(MonitorTest, AChildRegisteredWhileQuittingHasItsKillRequestFired) {
    ChildRegistry registry;
    registry.set_quitting(true);
    auto [kill, kill_receiver] = rt::make_oneshot<rt::Unit>();
    auto [sender, receiver] = rt::make_watch(ChildStatus::running());
    ChildEntry entry;
    entry.status = receiver;
    (void)registry.enter(std::move(entry), std::move(kill));
    EXPECT_TRUE(kill_receiver.try_take());
}

// Whoever learns of a child's end finds it gone from the registry: the entry leaves before
// the end is published. Watched from a thread that looks the moment the end shows.
TEST_F(MonitorTest, TheEndIsPublishedOnlyOnceTheEntryIsGone) {
    for (int round = 0; round < 50; ++round) {
        auto child = start(children, sh_spec("exit 0"));
        ASSERT_TRUE(child);
        std::size_t registered_at_end = 0;
        std::thread watcher([&] {
            while (!child->status.borrow().exited) {
            }
            registered_at_end = children.registered();
        });
        watcher.join();
        EXPECT_EQ(registered_at_end, 0u) << "round " << round;
        EXPECT_EQ(exit_of(*child), 0);
    }
}

}  // namespace
}  // namespace lumexa
