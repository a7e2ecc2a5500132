// The shell's message dialogs and the quit item, on the recording desktop: what the dialog
// looks like, how an answer (or none) turns into the caller's result, and the quit item
// while no service is known.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/config.hpp"
#include "record/app.hpp"
#include "lifecycle/quit.hpp"
#include "record/dialog.hpp"
#include "record/shell.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "entry/run.hpp"
#include "support/https_server.hpp"
#include "support/recording_sink.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A shorter name, used to compare the results of wait_for.
constexpr auto ready = std::future_status::ready;

// A desktop with or without the window "main", and no shell at all: the dialogs need
// nothing but the desktop.
class Dialogs : public ::testing::Test {
protected:
    // Makes "main" from the first window entry in the config and then hides it, so tests can see
    // the dialog bring it back.
    void with_main_window() {
        bundle::WindowEntry entry = context.config.windows.front();
        ASSERT_TRUE(desktop.create_window(entry, "lumexa://localhost/index.html"));
        ASSERT_TRUE(desktop.hide_window("main"));
    }
    // Waits for the one open dialog and gives it.
    MessageDialog open_dialog() {
        // The dialog is opened by a task running in the background, so the check polls until
        // exactly one dialog is open.
        EXPECT_TRUE(eventually([&] { return desktop.open_dialogs().size() == 1; }));
        auto open = desktop.open_dialogs();
        // If there is not exactly one dialog, an empty MessageDialog is returned, so the later
        // checks fail instead of reading past the end.
        return open.empty() ? MessageDialog{} : open.front();
    }

    // Members are built in the order they are declared, so desktop and context already exist when
    // app is built with references to them.
    FakeDesktop desktop;
    AppContext context = build_app_context(embedded_asset_table());
    App app{desktop, context};
};

// Only a press whose text is exactly the ok button counts as true. The ok text with a trailing
// space, a close without any button, and a callback the backend drops all give false.
TEST_F(Dialogs, AQuestionIsTrueOnlyForItsOkButton) {
    with_main_window();
    struct Case {
        const char* name;
        std::optional<std::string> pressed;  // none: closed without a button
        bool drop;                           // the backend lost the callback
        bool result;
    };
    const std::vector<Case> cases{
        {"ok", "走", false, true},
        {"cancel", "留", false, false},
        {"closed without a button", std::nullopt, false, false},
        {"callback dropped", std::nullopt, true, false},
        {"a text that is no button", "走 ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // spawn_future runs the question in the background, so the test can look at the dialog and
        // then answer it.
        auto asked = rt::spawn_future(ask_dialog(app, "要走吗", "走", "留"));
        MessageDialog shown = open_dialog();
        // The title is fixed, and the question goes only into the message.
        EXPECT_EQ(shown.title, "LUMEXA");
        EXPECT_EQ(shown.message, "要走吗");
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"走", "留"}));
        EXPECT_EQ(shown.parent, std::optional<std::string>("main"));
        // The question waits for the user, however long that takes.
        EXPECT_NE(asked.wait_for(20ms), ready);
        if (c.drop)
            ASSERT_TRUE(desktop.drop_dialog());
        else
            ASSERT_TRUE(desktop.answer_dialog(c.pressed));
        // The five-second limit keeps a lost answer from hanging the test.
        ASSERT_EQ(asked.wait_for(5s), ready);
        EXPECT_EQ(asked.get(), c.result);
    }
}

// The quit question's default is its second button, the waiting choice, so pressing Return does
// not quit. Answering with that button gives false.
TEST_F(Dialogs, ReturnOnTheQuitQuestionWaits) {
    with_main_window();
    auto asked = rt::spawn_future(ask_quit_question(app));
    MessageDialog shown = open_dialog();
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"仍然退出", "等它回完"}));
    // Checks the index is in range before it is used to pick a button.
    ASSERT_LT(shown.default_button, shown.buttons.size());
    EXPECT_EQ(shown.buttons[shown.default_button], "等它回完");
    desktop.answer_dialog("等它回完");
    EXPECT_FALSE(asked.get());
}

// An ordinary question's default is index 0, which is its ok button.
TEST_F(Dialogs, AnOrdinaryQuestionDefaultsToItsOkButton) {
    with_main_window();
    auto asked = rt::spawn_future(ask_dialog(app, "问", "是", "否"));
    EXPECT_EQ(open_dialog().default_button, 0u);
    desktop.answer_dialog("是");
    EXPECT_TRUE(asked.get());
}

TEST_F(Dialogs, MainComesForwardBeforeTheDialogIsShown) {
    with_main_window();
    // Counts the calls made so far, so that only the calls made by the dialog are compared.
    const auto before = desktop.calls().size();
    auto asked = rt::spawn_future(ask_dialog(app, "问", "是", "否"));
    open_dialog();
    auto calls = desktop.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    // The order matters: main is unminimized, shown and focused before the dialog opens, so the
    // dialog can have it as its parent.
    EXPECT_EQ(calls, (std::vector<std::string>{"unminimize main", "show main", "focus main", "dialog 问"}));
    auto main = desktop.window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    desktop.answer_dialog("是");
    EXPECT_TRUE(asked.get());
}

