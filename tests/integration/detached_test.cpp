// Helpers that leave their child's tree (a double fork into a session of their own, a chain
// deeper than the descendant search, a storm still forking, a helper whose first thread has
// ended while another runs on, as its children's parent) must not outlive the tree kill
// or the shutdown: the process is the reaper of every orphan of its descendants, and both
// end the helpers it adopted. The user's own programs it adopts as well (the browser the
// system opener leaves behind) outlive both.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"
#include "support/poll.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exit_of;
using testing::fixture_spec;
using testing::LineLog;
using testing::run;
using testing::start;

struct Detaching {
    std::vector<std::string> args;
    std::string ready;  // the line that says every helper is out
};

std::string name_of(const ::testing::TestParamInfo<Detaching>& info) {
    std::string name = info.param.args[0] + "_" + info.param.args[1];
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

class DetachedTest : public testing::ChildTest, public ::testing::WithParamInterface<Detaching> {
protected:
    // The child with its helpers out, as the service; its handle.
    ChildHandle start_detaching() {
        auto handle = start(children, fixture_spec(GetParam().args, ChildKind::serve), lines.handler());
        EXPECT_TRUE(handle.has_value());
        EXPECT_TRUE(lines.wait_for_prefix(GetParam().ready));
        EXPECT_FALSE(testing::descendants_of(::getpid(), testing::ps_rows()).empty());
        return std::move(*handle);
    }

    // After the kill: the user's program still runs (ended now, as the user would), and
    // nothing else of the test is left.
    void SetUp() override {
        ChildTest::SetUp();
        browser.emplace();  // once this process is the reaper that adopts it
    }

    void expect_only_the_users_program_left() {
        EXPECT_TRUE(browser->end()) << "the user's program was ended with the helpers";
        EXPECT_TRUE(testing::nothing_left_behind());
    }

    std::optional<testing::UsersProgram> browser;
    LineLog lines;
};

TEST_P(DetachedTest, QuittingLeavesNothingOfThePlatform) {
    auto service = start_detaching();
    run(shutdown_children(children, 200ms));
    EXPECT_EQ(exit_of(service), std::nullopt);
    expect_only_the_users_program_left();
}

TEST_P(DetachedTest, TheTreeKillLeavesNothingOfTheChild) {
    auto service = start_detaching();
    stop_child(children, service.id);
    EXPECT_EQ(exit_of(service), std::nullopt);
    expect_only_the_users_program_left();
}

TEST_P(DetachedTest, AServiceKilledFromOutsideLeavesNothingOnceTheShellQuits) {
    auto service = start_detaching();
    ASSERT_TRUE(service.pid);
    ::kill(static_cast<pid_t>(*service.pid), SIGKILL);
    EXPECT_EQ(exit_of(service), std::nullopt);
    EXPECT_EQ(children.registered(), 0u);
    // With no child left to wait for, the grace only bounds the sweep: a storm on two busy
    // cores under a sanitizer takes longer to end than the shell's own few seconds, and what
    // this asks is that the sweep ends it, not how soon.
    run(shutdown_children(children, testing::hang_guard));
    expect_only_the_users_program_left();
}

INSTANTIATE_TEST_SUITE_P(Helpers, DetachedTest,
                         ::testing::Values(Detaching{{"double-fork", "5"}, "forked"},
                                           Detaching{{"chain", "80"}, "bottom"}, Detaching{{"storm", "64"}, "storming"},
                                           Detaching{{"leader-exits", "2"}, "forked"}),
                         name_of);

// The helpers a double-forking child announced ("helper <pid>").
std::vector<std::uint32_t> helpers_of(const LineLog& lines) {
    std::vector<std::uint32_t> pids;
    for (const auto& line : lines.lines()) {
        unsigned pid = 0;
        if (std::sscanf(line.text.c_str(), "helper %u", &pid) == 1) pids.push_back(pid);
    }
    return pids;
}

class OneChildsTreeTest : public testing::ChildTest {};

// A tree kill of one child (the version probe after its time-out) ends that child's helpers
// and no other child's.
TEST_F(OneChildsTreeTest, TheTreeKillOfOneChildLeavesTheHelpersOfAnother) {
    LineLog service_lines, probe_lines;
    auto service = start(children, fixture_spec({"double-fork", "2"}, ChildKind::serve), service_lines.handler());
    auto probe = start(children, fixture_spec({"double-fork", "1"}), probe_lines.handler());
    ASSERT_TRUE(service.has_value() && probe.has_value());
    EXPECT_TRUE(service_lines.wait_for_prefix("forked") && probe_lines.wait_for_prefix("forked"));
    const auto service_helpers = helpers_of(service_lines);
    const auto probe_helpers = helpers_of(probe_lines);
    if (service_helpers.size() != 2 || probe_helpers.size() != 1) {
        run(shutdown_children(children, 200ms));
        FAIL() << "the helpers did not all announce themselves";
    }

    stop_child(children, probe->id);
    EXPECT_EQ(exit_of(*probe), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !proc::still_running(probe_helpers[0]); }, testing::kill_guard));
    for (auto pid : service_helpers) EXPECT_TRUE(proc::still_running(pid)) << "service helper " << pid;
    ASSERT_TRUE(service->pid);
    EXPECT_TRUE(proc::still_running(*service->pid));

    run(shutdown_children(children, 200ms));
    EXPECT_TRUE(testing::nothing_left_behind());
}

// Many helpers that end at once (a storm whose middle processes exit) hide none of those
// that stay from the lookup that runs while the ended ones are collected: the kernel's list
// of a process's children drops entries while children are collected, so a lookup through
// it missed a whole storm at shutdown.
TEST_F(OneChildsTreeTest, TheHelpersThatStayAreFoundWhileOthersEnd) {
    LineLog lines;
    auto service = start(children, fixture_spec({"churn", "8"}, ChildKind::serve), lines.handler());
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(lines.wait_for_prefix("churned", 120s));
    const auto staying = helpers_of(lines);
    std::vector<pid_t> ending;
    for (const auto& line : lines.lines()) {
        int pid = 0;
        if (std::sscanf(line.text.c_str(), "ends %d", &pid) == 1) ending.push_back(pid);
    }
    // A zombie still takes signals; a collected one is gone.
    const auto all_collected = [&] {
        return std::all_of(ending.begin(), ending.end(),
                           [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    };

    // Several lookups at a time, as the shutdown's sweep and the reaper of orphans run
    // beside each other, so that some run while the ended helpers are collected.
    children.close_input(service->id);
    std::atomic<bool> collected{false};
    std::mutex lock;
    std::string missed;
    const auto deadline = std::chrono::steady_clock::now() + testing::hang_guard;
    std::vector<std::thread> lookups;
    for (int n = 0; n < 4; ++n)
        lookups.emplace_back([&, n] {
            for (int look = 0; !collected && std::chrono::steady_clock::now() < deadline; ++look) {
                const auto found = proc::orphaned_helpers();
                for (auto pid : staying)
                    if (std::find(found.begin(), found.end(), pid) == found.end()) {
                        std::lock_guard guard(lock);
                        missed = std::to_string(pid);
                    }
                if (n == 0 && look % 10 == 0 && all_collected()) collected = true;
            }
        });
    for (auto& lookup : lookups) lookup.join();
    EXPECT_TRUE(collected) << "the helpers that end were not all collected";
    EXPECT_EQ(missed, "") << "a staying helper was not found";
    run(shutdown_children(children, 200ms));
    EXPECT_TRUE(testing::nothing_left_behind());
}

}  // namespace
}  // namespace lumexa
