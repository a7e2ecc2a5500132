/*
 * Tests the page command entry point and the menu model. Each test builds a PageInvoke with call()
 * and passes it, with the fixture's app, to invoke_page_command. An answer without a value means
 * the call was refused. The tests then inspect the captured log, the calls recorded by the desktop
 * fake and the messages on the RecordingChannel. The invocation's channel resolver hands out that
 * recording page only for id 7, so only that id can attach a channel.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "entry/commands.hpp"
#include "entry/menu.hpp"
#include "record/splash.hpp"
#include "support/shell_fixture.hpp"
#include "entry/run.hpp"

namespace lumexa {
namespace {

class Commands : public testing::ShellTest {
protected:
    // Defaults to the one origin and window the admission test expects to be let in: the lumexa
    // scheme, host localhost, window "main". Tests override only the parts they vary.
    PageInvoke call(std::string command, std::string args = "{}", std::string url = "lumexa://localhost/index.html",
                    std::string label = "main") {
        PageInvoke c{std::move(command), std::move(args), std::move(url), std::move(label), nullptr};
        // Every id other than 7 resolves to nullptr. The malformed-attach cases rely on this when
        // they pass 8 and -7, which must be refused even though they are well-formed numbers.
        c.channel = [this](std::uint64_t id) -> std::shared_ptr<PageChannel> { return id == 7 ? page : nullptr; };
        return c;
    }
    // Records every message the shell sends, so a test can assert on the exact JSON text and on
    // how many messages were sent.
    std::shared_ptr<testing::RecordingChannel> page = std::make_shared<testing::RecordingChannel>();
};

// Crosses each origin and window pair with three commands, so admission is shown to depend on the
// caller and not on which command is asked for.
TEST_F(Commands, OnlyTheShellsOwnPageInMainMayCall) {
    const struct {
        const char* name;
        std::string url, label;
        bool admitted;
    } cases[] = {
        {"own page in main", "lumexa://localhost/index.html", "main", true},
        {"own page, another path", "lumexa://localhost/other.html", "main", true},
        {"service page", "http://127.0.0.1:8123/", "main", false},
        {"localhost over http", "http://localhost/index.html", "main", false},
        {"own page in another window", "lumexa://localhost/index.html", "other", false},
        {"another host under the scheme", "lumexa://evil/index.html", "main", false},
        {"no address", "", "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command : {"retry", "open_log", "open_webview2_download"}) {
            // The log is cleared and the desktop call count is taken before each call, so a
            // refused call can be shown to leave both untouched.
            testing::clear_logs();
            auto calls_before = desktop.calls().size();
            auto answer = invoke_page_command(app, call(command, "{}", c.url, c.label));
            // A value, of any kind, means the call was admitted. The refused cases must also
            // produce no log lines and no desktop calls at all.
            EXPECT_EQ(answer.has_value(), c.admitted) << command;
            if (!c.admitted) {
                EXPECT_TRUE(testing::logged().empty()) << "a refused call must run no shell code";
                EXPECT_EQ(desktop.calls().size(), calls_before);
            }
        }
    }
}

TEST_F(Commands, UnknownAndFrameworkCommandsAreRefused) {
    // Names must match exactly: a different case, a trailing space, the empty name and
    // framework-style prefixed names are all refused.
    for (const char* name : {"plugin:window|close", "updater", "ATTACH", "attach ", "", "shell_exec"}) {
        SCOPED_TRACE(name);
        auto answer = invoke_page_command(app, call(name));
        EXPECT_FALSE(answer.has_value());
    }
}

TEST_F(Commands, AttachHandsOverTheChannelAndSendsASnapshot) {
    // The quotes, markup and newline check the snapshot's JSON escaping. Quotes become \" and the
    // newline becomes \n, while the angle brackets pass through as they are.
    splash_set_status(shell().splash, "a \"quoted\" <b>text</b>\n");
    auto answer = invoke_page_command(app, call("attach", R"({"onEvent":{"__lumexa_channel__":7}})"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "null");
    EXPECT_TRUE(testing::has_log("lumexa::commands", "splash.attach"));
    // Attaching sends exactly one message, the snapshot, and the answer is the JSON text null.
    ASSERT_EQ(page->sent().size(), 1u);
    // The doubled braces are fmt escapes for literal braces. startedAt is read back from the
    // splash state, because its value is not fixed by the test.
    EXPECT_EQ(
        page->sent()[0],
        fmt::format(
            R"({{"kind":"snapshot","startedAt":{},"status":"a \"quoted\" <b>text</b>\n","rows":[],"problem":null}})",
            shell().splash.copy().started_at));
}

TEST_F(Commands, MalformedAttachArgumentsChangeNothing) {
    // The arguments cover, in turn: empty text, a non-object, a missing key, a wrong field type, a
    // string id, an unknown id, a negative id, an extra key and invalid JSON.
    for (const char* args : {"", "[]", "{}", R"({"onEvent":7})", R"({"onEvent":{"__lumexa_channel__":"7"}})",
                             R"({"onEvent":{"__lumexa_channel__":8}})", R"({"onEvent":{"__lumexa_channel__":-7}})",
                             R"({"onEvent":{"__lumexa_channel__":7,"x":1}})", "{not json"}) {
        SCOPED_TRACE(args);
        testing::clear_logs();
        auto answer = invoke_page_command(app, call("attach", args));
        EXPECT_FALSE(answer.has_value());
        // A refused attach must leave the splash state without a channel and must log nothing.
        EXPECT_FALSE(shell().splash.copy().channel);
        EXPECT_FALSE(testing::has_log("lumexa::commands", "splash.attach"));
    }
}

TEST_F(Commands, RetryOnlyWithARetryableProblem) {
    // Retry answers null in all three states. Only the log line shows whether a retry actually
    // happened.
    EXPECT_EQ(invoke_page_command(app, call("retry")), InvokeAnswer("null"));
    EXPECT_FALSE(testing::has_log("lumexa::commands", "splash.retry"));
    // A problem built with both flags false, which the test expects not to trigger a retry.
    splash_set_problem(shell().splash, Problem{"先把 LUMEXA 拖进『应用程序』再打开", false, false});
    EXPECT_EQ(invoke_page_command(app, call("retry")), InvokeAnswer("null"));
    EXPECT_FALSE(testing::has_log("lumexa::commands", "splash.retry"));
    // problem_retry builds the problem that does make retry act.
    splash_set_problem(shell().splash, problem_retry("服务停了：点重试"));
    EXPECT_EQ(invoke_page_command(app, call("retry")), InvokeAnswer("null"));
    EXPECT_TRUE(testing::has_log("lumexa::commands", "splash.retry"));
}

TEST_F(Commands, OpenLogRevealsEachFileThatExists) {
    // Collects the paths of every "reveal " call recorded since the fixture began, with the
    // 7-character prefix stripped. The list therefore grows from one round to the next.
    auto reveals = [this] {
        std::vector<std::string> out;
        for (auto& c : desktop.calls())
            if (c.starts_with("reveal ")) out.push_back(c.substr(7));
        return out;
    };
    // With neither file present the call is still admitted, but nothing is revealed and nothing is
    // logged.
    std::filesystem::remove(shell().log_path);
    ASSERT_TRUE(invoke_page_command(app, call("open_log")));
    EXPECT_TRUE(reveals().empty());
    EXPECT_TRUE(testing::logged().empty());

    std::filesystem::create_directories(shell().platform_home);
    std::ofstream(shell().platform_home / "install.log") << "x";
    ASSERT_TRUE(invoke_page_command(app, call("open_log")));
    // Paths are compared in canonical form, because the revealed paths are expected resolved.
    EXPECT_EQ(reveals(),
              std::vector<std::string>{std::filesystem::canonical(shell().platform_home / "install.log").string()});

    std::filesystem::create_directories(shell().log_path.parent_path());
    std::ofstream(shell().log_path) << "x";
    ASSERT_TRUE(invoke_page_command(app, call("open_log")));
    auto r = reveals();
    // Three reveals in total: one from the previous round plus two from this one. The shell's log
    // comes before install.log.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], std::filesystem::canonical(shell().log_path).string());  // the shell's log first
    EXPECT_EQ(r[2], std::filesystem::canonical(shell().platform_home / "install.log").string());
}

// The answer does not wait for the file manager: what the reveal comes to is logged when the
// desktop has it, on the main loop.
TEST_F(Commands, OpenLogAnswersBeforeTheRevealsOutcomeIsLogged) {
    std::filesystem::create_directories(shell().platform_home);
    std::ofstream(shell().platform_home / "install.log") << "x";
    // Makes the fake desktop report a reveal failure, which only surfaces when the main loop runs.
    desktop.fail_reveal = "the file manager could not show it";
    testing::clear_logs();
    EXPECT_EQ(invoke_page_command(app, call("open_log")), InvokeAnswer("null"));
    EXPECT_FALSE(testing::has_log("lumexa::commands", "splash.open_log_failed"));
    // Runs the work queued on the main loop. Only after this may the failure appear in the log.
    desktop.drain_main();
    EXPECT_TRUE(
        testing::has_log("lumexa::commands", "splash.open_log_failed error=the file manager could not show it"));
}

TEST_F(Commands, OpenWebview2DownloadUsesTheOpenerAndLogsItsFailure) {
    ASSERT_TRUE(invoke_page_command(app, call("open_webview2_download")));
    // The download page is handed to the opener, which the fake records as an "open" call.
    EXPECT_EQ(desktop.calls().back(), "open " + std::string(bundle::webview2_download_page));
    desktop.fail_open = "xdg-open exited with status 3";
    EXPECT_EQ(invoke_page_command(app, call("open_webview2_download")), InvokeAnswer("null"));
    // Unlike the reveal failure, this one is checked without draining the main loop.
    EXPECT_TRUE(
        testing::has_log("lumexa::commands", "splash.open_webview2_failed error=xdg-open exited with status 3"));
}

TEST(Menu, ThreeSubmenusWithTheQuitItem) {
    MenuModel menu = build_menu("LUMEXA");
    // Three submenus are expected. Only the third is flagged as the window menu, and the quit
    // entry is a Custom item at the end of the first.
    ASSERT_EQ(menu.submenus.size(), 3u);
    using K = MenuItem::Kind;
    using Items = std::vector<std::pair<K, std::string>>;
    const struct {
        std::string title;
        bool window_menu;
        Items items;
    } expected[] = {
        {"LUMEXA",
         false,
         {{K::About, "关于 LUMEXA"},
          {K::Separator, ""},
          {K::Hide, "隐藏 LUMEXA"},
          {K::HideOthers, "隐藏其他"},
          {K::ShowAll, "全部显示"},
          {K::Separator, ""},
          {K::Custom, "退出 LUMEXA"}}},
        {"编辑",
         false,
         {{K::Undo, "撤销"},
          {K::Redo, "重做"},
          {K::Separator, ""},
          {K::Cut, "剪切"},
          {K::Copy, "拷贝"},
          {K::Paste, "粘贴"},
          {K::SelectAll, "全选"}}},
        {"窗口", true, {{K::Minimize, "最小化"}, {K::Zoom, "缩放"}, {K::Separator, ""}, {K::CloseWindow, "关闭窗口"}}},
    };
    for (std::size_t n = 0; n < 3; ++n) {
        const Submenu& submenu = menu.submenus[n];
        EXPECT_EQ(submenu.title, expected[n].title);
        EXPECT_EQ(submenu.window_menu, expected[n].window_menu) << submenu.title;
        Items items;
        // Only kind and text are compared here. The ids are checked separately below.
        for (const auto& i : submenu.items) items.emplace_back(i.kind, i.text);
        EXPECT_EQ(items, expected[n].items) << submenu.title;
    }
    const MenuItem& quit = menu.submenus[0].items.back();
    EXPECT_EQ(quit.id, "quit");
    EXPECT_EQ(quit.accelerator, "CmdOrCtrl+Q");
    // Only the quit item has an id of the shell's own.
    for (const auto& submenu : menu.submenus)
        for (const auto& i : submenu.items) {
            // The quit item is skipped by address, not by text, so items with the same text are
            // still checked.
            if (&i != &quit) {
                EXPECT_TRUE(i.id.empty()) << i.text;
            }
        }
}

}  // namespace
}  // namespace lumexa
