// Stopping every child at exit, and the graceful stop of the service.
#include <chrono>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "children/monitor.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::ChildTest;
using testing::exit_of;
using testing::LineLog;
using testing::run;
using testing::sh_spec;
using testing::start;

using ShutdownTest = ChildTest;

constexpr std::string_view target = "lumexa::supervise";

std::size_t shutdown_logs() {
    std::size_t n = 0;
    for (const auto& r : testing::logged())
        if (r.target == target && r.message.starts_with("shutdown.")) ++n;
    return n;
}

// A grace no run waits out: a shutdown that returns before the hang guard did not wait for it.
constexpr auto endless_grace = std::chrono::milliseconds(std::chrono::hours(1));

// A service that stops when its input closes, as `serve --until-stdin-closes` does.
CommandSpec polite_service() { return sh_spec("echo ready; cat >/dev/null; exit 0", ChildKind::serve); }
// One that does not.
CommandSpec deaf_service() { return sh_spec("echo ready; exec sleep 30", ChildKind::serve); }

TEST_F(ShutdownTest, WithNothingRegisteredItReturnsAtOnceAndClosesTheRegistry) {
    EXPECT_TRUE(run(rt::within(testing::hang_guard, shutdown_children(children, endless_grace))));
    EXPECT_EQ(shutdown_logs(), 0u);

    auto refused = start(children, sh_spec("exit 0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, refusal_text);
    EXPECT_EQ(children.last_id(), 0u);
    EXPECT_FALSE(testing::has_log(target, "child.spawn_failed"));
}

TEST_F(ShutdownTest, AVersionProbeIsKilledAtOnce) {
    auto probe = start(children, sh_spec("exec sleep 30"));
    ASSERT_TRUE(probe);
    EXPECT_TRUE(run(rt::within(testing::hang_guard, shutdown_children(children, endless_grace))));
    EXPECT_EQ(exit_of(*probe), std::nullopt);
    EXPECT_TRUE(testing::has_log(target, "shutdown.start children=1"));
    EXPECT_TRUE(testing::has_log(target, "shutdown.done"));
    EXPECT_FALSE(testing::has_log(target, "shutdown.grace_over"));
    EXPECT_FALSE(testing::has_log(target, "shutdown.still_running"));
}

TEST_F(ShutdownTest, AServiceThatStopsOnClosedInputIsNeverKilled) {
    LineLog lines;
    auto service = start(children, polite_service(), lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    auto setup = start(children, sh_spec("exec sleep 30", ChildKind::setup));
    ASSERT_TRUE(setup);

    run(shutdown_children(children, 5000ms));
    EXPECT_EQ(exit_of(*service), 0);
    EXPECT_EQ(exit_of(*setup), std::nullopt);
    EXPECT_TRUE(testing::has_log(target, "shutdown.start children=2"));
    EXPECT_TRUE(testing::has_log(target, "child.kill_tree kind=setup"));
    EXPECT_FALSE(testing::has_log(target, "child.kill_tree kind=serve"));
    EXPECT_FALSE(testing::has_log(target, "shutdown.grace_over"));
    EXPECT_TRUE(testing::has_log(target, "shutdown.done"));
}

TEST_F(ShutdownTest, AServiceThatIgnoresClosedInputIsKilledAfterTheGrace) {
    LineLog lines;
    auto service = start(children, deaf_service(), lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));

    run(shutdown_children(children, 300ms));
    EXPECT_EQ(exit_of(*service), std::nullopt);

    std::vector<std::string> events;
    for (const auto& r : testing::logged())
        if (r.target == target && (r.message.starts_with("shutdown.") || r.message.starts_with("child.kill_tree")))
            events.push_back(r.message.substr(0, r.message.find(' ')));
    EXPECT_EQ(events,
              (std::vector<std::string>{"shutdown.start", "shutdown.grace_over", "child.kill_tree", "shutdown.done"}));
}

// A process lister that takes its time, as /bin/ps does on a loaded machine with many
// processes; the usual one is back at the end of the test.
class SlowLister {
public:
    explicit SlowLister(int secs) {
        use_process_lister("/bin/sh", {"-c", "sleep " + std::to_string(secs) + "; exec /bin/ps -A -o pid= -o ppid="});
    }
    ~SlowLister() { use_process_lister("", {}); }
    SlowLister(const SlowLister&) = delete;
    SlowLister& operator=(const SlowLister&) = delete;
};

TEST_F(ShutdownTest, AChildThatCannotBeKilledGetsBothWarningsAndTheShutdownStillReturns) {
    // The tree kill stops the child and then waits for a listing that takes longer than the
    // shutdown may: the child is not dead when the shutdown has to return.
    auto stubborn = start(children, sh_spec("exec sleep 60"));
    ASSERT_TRUE(stubborn);
    {
        // Long past the grace and the wait after the kill, so the shutdown returns first.
        SlowLister slow(10);
        run(shutdown_children(children, 200ms));
        EXPECT_TRUE(testing::has_log(target, "shutdown.grace_over"));
        EXPECT_TRUE(testing::has_log(target, "shutdown.still_running"));
        EXPECT_TRUE(testing::has_log(target, "shutdown.done"));
        EXPECT_EQ(children.registered(), 1u);
        // Its monitor goes on: the kill ends it once the listing has come.
        EXPECT_EQ(exit_of(*stubborn), std::nullopt);
    }
}

// The sweep for the helpers a service left behind (the service itself ended in the grace) is
// part of the shutdown's bound: a lister that does not answer in time ends the sweep, and the
// helpers the shell adopted are ended all the same (on a busy machine a slow lister left a
// storm's helpers running after the shell).
TEST_F(ShutdownTest, TheSweepForHelpersKeepsTheShutdownWithinItsBound) {
    LineLog lines;
    auto service = start(children, sh_spec("(setsid sleep 60 &); echo ready; cat >/dev/null; exit 0", ChildKind::serve),
                         lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    ASSERT_TRUE(testing::eventually([] { return !proc::orphaned_helpers().empty(); }));
    {
        SlowLister slow(10);
        run(shutdown_children(children, 200ms));
        EXPECT_TRUE(testing::has_log(target, "shutdown.done"));
        EXPECT_TRUE(testing::has_log(target, "child.ps_failed error=no answer in time"));
    }
    EXPECT_EQ(exit_of(*service), 0);
    EXPECT_TRUE(proc::orphaned_helpers().empty());
}

TEST_F(ShutdownTest, StopGracefullyWithoutKillWhenTheServiceEndsInTime) {
    LineLog lines;
    auto service = start(children, polite_service(), lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    run(stop_gracefully(children, ChildRef{service->id, service->pid, service->kind, service->status}, 5000ms));
    EXPECT_EQ(exit_of(*service), 0);
    EXPECT_FALSE(testing::has_log(target, "child.stop_grace_over"));
    EXPECT_FALSE(testing::has_log(target, "child.kill_tree"));
    EXPECT_FALSE(children.quitting());
}

TEST_F(ShutdownTest, StopGracefullyKillsAServiceThatStaysAfterTheGrace) {
    LineLog lines;
    auto service = start(children, deaf_service(), lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    run(stop_gracefully(children, ChildRef{service->id, service->pid, service->kind, service->status}, 200ms));
    EXPECT_TRUE(service->status.borrow().exited);
    EXPECT_TRUE(testing::has_log(target, fmt::format("child.stop_grace_over kind=serve pid=Some({})", *service->pid)));
    EXPECT_TRUE(testing::has_log(target, "child.kill_tree kind=serve"));

    // The registry stays open: the recheck starts the service again afterwards.
    auto again = start(children, sh_spec("exit 0"));
    ASSERT_TRUE(again);
    EXPECT_EQ(exit_of(*again), 0);
}

TEST_F(ShutdownTest, StopGracefullyOnAnEndedChildReturnsAtOnce) {
    auto child = start(children, sh_spec("exit 0", ChildKind::serve));
    ASSERT_TRUE(child);
    EXPECT_EQ(exit_of(*child), 0);
    testing::clear_logs();
    EXPECT_TRUE(run(rt::within(
        testing::hang_guard,
        stop_gracefully(children, ChildRef{child->id, child->pid, child->kind, child->status}, endless_grace))));
    EXPECT_TRUE(testing::logged().empty());
}

}  // namespace
}  // namespace lumexa
