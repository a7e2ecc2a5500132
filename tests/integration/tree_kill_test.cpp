// The process-tree kill against trees that keep changing while they are killed: a root that
// forks on, loops that keep starting programs, and ids that are handed to another process
// between the listing and the signal.
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "children/monitor.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::exit_of;
using testing::LineLog;
using testing::sh_spec;
using testing::start;

using TreeKillTest = testing::ChildTest;

// A lister of the test's choosing for as long as it lives; the shell's own afterwards.
class Lister {
public:
    Lister(std::string program, std::vector<std::string> args) {
        use_process_lister(std::move(program), std::move(args));
    }
    ~Lister() { use_process_lister("", {}); }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;
};

std::size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Stopped before anything of its tree is listed, a root that keeps forking helpers into
// sessions of their own starts none after the listing: once its end is published nothing of
// it is left, although the group kill reaches none of those helpers.
TEST_F(TreeKillTest, ARootForkingWhileItIsKilledLeavesNothing) {
    LineLog lines;
    auto child = start(children, testing::fixture_spec({"forking", "3000"}, ChildKind::serve), lines.handler());
    ASSERT_TRUE(child);
    ASSERT_TRUE(lines.wait_for_prefix("forking"));
    stop_child(children, child->id);
    EXPECT_EQ(exit_of(*child), std::nullopt);
    EXPECT_TRUE(testing::nothing_left_behind());
}

// Loops that keep starting programs, each loop in a session of its own, beside a service, and
// a lister whose answer is a fifth of a second old when it arrives (a busy machine): the tree
// kill lists the processes at most three times however much they fork meanwhile (a listing per
// round until nothing new turned up took nine and more, and the exit came in the middle of it),
// and still leaves nothing running.
TEST_F(TreeKillTest, AForkingTreeIsKilledInAtMostThreeListings) {
    testing::TempDir dir;
    const auto listings = dir.path() / "listings";
    Lister counting("/bin/sh",
                    {"-c", fmt::format("echo >>'{}'; /bin/ps -A -o pid= -o ppid=; sleep 0.2", listings.native())});
    std::string loops;
    for (int n = 0; n < 8; ++n) loops += "setsid sh -c 'while :; do sleep 0.3 & sleep 0.02; done' & ";
    LineLog lines;
    auto service = start(children, sh_spec(loops + "echo ready; exec sleep 60", ChildKind::serve), lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(lines.wait_for_prefix("ready"));

    stop_child(children, service->id);
    EXPECT_EQ(exit_of(*service), std::nullopt);
    // The kill is over before the end is published: no listing can come after this count.
    EXPECT_LE(lines_in(listings), static_cast<std::size_t>(tree_kill_passes));
    EXPECT_GE(lines_in(listings), 1u);
    EXPECT_TRUE(testing::nothing_left_behind());
}

// The fields of a process's stat line after its name, the state first.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

char state_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.empty() ? '?' : fields[0][0];
}

// Clock ticks since boot, the unit of a process's start time.
unsigned long long ticks_since_boot() {
    double seconds = 0;
    std::ifstream("/proc/uptime") >> seconds;
    return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// Field 22 of the stat line: when the process started.
std::optional<std::string> started_at(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (fields.size() < 20) return std::nullopt;
    return fields[19];
}

// The listing goes stale while the tree is killed (a slow lister on a busy machine): a
// descendant ends, and the next program the user starts is given its id. The kill leaves that
// program alone, neither stopped nor killed. Run in a pid namespace of its own, where the next
// id can be chosen.
TEST_F(TreeKillTest, AProgramGivenTheIdOfAListedDescendantIsLeftAlone) {
    if (!testing::inside_inner_run()) {
        const auto inner = testing::run_this_test_inside({"unshare", "-fp", "--mount-proc", "/bin/sh", "-c", "{}"});
        EXPECT_TRUE(testing::passed(inner));
        return;
    }
    LineLog lines;
    auto service =
        start(children, sh_spec("sleep 120 & echo kid $!; wait; echo reaped; exec sleep 120", ChildKind::serve),
              lines.handler());
    ASSERT_TRUE(service);
    const auto said = lines.wait_for_prefix("kid ");
    ASSERT_TRUE(said);
    const pid_t kid = std::stoi(said->substr(4));
    const pid_t root = static_cast<pid_t>(*service->pid);
    const auto kid_started = started_at(kid);
    const auto root_started = started_at(root);
    ASSERT_TRUE(kid_started && root_started);

    // The listing as it was taken while the kid still ran, with the start times /proc gave.
    testing::TempDir dir;
    const auto listing = dir.path() / "listing";
    std::ofstream(listing) << fmt::format("{} {} {}\n{} {} {}\n", root, ::getpid(), *root_started, kid, root,
                                          *kid_started);
    ASSERT_EQ(::kill(kid, SIGKILL), 0);
    ASSERT_TRUE(lines.wait_for_prefix("reaped"));
    // A start time counts clock ticks: a program started in the kid's own tick could not be
    // told from it. Only a pid namespace hands an id on that fast; the user's program comes a
    // tick later, as it always does when the id has gone round the whole range.
    ASSERT_TRUE(
        testing::eventually([&] { return ticks_since_boot() > std::stoull(*kid_started); }, testing::hang_guard));

    // The user's next program takes the id.
    std::ofstream(std::filesystem::path("/proc/sys/kernel/ns_last_pid")) << (kid - 1) << std::flush;
    auto users = proc::ProcessGroup::spawn(proc::SpawnOptions{.program = "/bin/sleep",
                                                              .args = {"120"},
                                                              .env = std::nullopt,
                                                              .cwd = std::nullopt,
                                                              .in = proc::Stdio::null,
                                                              .out = proc::Stdio::null,
                                                              .err = proc::Stdio::null});
    ASSERT_TRUE(users);
    ASSERT_EQ(users->pid(), static_cast<std::uint32_t>(kid)) << "the namespace gave another id";

    {
        Lister stale("/bin/cat", {listing.native()});
        stop_child(children, service->id);
        EXPECT_EQ(exit_of(*service), std::nullopt);
    }
    EXPECT_TRUE(proc::still_running(static_cast<std::uint32_t>(kid))) << "the user's program was killed";
    EXPECT_NE(state_of(kid), 'T') << "the user's program was stopped";
    (void)users->kill_group();
    (void)testing::run(users->wait());
    users->reap();
}

}  // namespace
}  // namespace lumexa
