// Helpers that leave their child's tree (a double fork into a session of their own, a chain
// deeper than the descendant search, a storm still forking) must not outlive the tree kill
// or the shutdown: the process is the reaper of every orphan of its descendants, and both
// end what it adopted.
#include <chrono>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "children/shutdown.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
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
        EXPECT_TRUE(lines.wait_for_prefix(GetParam().ready, 20s));
        EXPECT_FALSE(testing::descendants_of(::getpid(), testing::ps_rows()).empty());
        return std::move(*handle);
    }

    LineLog lines;
};

TEST_P(DetachedTest, QuittingLeavesNothing) {
    auto service = start_detaching();
    const auto begin = std::chrono::steady_clock::now();
    run(shutdown_children(children, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(exit_of(service), std::nullopt);
    EXPECT_TRUE(testing::nothing_left_behind());
}

TEST_P(DetachedTest, TheTreeKillLeavesNothing) {
    auto service = start_detaching();
    stop_child(children, service.id);
    EXPECT_EQ(exit_of(service), std::nullopt);
    EXPECT_TRUE(testing::nothing_left_behind());
}

TEST_P(DetachedTest, AServiceKilledFromOutsideLeavesNothingOnceTheShellQuits) {
    auto service = start_detaching();
    ASSERT_TRUE(service.pid);
    ::kill(static_cast<pid_t>(*service.pid), SIGKILL);
    EXPECT_EQ(exit_of(service), std::nullopt);
    EXPECT_EQ(children.registered(), 0u);
    run(shutdown_children(children, 200ms));
    EXPECT_TRUE(testing::nothing_left_behind());
}

INSTANTIATE_TEST_SUITE_P(Helpers, DetachedTest,
                         ::testing::Values(Detaching{{"double-fork", "5"}, "forked"},
                                           Detaching{{"chain", "80"}, "bottom"},
                                           Detaching{{"storm", "64"}, "storming"}),
                         name_of);

}  // namespace
}  // namespace lumexa
