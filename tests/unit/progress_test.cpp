// Progress lines: the parser, the splash rows they become, and the handler at the end of
// the chains of the platform's commands.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "children/serve.hpp"
#include "fixtures/child_checks.hpp"
#include "lifecycle/progress.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using testing::ShellTest;

// The table fixes the grammar of a progress line. It starts with exactly two spaces, then one of
// the marks ✓ … ✗ ! ↓, then one space and the name. The name ends at the first gap of two spaces;
// if there is no such gap, it ends at the first single space, as "checking python" shows. The
// rest, trimmed at both ends, is the detail. Tabs and no-break spaces never split the line. Every
// other shape gives no row at all rather than an error.
TEST(ParseProgressLine, Table) {
    struct Case {
        const char* name;
        std::string line;
        // std::nullopt means the parser does not treat the line as a progress line.
        std::optional<SplashRow> row;
    };
    const std::vector<Case> cases = {
        {"name and version", "  ✓ Git  2.39.1", SplashRow{"✓", "Git", "2.39.1"}},
        {"two-word name", "  ✓ Command Line Tools  15.1", SplashRow{"✓", "Command Line Tools", "15.1"}},
        {"one space splits", "  … checking python", SplashRow{"…", "checking", "python"}},
        {"name alone", "  ✗ network", SplashRow{"✗", "network", ""}},
        {"warning mark", "  ! node  too old", SplashRow{"!", "node", "too old"}},
        {"download mark", "  ↓ wheel  12 MB", SplashRow{"↓", "wheel", "12 MB"}},
        {"inner double spaces of the detail stay", "  ✓ a  b  c  ", SplashRow{"✓", "a", "b  c"}},
        {"detail trimmed at both ends", "  ✓ git     2.43.0\t", SplashRow{"✓", "git", "2.43.0"}},
        {"trailing tabs and spaces after the name", "  ✓ git \t \t", SplashRow{"✓", "git", ""}},
        {"trailing Unicode spaces", "  ✓ git\u3000\u00a0", SplashRow{"✓", "git", ""}},
        {"only spaces separate", "  ✓ git\t2.43", SplashRow{"✓", "git\t2.43", ""}},
        {"no-break space is not a separator", "  ✓ git\u00a02.43", SplashRow{"✓", "git\u00a02.43", ""}},
        {"anything after the two spaces", "  ✓ x   ", SplashRow{"✓", "x", ""}},

        {"two spaces after the mark", "  ✓  Git  2.39.1", std::nullopt},
        {"mark and nothing", "  ✓", std::nullopt},
        {"mark and spaces", "  ✓    ", std::nullopt},
        {"mark and a tab", "  ✓\tgit", std::nullopt},
        {"one space before the mark", " ✓ git", std::nullopt},
        {"three spaces before the mark", "   ✓ git", std::nullopt},
        {"a tab as the indent", "\t✓ git", std::nullopt},
        {"unknown mark star", "  * git", std::nullopt},
        {"unknown mark x", "  x git", std::nullopt},
        {"similar check mark", "  ✔ git", std::nullopt},
        {"no indent", "✓ git", std::nullopt},
        {"ordinary text", "Preparing the platform", std::nullopt},
        {"too short", " ", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // All cases share one EXPECT, so SCOPED_TRACE adds the case name to any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_progress_line(c.line), c.row);
    }
}

// Each part is 1 << 20 = 1,048,576 characters, so the line is over two million bytes. The parser
// must give both parts back whole, with nothing cut.
TEST(ParseProgressLine, HasNoLengthLimit) {
    const std::string name(1 << 20, 'n');
    const std::string detail(1 << 20, 'd');
    EXPECT_EQ(parse_progress_line("  ✓ " + name + "  " + detail), (SplashRow{"✓", name, detail}));
}

using ShowProgressLine = ShellTest;

// The lambda returns the rows by value, so each call gives a copy of the rows at that moment.
std::vector<SplashRow> rows_of(Shell& shell) {
    return shell.splash.with([](const SplashState& s) { return s.rows; });
}

// Trace: git is added with "…". The plain text line is dropped. python is appended second. The new
// git line replaces the first row where it stands, so git stays ahead of python. The three-space
// line is rejected, so python keeps "3.12".
TEST_F(ShowProgressLine, RowsChangeInPlaceByName) {
    show_progress_line(shell(), "  … git  checking");
    show_progress_line(shell(), "Preparing the platform");
    show_progress_line(shell(), "  ↓ python  3.12");
    show_progress_line(shell(), "  ✓ git  2.43.0");
    show_progress_line(shell(), "   ✓ python  wrong indent");
    EXPECT_EQ(rows_of(shell()), (std::vector<SplashRow>{{"✓", "git", "2.43.0"}, {"↓", "python", "3.12"}}));
}

// The handler reads the same way whatever the child's kind or output stream. The serve line
// "listening" is dropped only because it does not parse, and "! node" gives a row with an empty
// note.
TEST_F(ShowProgressLine, TheHandlerTakesEveryKindAndStream) {
    LineHandler handler = progress_line_handler(app);
    handler(ChildKind::install, OutputStream::stderr_stream, "  ✗ download  checksum mismatch");
    handler(ChildKind::setup, OutputStream::stdout_stream, "  ✓ git  2.43.0");
    handler(ChildKind::version, OutputStream::stderr_stream, "  ! node");
    handler(ChildKind::serve, OutputStream::stdout_stream, "listening");
    EXPECT_EQ(
        rows_of(shell()),
        (std::vector<SplashRow>{{"✗", "download", "checksum mismatch"}, {"✓", "git", "2.43.0"}, {"!", "node", ""}}));
}

// The one-shot carries the service address, and ReadySlot holds its sending end. Progress lines
// sent before and after the "ok" line still reach the splash, on either stream. The second
// "service" line replaces the first one in place.
TEST_F(ShowProgressLine, BehindTheReadyLineHandler) {
    auto [sender, receiver] = rt::make_oneshot<boost::urls::url>();
    auto slot = std::make_shared<ReadySlot>(std::move(sender));
    LineHandler chain = ready_line_handler(slot, progress_line_handler(app));
    chain(ChildKind::serve, OutputStream::stdout_stream, "  … service  starting");
    chain(ChildKind::serve, OutputStream::stdout_stream, "ok http://127.0.0.1:8765");
    chain(ChildKind::serve, OutputStream::stderr_stream, "  ✓ service  ready");
    EXPECT_EQ(rows_of(shell()), (std::vector<SplashRow>{{"✓", "service", "ready"}}));
    auto url = receiver.try_take();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->buffer(), "http://127.0.0.1:8765/");
}

