// The install script's pieces that need no process: the outcome's debug form, the reason
// of a failed script, the command line and the line handler's notes.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/install.hpp"

namespace lumexa {
namespace {

// Short names for the two streams, used in the case tables below.
constexpr auto out = OutputStream::stdout_stream;
constexpr auto err = OutputStream::stderr_stream;

TEST(InstallOutcomeTest, DebugFormQuotesAndEscapesTheReason) {
    EXPECT_EQ(debug_outcome(InstallOutcome::done()), "Done");
    EXPECT_EQ(debug_outcome(InstallOutcome::busy()), "Busy");
    EXPECT_EQ(debug_outcome(InstallOutcome::failed("Git 下载失败")), "Failed(\"Git 下载失败\")");
    EXPECT_EQ(debug_outcome(InstallOutcome::failed("")), "Failed(\"\")");
    EXPECT_EQ(debug_outcome(InstallOutcome::failed("say \"hi\"\\ now\n\tthen\r")),
              "Failed(\"say \\\"hi\\\"\\\\ now\\n\\tthen\\r\")");
    // Separate literals keep each hex escape from swallowing the letter after it. The explicit
    // length 7 counts a, 0x01, b, 0x7f, c and the two bytes of the last character.
    EXPECT_EQ(debug_outcome(InstallOutcome::failed(std::string("a\x01"
                                                               "b\x7f"
                                                               "c\xc2\x85",
                                                               7))),
              "Failed(\"a\\u{1}b\\u{7f}c\\u{85}\")");
}

// A known exit code, negative ones too, is printed after one fixed prefix. No code selects a
// second fixed text. A last line, when given, follows after a full-width colon.
TEST(InstallFailureTextTest, NamesTheCodeOrTheStopAndTheLastLine) {
    EXPECT_EQ(install_failure_text(2, std::string("error: disk full")), "安装脚本退出码 2：error: disk full");
    EXPECT_EQ(install_failure_text(2, std::nullopt), "安装脚本退出码 2");
    EXPECT_EQ(install_failure_text(-1, std::nullopt), "安装脚本退出码 -1");
    EXPECT_EQ(install_failure_text(std::nullopt, std::nullopt), "安装脚本被停了");
    EXPECT_EQ(install_failure_text(std::nullopt, std::string("Killed")), "安装脚本被停了：Killed");
}

// With sh -c, the argument after the command string becomes $0. The shell sources the file through
// the given descriptor path, yet the script sees its own path, spaces included, as one argument.
TEST(ShCommandTest, RunsTheCheckedFileWithTheSystemShellUnderTheScriptsName) {
    const std::filesystem::path script = "/tmp/work folder/install-1.10.0-rc.1.sh";
    CommandSpec spec = sh_command(script, "/proc/42/fd/7");
    EXPECT_EQ(spec.program, "/bin/sh");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-c", ". /proc/42/fd/7", script.native()}));
    EXPECT_TRUE(spec.extra_env.empty());
}

// One line as the inner handler received it; the defaulted == lets whole vectors be compared.
struct Seen {
    ChildKind kind;
    OutputStream stream;
    std::string line;
    bool operator==(const Seen&) const = default;
};

// The wrapped handler shares state with the test, and the recording lambda holds its own copy of
// passed, so the vector outlives any copy of the handler.
class InstallLineHandlerTest : public ::testing::Test {
protected:
    // Every fed line claims to come from the install child.
    void feed(OutputStream stream, std::string_view line) { handler(ChildKind::install, stream, line); }

