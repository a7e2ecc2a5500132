// The supervisor with real children: output lines, ids, standard input, environment,
// the waits and the silence watchdog.
#include <chrono>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "children/supervise.hpp"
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

using SuperviseTest = ChildTest;

// Gathers, in the order they were logged, the messages of every record under the given target, so
// a test can compare what was logged with what its handler received.
std::vector<std::string> log_messages(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : testing::logged())
        if (r.target == target) out.push_back(r.message);
    return out;
}

// The child is started without a kind, and the checks below show that sh_spec then gives it kind
// version: each line carries that kind and is logged under "child.version". The empty middle line
// and the last line, which has no newline, are both handed on and logged.
TEST_F(SuperviseTest, HandsOnEveryLineInOrderAndLogsIt) {
    LineLog lines;
    // A line, an empty line, a last line without a newline.
    auto child = start(children, sh_spec("printf 'first\\n\\nlast'"), lines.handler());
    ASSERT_TRUE(child);
    // Waiting for the exit and joining the readers together means every line has reached the
    // handler before the texts are read.
    EXPECT_EQ(run(wait_exit_and_join_readers(std::move(*child))), 0);

    EXPECT_EQ(lines.texts(OutputStream::stdout_stream), (std::vector<std::string>{"first", "", "last"}));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.kind, ChildKind::version);
    EXPECT_EQ(log_messages("child.version"), (std::vector<std::string>{"first", "", "last"}));
}

TEST_F(SuperviseTest, CutsLineEndsAndReplacesInvalidBytes) {
    struct Case {
        const char* name;
        const char* printf_arg;
        std::string expected;
    };
    // Each printf argument uses octal escapes that the shell turns into bytes. Runs of CR and LF
    // at a line's end are cut, but a lone CR inside a line stays. A bad byte becomes the
    // three-byte replacement character, and a four-byte sequence that lacks its last byte becomes
    // one replacement character. Only the first line of each case is checked.
    const Case cases[] = {
        {"cr cr lf", "a\\r\\r\\n", "a"},
        {"lf cr mixed at the end", "b\\r\\n\\r", "b"},  // "b\r\n" then a last line "\r"
        {"cr inside stays", "c\\rd\\n", "c\rd"},
        {"invalid byte", "x\\377y\\n", "x\xEF\xBF\xBDy"},
        {"truncated sequence", "\\360\\237\\230\\n", "\xEF\xBF\xBD"},
        {"valid multibyte", "\\344\\275\\240\\n", "\xE4\xBD\xA0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineLog lines;
        auto child = start(children, sh_spec(std::string("printf '") + c.printf_arg + "'"), lines.handler());
        ASSERT_TRUE(child);
        run(wait_exit_and_join_readers(std::move(*child)));
        auto got = lines.texts(OutputStream::stdout_stream);
        // Guards front() below, since a child whose output never reached the handler would leave
        // the list empty.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), c.expected);
    }
}

// This passes only when max_line_bytes is 65536: the 65536 y's come through whole and unmarked.
// The mebibyte line keeps its first max_line_bytes and gains cut_line_mark, and its remaining
// bytes are dropped rather than becoming more lines, so exactly three lines arrive.
TEST_F(SuperviseTest, ALongLineIsCutAndTheCutMarked) {
    LineLog lines;
    // A line of exactly the limit, one of a mebibyte, and a short one after them.
    auto child = start(children,
                       sh_spec("head -c 65536 /dev/zero | tr '\\0' y; echo; head -c 1048576 /dev/zero | tr '\\0' x; "
                               "echo; echo after"),
                       lines.handler());
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    auto got = lines.texts(OutputStream::stdout_stream);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(max_line_bytes, 'y'));
    EXPECT_EQ(got[1], std::string(max_line_bytes, 'x') + std::string(cut_line_mark));
    EXPECT_EQ(got[2], "after");
    const auto logged = log_messages("child.version");
    ASSERT_EQ(logged.size(), 3u);
    // The log stores the same cut and marked text that the handler got, not the full line.
    EXPECT_EQ(logged[1], got[1]);
}