// The stand-in tool's "setup" through the supervisor, its lines on both streams.
class SetupProgress : public ShellTest {
protected:
    // PR_SET_CHILD_SUBREAPER makes orphaned descendants of the spawned child re-parent to this
    // test process. That keeps them where the teardown check can find them.
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ShellTest::SetUp();
    }
    // Fails the test if the child left any process behind.
    void TearDown() override { EXPECT_TRUE(testing::nothing_left_behind()); }
};

// Runs the test tool's "setup" command with input and serving turned off, as a setup-kind child in
// the test's root folder.
TEST_F(SetupProgress, RowsFromARealChild) {
    CommandSpec spec{.program = LUMEXA_ORVANE_FAKE,
                     .args = {"setup", "--no-serve", "--no-input"},
                     .env = {},
                     .extra_env = {},
                     .cwd = root.path(),
                     .kind = ChildKind::setup};
    auto child = testing::start(children_of(app), spec, progress_line_handler(app));
    ASSERT_TRUE(child);
    // The exit code is 0 only once the child has ended and both stream readers have been joined,
    // so every row has arrived before the rows are read.
    EXPECT_EQ(testing::run(wait_exit_and_join_readers(std::move(*child))), 0);
    // The two streams are read apart, so only the order within each one is fixed.
    auto rows = rows_of(shell());
    std::sort(rows.begin(), rows.end(), [](const SplashRow& a, const SplashRow& b) { return a.label < b.label; });
    // There are four labels in all. "python runtime" is written on both streams but ends as one
    // row, because rows are kept by name.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (SplashRow{"✓", "git", "2.43.0"}));
    EXPECT_EQ(rows[1], (SplashRow{"!", "node", "18.19.0 is old; 20 is better"}));
    // The mark is not checked here, since it comes from whichever stream's line is applied last.
    EXPECT_EQ(rows[2].label, "python runtime");  // from standard error and standard output
    EXPECT_EQ(rows[2].note, "3.12.4");
    EXPECT_EQ(rows[3], (SplashRow{"✓", "workspace", ""}));
}

}  // namespace
}  // namespace lumexa
