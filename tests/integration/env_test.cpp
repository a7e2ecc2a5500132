// The login-shell probe and the once-per-run login PATH, with stand-in login shells.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "record/state.hpp"
#include "children/env.hpp"
#include "fixtures/child_checks.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::run;

// Log target that nearly every has_log and count_logs check in this file filters on. The one
// exception is the cached-path line, which is checked under the start-up target instead.
constexpr std::string_view target = "lumexa::env";

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv or unsetenv runs, because the pointer that
    // getenv returns may not survive a change to the environment. A std::nullopt value unsets the
    // variable, so a test can see how the code behaves when the variable is absent.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the value seen at construction, or unsets the variable if it was absent then.
    // Nested guards on one name undo in reverse order, so the outermost value is the one left in
    // place.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Keeps the caller's pointer, not a copy. Every caller here passes a string literal, so the
    // pointer outlives the guard.
    const char* name_;
    std::optional<std::string> old_;
};

class LoginProbeTest : public testing::ChildTest {
protected:
    // A stand-in login shell: appends its arguments to a call log, then runs the body.
    fs::path fake_shell(const std::string& name, const std::string& body) {
        // A second call with the same name overwrites the script. The cases loops rely on this to
        // swap bodies.
        fs::path script = dir.path() / name;
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s|' \"$@\" >> '" << calls().string() << "'\necho >> '" << calls().string()
                              << "'\n"
                              << body << "\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    fs::path calls() const { return dir.path() / "calls"; }
    // Each run appends exactly one line, so the line count is the number of runs. A log that was
    // never created reads as 0.
    int probe_count() const {
        std::ifstream in(calls());
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    testing::TempDir dir;
};

TEST_F(LoginProbeTest, RunsTheLoginShellWithTheMarkerCommand) {
    // The stand-in runs the command it is given the way a shell would, with a known PATH.
    ScopedEnv shell(
        "SHELL", fake_shell("sh", "echo 'Welcome to the machine'; PATH=/opt/x/bin:/usr/bin /bin/sh -c \"$2\"; echo bye")
                     .string());
    EXPECT_EQ(run(capture_login_path()), std::optional<std::string>("/opt/x/bin:/usr/bin"));

    std::ifstream in(calls());
    std::string args;
    std::getline(in, args);
    // The logged argument line pins down the flags and the exact command: PATH is printed between
    // begin and end markers on a line of its own.
    EXPECT_EQ(args, "-ilc|printf '\\n__ORVANE_PATH_BEGIN__%s__ORVANE_PATH_END__\\n' \"$PATH\"|");
    // len=19 is the length of "/opt/x/bin:/usr/bin": 10 + 1 + 8.
    EXPECT_TRUE(testing::has_log(target, "login_path.done found=true len=19"));
}

// Each of these outputs must give no path and exactly one "login_path." log line, the done line.
// So none of them counts as a spawn failure or a time-out.
TEST_F(LoginProbeTest, UnusableOutputFindsNothing) {
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"no end marker", "printf 'hi\\n__ORVANE_PATH_BEGIN__/usr/bin\\n'"},
        {"only white space", "printf '__ORVANE_PATH_BEGIN__  \\t  __ORVANE_PATH_END__\\n'"},
        {"line feed inside", "printf '__ORVANE_PATH_BEGIN__/a\\n/b__ORVANE_PATH_END__\\n'"},
        {"nothing printed", "exit 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are cleared per case, so count_logs sees only this case's lines.
        testing::clear_logs();
        ScopedEnv shell("SHELL", fake_shell("sh", c.body).string());
        EXPECT_EQ(run(capture_login_path()), std::nullopt);
        EXPECT_TRUE(testing::has_log(target, "login_path.done found=false len=0"));
        EXPECT_EQ(testing::count_logs(target, "login_path."), 1u);
    }
}

// The background sleep holds the output pipe open after a begin marker with no end, so end-of-file
// never comes. Only the probe's own 3000 ms limit can end the wait, and that limit is logged
// together with the shell's path.
TEST_F(LoginProbeTest, AShellThatHangsIsKilledAfterThreeSeconds) {
    // It keeps its output open through a background child in its group.
    ScopedEnv shell("SHELL", fake_shell("sh", "sleep 30 & echo '__ORVANE_PATH_BEGIN__/late'; wait").string());
    EXPECT_EQ(run(capture_login_path()), std::nullopt);
    EXPECT_TRUE(testing::has_log(
        target, fmt::format("login_path.timeout shell={} after_ms=3000", (dir.path() / "sh").string())));
    EXPECT_TRUE(testing::has_log(target, "login_path.done found=false len=0"));
}

// Started from a terminal, a real interactive login shell opens that terminal; it must
// not be stopped there as a background group. The test program runs itself under a
// pseudo-terminal (through script), once per shell, and the inner run does the probe.
TEST_F(LoginProbeTest, FromATerminalARealLoginShellAnswersInTime) {
    // Inner run: the outer run sets this variable, so its presence means the probe itself should
    // run here.
    if (std::getenv("LUMEXA_PROBE_ON_TERMINAL") != nullptr) {
        ASSERT_TRUE(::isatty(0)) << "not on a terminal";
        // A shell stopped as a background group answers only when the time-out kills it.
        const auto found = run(capture_login_path());
        EXPECT_TRUE(found.has_value());
        EXPECT_FALSE(testing::has_log(target, "login_path.timeout"));
        EXPECT_TRUE(testing::has_log(target, "login_path.done found=true"));
        return;
    }
    // Outer run: re-runs this same binary, filtered down to this one test, through script so that
    // it gets a pseudo-terminal.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // An empty home: the machine's own profile files stay out of the measure.
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    // A shell missing from the machine is skipped rather than failed.
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (!fs::exists(shell)) continue;
        SCOPED_TRACE(shell);
        // The inner run gets the marker variable, the chosen SHELL and the empty HOME. Colour is
        // turned off so the summary line can be matched as plain text.
        const std::string command =
            fmt::format("env LUMEXA_PROBE_ON_TERMINAL=1 SHELL={} HOME={} {} --gtest_color=no --gtest_filter={}", shell,
                        home.string(), self.string(), filter);
        // The options are -q quiet, -f flush output, -e return the child's exit code and -c run
        // the command. The typescript file is /dev/null, so only the captured output matters.
        proc::SpawnOptions options{
            .program = "/usr/bin/script",
            .args = {"-qfec", command, "/dev/null"},
            .env = std::nullopt,
            .cwd = std::nullopt,
        };
        auto output = run(proc::capture_output(options));
        ASSERT_TRUE(output.has_value()) << output.error().message();
        // Success is judged from gtest's summary line in the captured output, and the whole output
        // is printed if the line is missing.
        EXPECT_NE(output->find("[  PASSED  ] 1 test"), std::string::npos) << *output;
    }
}