// A child that never ends its line: what reaches the handler and the log stays bounded,
// and the reader keeps up instead of gathering the whole output.
TEST_F(SuperviseTest, OutputWithoutLineBreaksStaysBounded) {
    // 32 MiB of 'z' with no line break, then "\nend". Exactly two lines means everything past the
    // limit was thrown away as it was read, and the line after it still comes through whole.
    LineLog lines;
    auto child =
        start(children, sh_spec("head -c 33554432 /dev/zero | tr '\\0' z; printf '\\nend\\n'"), lines.handler());
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    auto got = lines.texts(OutputStream::stdout_stream);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(max_line_bytes, 'z') + std::string(cut_line_mark));
    EXPECT_EQ(got[1], "end");
    for (const auto& message : log_messages("child.version"))
        EXPECT_LE(message.size(), max_line_bytes + cut_line_mark.size());
}

// A setup child logs both of its streams under "child.setup", and each line is logged once, not
// once per stream.
TEST_F(SuperviseTest, TellsTheStreamsApart) {
    LineLog lines;
    auto child = start(children, sh_spec("echo out; echo err >&2", ChildKind::setup), lines.handler());
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    EXPECT_EQ(lines.texts(OutputStream::stdout_stream), std::vector<std::string>{"out"});
    EXPECT_EQ(lines.texts(OutputStream::stderr_stream), std::vector<std::string>{"err"});
    EXPECT_EQ(testing::count_logs("child.setup", "out"), 1u);
    EXPECT_EQ(testing::count_logs("child.setup", "err"), 1u);
}