    std::shared_ptr<InstallLineState> state = std::make_shared<InstallLineState>();
    std::shared_ptr<std::vector<Seen>> passed = std::make_shared<std::vector<Seen>>();
    LineHandler handler = install_line_handler(
        state, LineHandler([seen = passed](ChildKind kind, OutputStream stream, std::string_view line) {
            seen->push_back({kind, stream, std::string(line)});
        }));
};

// On either stream, a row starting with two spaces and "✗ " sets the failure reason: name and
// detail joined by one space, "Git " with a trailing space when there is no detail, and the later
// row wins. Other standard-error lines are trimmed, including Unicode spaces, and cut to 200
// characters to become the last error line; blank ones change nothing. Ordinary standard-output
// lines set neither.
TEST_F(InstallLineHandlerTest, KeepsTheLastFailureRowAndTheLastErrorLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<OutputStream, std::string>> lines;
        std::optional<std::string> failure;
        std::optional<std::string> error_line;
    };
    const std::string long_line = std::string(150, 'a') + std::string(150, 'b');
    // Three bytes a character: a cut by bytes would land at 200 bytes, not characters.
    std::string wide;
    // 250 three-byte characters are 750 bytes; the expected cut keeps 200 characters, i.e. 600
    // bytes.
    for (int i = 0; i < 250; ++i) wide += "错";
    std::string wide_200;
    for (int i = 0; i < 200; ++i) wide_200 += "错";
    const std::vector<Case> cases = {
        {"a failure row on standard output", {{out, "  ✗ Git  下载失败"}}, "Git 下载失败", std::nullopt},
        {"the later of two failure rows",
         {{out, "  ✗ Git  下载失败"}, {out, "  ✗ Codex  超时"}},
         "Codex 超时",
         std::nullopt},
        {"a failure row without a detail", {{out, "  ✗ Git"}}, "Git ", std::nullopt},
        {"other rows are no failure",
         {{out, "  ✓ Git  2.43.0"}, {out, "  ! uv  慢"}, {out, "  ↓ wheel"}},
         std::nullopt,
         std::nullopt},
        {"ordinary output is no error line", {{out, "error: on standard output"}}, std::nullopt, std::nullopt},
        {"an error line, trimmed", {{err, " \t error: disk full \u3000"}}, std::nullopt, "error: disk full"},
        {"the last error line wins", {{err, "first"}, {err, "second"}}, std::nullopt, "second"},
        {"300 characters keep their first 200, and blank lines replace nothing",
         {{err, long_line}, {err, "     "}, {err, ""}, {err, "\u3000\u00a0"}},
         std::nullopt,
         long_line.substr(0, 200)},
        {"the cut counts characters, not bytes", {{err, wide}}, std::nullopt, wide_200},
        {"a failure row on standard error leaves the error line as it was",
         {{err, "error: first"}, {err, "  ✗ Git  坏了"}},
         "Git 坏了",
         "error: first"},
        {"a line that only looks like a row is an error line", {{err, " ✗ Git  坏了"}}, std::nullopt, "✗ Git  坏了"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh state and a fresh handler per case, since feed calls the member handler and the
        // fixture's one is bound to the first state.
        state = std::make_shared<InstallLineState>();
        passed->clear();
        handler = install_line_handler(
            state, LineHandler([seen = passed](ChildKind kind, OutputStream stream, std::string_view line) {
                seen->push_back({kind, stream, std::string(line)});
            }));
        std::vector<Seen> expected;
        for (const auto& [stream, line] : c.lines) {
            feed(stream, line);
            expected.push_back({ChildKind::install, stream, line});
        }
        // Every line goes on unchanged, whatever it was taken for.
        EXPECT_EQ(*passed, expected);
        // Each take returns the stored value and clears it, which the two checks after it confirm.
        EXPECT_EQ(state->take_failure_reason(), c.failure);
        EXPECT_EQ(state->take_last_error_line(), c.error_line);
        // Taking empties them.
        EXPECT_EQ(state->take_failure_reason(), std::nullopt);
        EXPECT_EQ(state->take_last_error_line(), std::nullopt);
    }
}

// One thread per stream, 2000 lines each, through one shared state. An empty inner LineHandler
// leaves only the state's updates under test, and each field must end holding its thread's last
// line.
TEST_F(InstallLineHandlerTest, BothReadersMayWriteAtOnce) {
    auto quiet = install_line_handler(state, LineHandler());
    std::thread a([&] {
        for (int i = 0; i < 2000; ++i) quiet(ChildKind::install, out, "  ✗ Git  下载失败");
    });
    std::thread b([&] {
        for (int i = 0; i < 2000; ++i) quiet(ChildKind::install, err, "error: disk full");
    });
    a.join();
    b.join();
    EXPECT_EQ(state->take_failure_reason(), "Git 下载失败");
    EXPECT_EQ(state->take_last_error_line(), "error: disk full");
}

}  // namespace
}  // namespace lumexa