// Three shells that cannot start: an empty SHELL, an unset SHELL that falls back to /bin/zsh, and
// a path to a file that does not exist. Each must log spawn_failed and never a done line.
TEST_F(LoginProbeTest, AShellThatCannotStartIsReportedWithoutADoneLine) {
    struct Case {
        std::optional<std::string> shell;
        std::string logged;
    };
    const Case cases[] = {
        {std::string(""), "login_path.spawn_failed shell= error="},
        {std::nullopt, "login_path.spawn_failed shell=/bin/zsh error="},  // the default, absent here
        {(dir.path() / "missing").string(), "login_path.spawn_failed shell=" + (dir.path() / "missing").string()},
    };
    // If /bin/zsh exists, the unset case would start a real shell instead of failing, so the whole
    // test is skipped.
    if (fs::exists("/bin/zsh")) GTEST_SKIP() << "the default login shell exists here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        testing::clear_logs();
        ScopedEnv shell("SHELL", c.shell);
        EXPECT_EQ(run(capture_login_path()), std::nullopt);
        EXPECT_TRUE(testing::has_log(target, c.logged));
        EXPECT_FALSE(testing::has_log(target, "login_path.done"));
    }
}

class ResolveLoginPathTest : public LoginProbeTest {
protected:
    // Each test gets a fresh state file, under a subdirectory not yet created, and a fresh
    // once-per-run cell.
    StateFile state{dir.path() / "support" / "shell.json"};
    LoginPathCell cell;
};