// A start that fails, whether the program is missing or the working folder is, uses up no id. So
// the second child that does start gets 2, and last_id also reports 2.
TEST_F(SuperviseTest, IdsCountFromOneAndFailedStartsUseNone) {
    auto first = start(children, sh_spec("exit 0"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);

    auto missing = start(children, CommandSpec{.program = "/nonexistent/orvane",
                                               .args = {"--version"},
                                               .env = {},
                                               .extra_env = {},
                                               .cwd = "/",
                                               .kind = ChildKind::version});
    ASSERT_FALSE(missing);
    // The failure keeps the operating system's error, here "no such file", and the spawn_failed
    // log names the kind and the program.
    EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(
        testing::has_log("lumexa::supervise", "child.spawn_failed kind=version program=/nonexistent/orvane error="));

    auto bad_cwd = sh_spec("exit 0");
    bad_cwd.cwd = "/nonexistent-folder";
    EXPECT_FALSE(start(children, bad_cwd));

    auto second = start(children, sh_spec("exit 0"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(children.last_id(), 2u);

    // The start log carries the real pid. Both children are waited on at the end so that neither
    // is left behind when the test ends.
    EXPECT_TRUE(testing::has_log("lumexa::supervise",
                                 fmt::format("child.start kind=version pid=Some({}) program=/bin/sh", *first->pid)));
    run(wait_exit_and_join_readers(std::move(*first)));
    run(wait_exit_and_join_readers(std::move(*second)));
}

// The probe has the default kind, version, and its input is closed at once, so cat ends and the
// probe prints "input-closed". The serve child is different: after 300 ms it is still running and
// has not printed that line, because its input stays open until close_input is called.
TEST_F(SuperviseTest, OnlyTheServiceKeepsItsInput) {
    LineLog lines;
    auto probe = start(children, sh_spec("cat; echo input-closed"), lines.handler());
    ASSERT_TRUE(probe);
    EXPECT_TRUE(lines.wait_for_prefix("input-closed"));
    // An expected value holding 0 means the child exited with code 0 within the limit; TimedOut
    // would mean the limit ran out first.
    EXPECT_EQ(run(wait_exit_within(*probe, 5s)), (std::expected<std::optional<std::int32_t>, TimedOut>(0)));
    stop_child(children, probe->id);  // only matters when the input stayed open

    LineLog service_lines;
    auto service =
        start(children, sh_spec("echo started; cat; echo input-closed", ChildKind::serve), service_lines.handler());
    ASSERT_TRUE(service);
    ASSERT_TRUE(service_lines.wait_for_prefix("started"));
    EXPECT_FALSE(run(wait_exit_within(*service, 300ms)));
    EXPECT_FALSE(service_lines.wait_for_prefix("input-closed", 1ms));

    // Dropping the registry's end of the pipe is what lets the service see the end.
    children.close_input(service->id);
    EXPECT_TRUE(service_lines.wait_for_prefix("input-closed"));
    EXPECT_EQ(exit_of(*service), 0);
}

// The order is: inherited variables, then env.remove, then env.set, then extra_env. RESET is both
// removed and set, and it ends up "from-set". EXTRA gets "from-extra", so extra_env wins over set.
// ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty, so
// "dropped=unset" shows the variable was truly removed.
TEST_F(SuperviseTest, AppliesTheEnvironmentInOrder) {
    ::setenv("LUMEXA_TEST_DROPPED", "inherited", 1);
    ::setenv("LUMEXA_TEST_KEPT", "inherited", 1);
    ::setenv("LUMEXA_TEST_RESET", "inherited", 1);
    LineLog lines;
    auto spec = sh_spec(
        "echo dropped=${LUMEXA_TEST_DROPPED-unset} kept=$LUMEXA_TEST_KEPT reset=$LUMEXA_TEST_RESET "
        "set=$LUMEXA_TEST_SET extra=$LUMEXA_TEST_EXTRA");
    spec.env.remove = {"LUMEXA_TEST_DROPPED", "LUMEXA_TEST_RESET"};
    spec.env.set = {
        {"LUMEXA_TEST_RESET", "from-set"}, {"LUMEXA_TEST_SET", "from-set"}, {"LUMEXA_TEST_EXTRA", "from-set"}};
    spec.extra_env = {{"LUMEXA_TEST_EXTRA", "from-extra"}};
    // The variables are unset right after start, before the wait, so the child can only have seen
    // them through the environment it was given at start.
    auto child = start(children, std::move(spec), lines.handler());
    ::unsetenv("LUMEXA_TEST_DROPPED");
    ::unsetenv("LUMEXA_TEST_KEPT");
    ::unsetenv("LUMEXA_TEST_RESET");
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    EXPECT_EQ(lines.texts(OutputStream::stdout_stream),
              std::vector<std::string>{"dropped=unset kept=inherited reset=from-set set=from-set extra=from-extra"});
}

TEST_F(SuperviseTest, RunsInTheWorkingFolder) {
    testing::TempDir work;
    LineLog lines;
    auto spec = sh_spec("pwd");
    spec.cwd = work.path();
    auto child = start(children, std::move(spec), lines.handler());
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    // The folder is compared in canonical form, so a temporary folder reached through a symlink
    // still matches what pwd prints.
    EXPECT_EQ(lines.texts(OutputStream::stdout_stream),
              std::vector<std::string>{std::filesystem::canonical(work.path()).string()});
}

// exit_of answers the same code every time it is asked, and wait_exit_within on a child that has
// already exited returns that code even with a 1 ms limit.
TEST_F(SuperviseTest, WaitExitAnswersAgainAndAfterTheExit) {
    auto child = start(children, sh_spec("exit 7"));
    ASSERT_TRUE(child);
    EXPECT_EQ(exit_of(*child), 7);
    EXPECT_EQ(exit_of(*child), 7);
    EXPECT_EQ(run(wait_exit_within(*child, 1ms)), (std::expected<std::optional<std::int32_t>, TimedOut>(7)));
}

TEST_F(SuperviseTest, WaitExitWithinLeavesTheChildRunning) {
    auto child = start(children, sh_spec("exec sleep 30"));
    ASSERT_TRUE(child);
    // A timeout only reports TimedOut; the child stays running. After stop_child kills it, its
    // exit has no code.
    EXPECT_EQ(run(wait_exit_within(*child, 200ms)), std::unexpected(TimedOut{}));
    EXPECT_TRUE(child->status.borrow() == ChildStatus::running());
    stop_child(children, child->id);
    EXPECT_EQ(exit_of(*child), std::nullopt);
}

// With no child involved, the publisher is just the watch's sender. While the sender lives, the
// wait cannot end. Destroying the sender at the end of the inner block ends the wait with no code
// instead of leaving it hanging.
TEST_F(SuperviseTest, WaitExitWithoutPublisherGivesNoCode) {
    auto [sender, receiver] = rt::make_watch(ChildStatus::running());
    auto waiting = rt::spawn_future(wait_exit(receiver));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(sender); }
    EXPECT_EQ(waiting.get(), std::nullopt);
}

// Only the first stop of a running child kills its tree, so exactly one kill_tree is logged.
// Further stops, stops after the exit, and an unknown id such as 999 do nothing.
TEST_F(SuperviseTest, StopChildTwiceOrAfterTheExitDoesNothing) {
    auto child = start(children, sh_spec("exec sleep 30"));
    ASSERT_TRUE(child);
    stop_child(children, child->id);
    stop_child(children, child->id);
    EXPECT_EQ(exit_of(*child), std::nullopt);
    stop_child(children, child->id);
    stop_child(children, 999);
    EXPECT_EQ(testing::count_logs("lumexa::supervise", "child.kill_tree"), 1u);
}

TEST_F(SuperviseTest, JoiningReadersGivesUpWhenAnOrphanHoldsThePipes) {
    LineLog lines;
    // The orphan holds the pipes far longer than any join waits.
    auto child = start(children, testing::fixture_spec({"orphan-holder", "120"}), lines.handler());
    ASSERT_TRUE(child);
    auto grandchild_line = lines.wait_for_prefix("grandchild ");
    ASSERT_TRUE(grandchild_line);
    // substr(11) skips the 11 characters of "grandchild " (10 letters and a space) to reach the
    // pid.
    const pid_t grandchild = std::stoi(grandchild_line->substr(11));

    // The child itself exits with 0 while its grandchild keeps the pipes open for 120 seconds.
    EXPECT_EQ(exit_of(*child), 0);
    EXPECT_EQ(run(wait_exit_and_join_readers(std::move(*child))), 0);
    // The join came back although the orphan still holds the pipes: the readers were not
    // waited for to the end.
    EXPECT_FALSE(testing::process_ended(grandchild));

    ::kill(grandchild, SIGKILL);
}

// Forty pauses of 50 ms add up to at least 2 s of talking, well over the 800 ms limit. Each line
// resets the silence clock, so the outcome is the child's own exit, with code 4.
TEST_F(SuperviseTest, SilenceLimitSparesAChildThatKeepsTalking) {
    // It talks for well over the limit in all, with pauses far below it: a loaded machine
    // stretches the pauses (each tick forks a sleep), so they keep a wide margin.
    auto child = start(children, sh_spec("i=0; while [ $i -lt 40 ]; do echo tick; sleep 0.05; i=$((i+1)); done; exit 4",
                                         ChildKind::install));
    ASSERT_TRUE(child);
    // Its own exit after forty pauses: it outlasted the limit by far.
    EXPECT_EQ(run(wait_with_silence_limit(std::move(*child), 800ms)), WaitOutcome::exited(4));
    EXPECT_FALSE(testing::has_log("lumexa::supervise", "child.silent"));
}

TEST_F(SuperviseTest, SilenceLimitKillsAQuietChild) {
    auto child = start(children, sh_spec("echo hello; exec sleep 30", ChildKind::install));
    ASSERT_TRUE(child);
    // The pid is read before the child is moved into the wait.
    const auto pid = *child->pid;
    EXPECT_EQ(run(wait_with_silence_limit(std::move(*child), 300ms)), WaitOutcome::killed_for_silence());
    // The whole seconds in the log come out as 0 for a 300 ms limit.
    EXPECT_TRUE(
        testing::has_log("lumexa::supervise", fmt::format("child.silent kind=install pid=Some({}) secs=0", pid)));
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.kill_tree kind=install"));
}

TEST_F(SuperviseTest, SilenceLimitTellsAnExitWithoutCodeFromSilence) {
    // The shell kills itself with SIGKILL. The result is an exit with no code, which must not be
    // reported as killed_for_silence, and the 5 s limit never comes into play.
    auto child = start(children, sh_spec("echo bye; kill -KILL $$", ChildKind::setup));
    ASSERT_TRUE(child);
    EXPECT_EQ(run(wait_with_silence_limit(std::move(*child), 5000ms)), WaitOutcome::exited(std::nullopt));
    EXPECT_FALSE(testing::has_log("lumexa::supervise", "child.silent"));
}

TEST_F(SuperviseTest, HandlersChainAndSeeBothReadersConcurrently) {
    // Many lines on both streams through a two-handler chain: every line reaches the end of
    // the chain once, and each stream's lines keep their order.
    LineLog tail;
    // The counter is shared and atomic because both readers call the chain at the same time. The
    // copies of the lambda that the chain holds all count into the same value.
    auto counted = std::make_shared<std::atomic<int>>(0);
    LineHandler last = tail.handler();
    LineHandler first([counted, last](ChildKind kind, OutputStream stream, std::string_view line) {
        counted->fetch_add(1);
        last(kind, stream, line);
    });
    auto child =
        start(children, sh_spec("i=0; while [ $i -lt 500 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"), first);
    ASSERT_TRUE(child);
    run(wait_exit_and_join_readers(std::move(*child)));
    // 500 rounds with one line on each stream give 1000 calls, each line counted once.
    EXPECT_EQ(counted->load(), 1000);
    auto out = tail.texts(OutputStream::stdout_stream);
    auto err = tail.texts(OutputStream::stderr_stream);
    ASSERT_EQ(out.size(), 500u);
    ASSERT_EQ(err.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(out[i], fmt::format("o{}", i));
        EXPECT_EQ(err[i], fmt::format("e{}", i));
    }
}

// Launched from a terminal, the shell's children are not its jobs there: one that opens the
// terminal to ask (as git, ssh and sudo do) finds none and goes on at once, instead of being
// stopped as a background job until its limit.
TEST_F(SuperviseTest, AChildThatAsksOnTheTerminalIsNotStoppedThere) {
    // In the outer run, this same test is run again inside script, which gives it a
    // pseudo-terminal. The outer run only checks that the inner run passed.
    if (!testing::inside_inner_run()) {
        EXPECT_TRUE(
            testing::passed(testing::run_this_test_inside({"script", "-qfec", "{} --gtest_color=no", "/dev/null"})));
        return;
    }
    // This inner run has the pseudo-terminal as its controlling terminal.
    const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << "no controlling terminal in the inner run";
    ::close(terminal);
    for (ChildKind kind : {ChildKind::version, ChildKind::install, ChildKind::setup, ChildKind::serve}) {
        SCOPED_TRACE(kind_text(kind));
        LineLog lines;
        auto child =
            start(children, sh_spec("if read answer </dev/tty; then echo asked; else echo no-terminal; fi", kind),
                  lines.handler());
        ASSERT_TRUE(child);
        // A child that was stopped as a background job would never end on its own. On timeout it
        // is killed and its exit reaped before the failure is recorded, so it is not left behind.
        const auto ended = run(wait_exit_within(*child, 20s));
        if (!ended) {
            stop_child(children, child->id);
            (void)exit_of(*child);
            ADD_FAILURE() << "the child was stopped on the terminal";
            continue;
        }
        EXPECT_EQ(*ended, 0);
        // The read from /dev/tty failed in the child, so it went on at once and printed
        // "no-terminal".
        EXPECT_EQ(lines.texts(OutputStream::stdout_stream), std::vector<std::string>{"no-terminal"});
    }
}

}  // namespace
}  // namespace lumexa