// Without a "main" window, the dialog is the only desktop call. Nothing tries to focus a window
// that does not exist.
TEST_F(Dialogs, WithoutMainTheDialogHasNoParent) {
    auto asked = rt::spawn_future(ask_dialog(app, "问", "是", "否"));
    MessageDialog shown = open_dialog();
    EXPECT_EQ(shown.parent, std::nullopt);
    EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"dialog 问"}));
    desktop.answer_dialog("是");
    EXPECT_TRUE(asked.get());

    // An alert works the same way, with no parent when there is no main window.
    auto alerted = rt::spawn_future(alert(app, "出事了"));
    EXPECT_EQ(open_dialog().parent, std::nullopt);
    desktop.answer_dialog("好");
    EXPECT_EQ(alerted.wait_for(5s), ready);
}

// Way 0 presses the one button, way 1 closes without a button, and way 2 drops the callback. The
// alert must end in all three.
TEST_F(Dialogs, AnAlertHasOneButtonAndEndsHoweverItIsClosed) {
    with_main_window();
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        auto alerted = rt::spawn_future(alert(app, "出事了"));
        MessageDialog shown = open_dialog();
        EXPECT_EQ(shown.title, "LUMEXA");
        EXPECT_EQ(shown.message, "出事了");
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"好"}));
        EXPECT_EQ(shown.parent, std::optional<std::string>("main"));
        EXPECT_NE(alerted.wait_for(20ms), ready);
        if (way == 0) desktop.answer_dialog("好");
        if (way == 1) desktop.answer_dialog(std::nullopt);
        if (way == 2) desktop.drop_dialog();
        EXPECT_EQ(alerted.wait_for(5s), ready);
    }
}

// auto_answer replies as soon as the dialog is shown, which is before ask_dialog starts waiting.
// The answer must still reach the caller: the first button gives true and the last gives false.
TEST_F(Dialogs, AnAnswerGivenBeforeTheAskerWaitsIsNotLost) {
    desktop.auto_answer = [](const MessageDialog& d) { return std::optional<std::string>(d.buttons.front()); };
    EXPECT_TRUE(rt::block_on(ask_dialog(app, "问", "是", "否")));
    desktop.auto_answer = [](const MessageDialog& d) { return std::optional<std::string>(d.buttons.back()); };
    EXPECT_FALSE(rt::block_on(ask_dialog(app, "问", "是", "否")));
}

// ---------------------------------------------------------------------------------------
// The quit item while no service is known.

class QuitItem : public testing::ShellTest {};

TEST_F(QuitItem, OnlyTheExactIdQuits) {
    // The ids differ from "quit" by case, a trailing space, being cut short, a newline, being
    // empty, or being another item. None of them may quit.
    for (const char* id : {"about", "Quit", "quit ", "qui", "quit\n", "", "close"}) {
        handle_menu_event(app, id);
        EXPECT_FALSE(shell().quitting.load()) << id;
    }
    EXPECT_EQ(desktop.exit_requested(), std::nullopt);
    EXPECT_TRUE(desktop.shown_dialogs().empty());
}

// While no service is known, quit exits with code 0 and shows no dialog. It logs the request but
// not the running-turns step.
TEST_F(QuitItem, WithoutAServiceItExitsAtOnceWithoutAskingAndOnlyOnce) {
    // Pressed as the desktop hands the press on: through the shell's events.
    ShellEvents events(app);
    events.menu_event("quit");
    EXPECT_TRUE(shell().quitting.load());
    // The exit is requested after menu_event returns, so the check polls for it.
    ASSERT_TRUE(eventually([&] { return desktop.exit_requested().has_value(); }));
    EXPECT_EQ(desktop.exit_requested(), 0);
    EXPECT_TRUE(desktop.shown_dialogs().empty());
    EXPECT_TRUE(testing::has_log("lumexa::quit", "quit.requested"));
    EXPECT_FALSE(testing::has_log("lumexa::quit", "quit.turns_running"));
    events.menu_event("quit");  // already quitting: nothing more
    const auto calls = desktop.calls();
    // The second press must not request a second exit, so "exit 0" appears exactly once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exit 0"), 1);
    // Exiting: the flag stays up so nothing new starts on the way out.
    EXPECT_TRUE(shell().quitting.load());
}

// This App has never been through setup, so it has no shell. The menu item does nothing, and
// confirm_quit gives true with nothing to ask.
TEST_F(QuitItem, BeforeTheShellExistsTheItemDoesNothing) {
    FakeDesktop bare;
    App early{bare, context};
    handle_menu_event(early, "quit");
    EXPECT_EQ(bare.exit_requested(), std::nullopt);
    EXPECT_TRUE(rt::block_on(confirm_quit(early)));
}

TEST_F(QuitItem, TheWaitingVariantReturnsAtOnceWithoutAService) {
    // The 10 ms wait limit is never used, because with no service the call returns at once and
    // shows no dialog.
    auto waited = rt::spawn_future(confirm_quit_or_wait(app, 10ms));
    EXPECT_EQ(waited.wait_for(5s), ready);
    EXPECT_TRUE(desktop.shown_dialogs().empty());
}

}  // namespace
}  // namespace lumexa