// The second call has a different SHELL but still gets /found/bin, and the call log holds one
// line. So the cell answered without starting a shell.
TEST_F(ResolveLoginPathTest, AFoundPathIsRememberedAndReusedWithoutProbingAgain) {
    ScopedEnv shell("SHELL", fake_shell("sh", "printf '__ORVANE_PATH_BEGIN__/found/bin__ORVANE_PATH_END__'").string());
    EXPECT_EQ(run(resolve_login_path(state, cell)), std::optional<std::string>("/found/bin"));
    EXPECT_EQ(read_remembered(state).login_path, std::optional<std::string>("/found/bin"));

    ScopedEnv other("SHELL", fake_shell("other", "printf '__ORVANE_PATH_BEGIN__/other__ORVANE_PATH_END__'").string());
    EXPECT_EQ(run(resolve_login_path(state, cell)), std::optional<std::string>("/found/bin"));
    EXPECT_EQ(probe_count(), 1);
}

// A remembered path is used when the probe finds nothing. len=24 is "/remembered/bin:/usr/bin": 15
// + 1 + 8.
TEST_F(ResolveLoginPathTest, NothingFoundFallsBackToTheRememberedPath) {
    update_remembered(state, [](Remembered& r) { r.login_path = "/remembered/bin:/usr/bin"; });
    ScopedEnv shell("SHELL", fake_shell("sh", "exit 0").string());
    EXPECT_EQ(run(resolve_login_path(state, cell)), std::optional<std::string>("/remembered/bin:/usr/bin"));
    EXPECT_TRUE(testing::has_log("lumexa::startup", "login_path.cached len=24"));
    EXPECT_EQ(read_remembered(state).login_path, std::optional<std::string>("/remembered/bin:/usr/bin"));
}

// The fallback order is: probed path, remembered path, the process's own PATH, then nothing.
TEST_F(ResolveLoginPathTest, ThenToTheShellsOwnPathThenToNone) {
    ScopedEnv shell("SHELL", fake_shell("sh", "exit 0").string());
    {
        ScopedEnv path("PATH", std::string("/own/bin:/usr/bin"));
        EXPECT_EQ(run(resolve_login_path(state, cell)), std::optional<std::string>("/own/bin:/usr/bin"));
    }
    EXPECT_FALSE(read_remembered(state).login_path);  // only a found PATH is remembered

    // A new cell is needed because `cell` already holds the first result and would not probe
    // again. With PATH unset and nothing remembered, the answer is none.
    LoginPathCell fresh;
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(run(resolve_login_path(state, fresh)), std::nullopt);
    // A later start-up of the same run keeps the absent value and probes no more.
    EXPECT_EQ(run(resolve_login_path(state, fresh)), std::nullopt);
    // Two runs: one for `cell` and one for the first call on `fresh`. The second call on `fresh`
    // is answered from the cell.
    EXPECT_EQ(probe_count(), 2);
}

// Both calls start on the same cell before either finishes. The 0.3 s sleep keeps the first probe
// in flight while the second arrives, and one logged run shows the second waited for the first.
TEST_F(ResolveLoginPathTest, ConcurrentCallersSeeOneProbe) {
    ScopedEnv shell("SHELL",
                    fake_shell("sh", "sleep 0.3; printf '__ORVANE_PATH_BEGIN__/slow/bin__ORVANE_PATH_END__'").string());
    auto first = rt::spawn_future(resolve_login_path(state, cell));
    auto second = rt::spawn_future(resolve_login_path(state, cell));
    EXPECT_EQ(first.get(), std::optional<std::string>("/slow/bin"));
    EXPECT_EQ(second.get(), std::optional<std::string>("/slow/bin"));
    EXPECT_EQ(probe_count(), 1);
}

}  // namespace
}  // namespace lumexa
