/*
 * Tests the splash state slot and the JSON messages it sends to a page. splash_message_json must
 * render each message kind to exact bytes. A SplashSlot keeps the status, rows and problem whether
 * or not a page channel is attached. Attaching sends the whole state as one snapshot, and each
 * later change sends a single message of its own kind. A failed send drops the channel until the
 * next attach, and attaching again lets go of the earlier page.
 */
#include <gtest/gtest.h>

#include "record/splash.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using testing::RecordingChannel;

// Each case pins the exact bytes: key order, null for an absent problem, non-ASCII text copied as
// is, and, in the status case, only the quote, backslash and newline escaped while '<' passes
// through.
TEST(SplashMessageJson, EveryKindByteForByte) {
    const struct {
        const char* name;
        SplashMessage message;
        std::string json;
    } cases[] = {
        {"empty snapshot", SplashSnapshot{0, "", {}, std::nullopt},
         R"({"kind":"snapshot","startedAt":0,"status":"","rows":[],"problem":null})"},
        {"full snapshot",
         SplashSnapshot{
             1734000000123, "查新版本", {{"✓", "git", "2.43"}, {"…", "uv", ""}}, Problem{"坏了", true, false}},
         R"({"kind":"snapshot","startedAt":1734000000123,"status":"查新版本","rows":[{"mark":"✓","label":"git","note":"2.43"},{"mark":"…","label":"uv","note":""}],"problem":{"text":"坏了","retry":true,"webview2":false}})"},
        {"status with escapes", SplashStatus{"say \"hi\"\\\n<b>"}, R"({"kind":"status","text":"say \"hi\"\\\n<b>"})"},
        {"row", SplashRowMessage{{"↓", "桌面 App", "已下 1 MB"}},
         R"({"kind":"row","row":{"mark":"↓","label":"桌面 App","note":"已下 1 MB"}})"},
        {"problem", SplashProblem{Problem{"x", false, true}},
         R"({"kind":"problem","problem":{"text":"x","retry":false,"webview2":true}})"},
    };
    // SCOPED_TRACE tags any failure with the case name, so one loop can check every kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splash_message_json(c.message), c.json);
    }
}

// Each test gets a fresh slot with no channel, and a recording channel the fixture itself holds,
// so use_count can show whether the slot still keeps it.
class Splash : public ::testing::Test {
protected:
    SplashSlot splash;
    std::shared_ptr<RecordingChannel> page = std::make_shared<RecordingChannel>();
};

TEST_F(Splash, AttachSendsTheWholeStateAtOnce) {
    splash_set_status(splash, "正在启动");  // no page yet: kept, not sent
    splash_attach(splash, page);
    // One message only: the status set before attach is folded into the snapshot rather than
    // replayed. startedAt stays 0 because the slot was never reset.
    ASSERT_EQ(page->sent().size(), 1u);
    EXPECT_EQ(page->sent()[0], R"({"kind":"snapshot","startedAt":0,"status":"正在启动","rows":[],"problem":null})");
}

// Rows match by label, case-sensitively. Replacing "git" keeps it at index 0, and "Git" is
// appended as a third row. Every upsert sends, even a replacement: sent()[0] is the snapshot, 1
// and 2 the first two rows, and 3 the replaced git.
TEST_F(Splash, RowsAreReplacedInPlaceByExactLabel) {
    splash_attach(splash, page);
    splash_upsert_row(splash, {"…", "git", ""});
    splash_upsert_row(splash, {"…", "uv", ""});
    splash_upsert_row(splash, {"✓", "git", "2.43"});
    splash_upsert_row(splash, {"!", "Git", "case differs"});
    auto rows = splash.copy().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (SplashRow{"✓", "git", "2.43"}));
    EXPECT_EQ(rows[1].label, "uv");
    EXPECT_EQ(rows[2].label, "Git");
    EXPECT_EQ(page->sent()[3], R"({"kind":"row","row":{"mark":"✓","label":"git","note":"2.43"}})");
}

// Reset stamps started_at with the current millisecond time, clears rows and problem, sets the
// status and resends a whole snapshot. Taking `before` first lets the test bound started_at
// without knowing the clock.
TEST_F(Splash, ResetStartsANewPhase) {
    splash_upsert_row(splash, {"✓", "git", ""});
    splash_set_problem(splash, problem_retry("服务停了：点重试"));
    splash_attach(splash, page);
    auto before = unix_now_millis();
    splash_reset(splash, "正在打开");
    auto state = splash.copy();
    EXPECT_GE(state.started_at, before);
    EXPECT_TRUE(state.rows.empty());
    EXPECT_FALSE(state.problem);
    EXPECT_EQ(page->sent().back(),
              fmt::format(R"({{"kind":"snapshot","startedAt":{},"status":"正在打开","rows":[],"problem":null}})",
                          state.started_at));
}

// Every set_problem logs under lumexa::splash, even when a problem is already shown. The slot
// keeps only the latest, and problem_retry gives retry=true with webview2=false.
TEST_F(Splash, ProblemsAreLoggedEachTimeAndTheLastStays) {
    testing::clear_logs();
    splash_set_problem(splash, Problem{"一", false, false});
    splash_set_problem(splash, problem_retry("二"));
    EXPECT_TRUE(testing::has_log("lumexa::splash", "splash.problem text=一 retry=false"));
    EXPECT_TRUE(testing::has_log("lumexa::splash", "splash.problem text=二 retry=true"));
    EXPECT_EQ(splash.copy().problem, (Problem{"二", true, false}));
}

// splash_can_retry follows the retry flag of the current problem: false with none, false for a
// problem without retry, and false again after reset clears it.
TEST_F(Splash, CanRetryOnlyWhileARetryableProblemIsShown) {
    EXPECT_FALSE(splash_can_retry(splash));
    splash_set_problem(splash, Problem{"先把 LUMEXA 拖进『应用程序』再打开", false, false});
    EXPECT_FALSE(splash_can_retry(splash));
    splash_set_problem(splash, problem_retry("x"));
    EXPECT_TRUE(splash_can_retry(splash));
    splash_reset(splash, "正在打开");
    EXPECT_FALSE(splash_can_retry(splash));
}

// Once a send fails the slot forgets the channel, so later changes never reach that page, even
// after it works again. A fresh attach gets one snapshot carrying the latest status "b".
TEST_F(Splash, AFailedSendDropsTheChannelUntilTheNextAttach) {
    splash_attach(splash, page);
    page->fail = true;
    splash_set_status(splash, "a");
    EXPECT_FALSE(splash.copy().channel);
    page->fail = false;
    splash_set_status(splash, "b");
    splash_upsert_row(splash, {"✓", "x", ""});
    EXPECT_EQ(page->sent().size(), 1u);  // only the first snapshot got through
    auto second = std::make_shared<RecordingChannel>();
    splash_attach(splash, second);
    EXPECT_EQ(second->sent().size(), 1u);
    EXPECT_NE(second->sent()[0].find(R"("status":"b")"), std::string::npos);
}

// A use_count of 1 shows the slot released its shared_ptr to the first page. That page saw only
// its snapshot, while the second saw its snapshot plus the status.
TEST_F(Splash, AttachingAgainReleasesTheFirstPage) {
    splash_attach(splash, page);
    auto second = std::make_shared<RecordingChannel>();
    splash_attach(splash, second);
    splash_set_status(splash, "x");
    EXPECT_EQ(page->sent().size(), 1u);
    EXPECT_EQ(second->sent().size(), 2u);
    EXPECT_EQ(page.use_count(), 1);  // the shell no longer holds it
}

}  // namespace
}  // namespace lumexa
