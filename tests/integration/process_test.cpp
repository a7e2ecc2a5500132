// The process-group wrapper with real processes.
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa::proc {
namespace {

using namespace std::chrono_literals;

class ProcessGroupTest : public testing::ChildTest {};

// Runs the script through /bin/sh -c with no environment or working folder given.
SpawnOptions sh(std::string script) {
    return SpawnOptions{
        .program = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::nullopt, .cwd = std::nullopt};
}

// The read's result is dropped; whatever was read before an error is returned.
std::string read_all(Fd fd) {
    std::string text;
    (void)proc::read_to_end(fd.get(), text);
    return text;
}

// Waits for the raw wait status, then reaps the child; gives -1 if the wait failed.
int finish(ProcessGroup& child) {
    auto status = testing::run(child.wait());
    EXPECT_TRUE(status);
    child.reap();
    return status.value_or(-1);
}

// Runs a script and gives what it printed.
std::string output_of(SpawnOptions options) {
    auto child = ProcessGroup::spawn(options);
    if (!child) {
        ADD_FAILURE() << child.error().message();
        return {};
    }
    // Reading to the end before waiting keeps a child that fills the pipe from stalling the wait.
    std::string text = read_all(child->take_stdout());
    finish(*child);
    return text;
}

TEST_F(ProcessGroupTest, TheChildLeadsANewGroup) {
    auto child = ProcessGroup::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child);
    const pid_t pid = static_cast<pid_t>(*child->pid());
    // The child's group id equals its own id, so it leads a group apart from the test's.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_FALSE(child->kill_group());
    // A raw status holds the signal number in its low bits, so an end by SIGKILL reads as 9.
    EXPECT_EQ(finish(*child), SIGKILL);  // raw status of an end by SIGKILL
}

TEST_F(ProcessGroupTest, RawStatusOfANormalExit) {
    auto child = ProcessGroup::spawn(sh("exit 3"));
    ASSERT_TRUE(child);
    // A normal exit keeps the code in the second byte: exit 3 gives 3 << 8 = 768; after finish the
    // handle has no id left.
    EXPECT_EQ(finish(*child), 3 << 8);
    EXPECT_FALSE(child->pid());
}

TEST_F(ProcessGroupTest, TryWaitLeavesTheExitedChildUncollected) {
    auto child = ProcessGroup::spawn(sh("exit 0"));
    ASSERT_TRUE(child);
    const pid_t pid = static_cast<pid_t>(*child->pid());
    std::optional<int> status;
    ASSERT_TRUE(testing::eventually([&] {
        auto got = child->try_wait();
        return got && (status = *got).has_value();
    }));
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(testing::process_ended(pid));
    // Until reaped the zombie keeps its id, so signal 0 to it still succeeds.
    EXPECT_EQ(::kill(pid, 0), 0);  // still there as a zombie, so its id is not free
    child->reap();
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ProcessGroupTest, TheEnvironmentIsExactlyTheOneGiven) {
    SpawnOptions options{.program = "/usr/bin/env",
                         .args = {},
                         .env = std::vector<std::string>{"ONLY=this", "AND=that"},
                         .cwd = std::nullopt};
    // Only the two given entries appear, in the order given.
    EXPECT_EQ(output_of(options), "ONLY=this\nAND=that\n");
}

TEST_F(ProcessGroupTest, TheWorkingFolderIsApplied) {
    auto options = sh("pwd");
    options.cwd = "/usr";
    EXPECT_EQ(output_of(options), "/usr\n");
}

TEST_F(ProcessGroupTest, NoOtherDescriptorIsInherited) {
    // A descriptor without close-on-exec, as a library might leave one.
    int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ASSERT_GE(leaked, 200);
    const std::string fds = output_of(sh("ls /proc/self/fd"));
    ::close(leaked);
    EXPECT_EQ(fds.find(std::to_string(leaked)), std::string::npos) << fds;
    EXPECT_NE(fds.find("0\n1\n2\n"), std::string::npos) << fds;
}

TEST_F(ProcessGroupTest, SignalsStartFromTheDefaults) {
    // The process ignores SIGPIPE and SIGXFSZ, as the shell does, and this thread blocks
    // SIGTERM; the child must have none of it.
    ignore_write_failure_signals();
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // SigBlk and SigIgn are 16 hex digits each, one bit per signal.
    const std::string status = output_of(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    const auto ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    // The value starts 8 characters after the match, past "SigIgn:" and its tab; signal n is bit
    // n-1.
    const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << status;
}

TEST_F(ProcessGroupTest, AStartFailureIsTheSystemsError) {
    auto missing = ProcessGroup::spawn(SpawnOptions{.program = "/nonexistent/tool", .args = {}, .env = {}, .cwd = {}});
    ASSERT_FALSE(missing);
    // The system's error comes back as is: a missing program gives no_such_file_or_directory.
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(ProcessGroup::spawn(SpawnOptions{.program = "", .args = {}, .env = {}, .cwd = {}}));
    auto options = sh("true");
    options.cwd = "/nonexistent-folder";
    EXPECT_FALSE(ProcessGroup::spawn(options));
}

TEST_F(ProcessGroupTest, DiscardingARunningChildKillsItsGroup) {
    auto child = ProcessGroup::spawn(sh("sleep 30 & echo $!; exec sleep 30"));
    ASSERT_TRUE(child);
    const pid_t leader = static_cast<pid_t>(*child->pid());
    Fd out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const pid_t background = std::stoi(line);
    { auto dropped = std::move(*child); }
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::process_ended(leader) && testing::process_ended(background); }, testing::kill_guard));
}

}  // namespace
}  // namespace lumexa::proc
