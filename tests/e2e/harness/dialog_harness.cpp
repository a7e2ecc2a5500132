// The shell's native message dialogs with the real GTK backend under a virtual X server.
// The real set-up hook builds the shell and its window "main" (no start-up runs); this
// program then puts up dialogs one after another, from a worker thread as a task would, and
// tells the driving script (tests/e2e/dialog_test.sh) where each dialog and its buttons are.
// The script presses a button, a key or nothing, and this program reports the answer.
//
// Output, one line each:
//   MAIN <xid>
//   SHOWN <name> xid=<xid> title=<title> transient_for=<xid|none> unknown_glyphs=<n> buttons=<a>|<b> message=<text>
//   BUTTON <name> <index> <x> <y>        (the button's centre on the screen)
//   ANSWER <name> <answer>
//   PASS <name> | FAIL <name>: <reason>
//   EXIT <status>
// Exits 0 when every scenario passed and the event loop ended with status 0.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "record/app.hpp"
#include "lifecycle/quit.hpp"
#include "record/dialog.hpp"
#include "base/runtime.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/message_dialog.hpp"
#include "desktop/gtk/native_window.hpp"

#include "harness_base.hpp"

namespace {

using namespace std::chrono_literals;
using lumexa::App;
using lumexa::GtkDesktop;
using lumexa::MessageDialog;
using lumexa::testing::Failure;
using lumexa::testing::say;

constexpr const char* quit_message = "助理这一轮还没回完，退出会打断它";

// What the harness sees of the one shown dialog of the shell.
struct Seen {
    unsigned long xid = 0;
    std::string title;
    std::string message;
    std::optional<unsigned long> transient_for;
    std::vector<std::string> buttons;
    std::vector<std::pair<int, int>> centres;
    int unknown_glyphs = 0;
};

int unknown_glyphs_of(GtkWidget* label) {
    if (!GTK_IS_LABEL(label)) return 0;
    return pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label)));
}

unsigned long xid_of(GtkWidget* widget) {
    GdkWindow* w = gtk_widget_get_window(widget);
    return w ? static_cast<unsigned long>(gdk_x11_window_get_xid(w)) : 0;
}

// Main thread: the shell's dialogs among the toplevels (marked by the backend).
std::vector<GtkWidget*> shell_dialogs() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && g_object_get_data(G_OBJECT(l->data), lumexa::message_dialog_marker))
            out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
}

// Main thread: the dialog as the user sees it, once it is on screen.
std::optional<Seen> look(GtkWidget* dialog) {
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (!gtk_widget_get_mapped(dialog) || window == nullptr || !gdk_window_is_viewable(window)) return std::nullopt;
    Seen seen;
    seen.xid = xid_of(dialog);
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    seen.message = text ? text : "";
    g_free(text);
    if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)))
        seen.transient_for = xid_of(GTK_WIDGET(parent));

    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = labels; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) seen.unknown_glyphs += unknown_glyphs_of(GTK_WIDGET(l->data));
    g_list_free(labels);

    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    for (int response = 0;; ++response) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (button == nullptr) break;
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        seen.buttons.emplace_back(label ? label : "");
        seen.unknown_glyphs += unknown_glyphs_of(gtk_bin_get_child(GTK_BIN(button)));
        GtkAllocation a;
        gtk_widget_get_allocation(button, &a);
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(button, dialog, a.width / 2, a.height / 2, &x, &y)) return std::nullopt;
        seen.centres.emplace_back(origin_x + x, origin_y + y);
    }
    return seen;
}

class Harness : public lumexa::testing::HarnessBase {
public:
    using HarnessBase::HarnessBase;

    void run() {
        try {
            wait_until(30s, "mapped window main", [&] {
                return on_main([this] {
                    auto* w = desktop_.native_window("main");
                    return w != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w->window));
                });
            });
            main_xid_ = on_main([this] { return xid_of(GTK_WIDGET(desktop_.native_window("main")->window)); });
            say("MAIN " + std::to_string(main_xid_));

            // The quit question, asked the way the quit flow asks it.
            scenario("question", [&] {
                auto asked = lumexa::rt::spawn_future(lumexa::ask_quit_question(app_));
                Seen seen = shown("question");
                check(seen.title == "LUMEXA", "title " + seen.title);
                check(seen.message == quit_message, "message " + seen.message);
                check(seen.buttons == std::vector<std::string>{"仍然退出", "等它回完"}, "buttons in another order");
                check(seen.transient_for == main_xid_, "the question is not modal for main");
                check(on_main([&] { return gtk_window_get_modal(GTK_WINDOW(only_dialog())); }),
                      "the question is not modal");
                check(seen.unknown_glyphs == 0, "texts drawn with missing glyphs");
                expect_answer("question", asked, 60s, [](bool v) { return v ? "true" : "false"; });
            });

            // Return, typed just as the question comes up, answers wait.
            scenario("quit-return", [&] {
                auto asked = lumexa::rt::spawn_future(lumexa::ask_quit_question(app_));
                shown("quit-return");
                expect_answer("quit-return", asked, 60s, [](bool v) { return v ? "true" : "false"; });
            });

            // The backend's own answer: the pressed button's text. Asked on the main thread,
            // which must return before the dialog even comes up.
            scenario("second-button", [&] {
                auto answer = raw_dialog(
                    {.title = "LUMEXA", .message = quit_message, .buttons = {"仍然退出", "等它回完"}, .parent = "main"},
                    true);
                shown("second-button");
                expect_answer("second-button", answer, 60s, text_of);
            });

            scenario("closed", [&] {
                auto answer = raw_dialog(
                    {.title = "LUMEXA", .message = "关掉它", .buttons = {"是", "否"}, .parent = "main"}, false);
                shown("closed");
                expect_answer("closed", answer, 60s, text_of);
            });

            // A parent that does not exist: shown all the same, modal for nothing.
            scenario("no-parent", [&] {
                auto answer = raw_dialog(
                    {.title = "LUMEXA", .message = "没有窗口也能看见", .buttons = {"好"}, .parent = "elsewhere"},
                    false);
                Seen seen = shown("no-parent");
                check(!seen.transient_for, "a dialog without a parent window got one");
                expect_answer("no-parent", answer, 60s, text_of);
            });
        } catch (const std::exception& e) {
            ++failures_;
            say(std::string("FAIL harness: ") + e.what());
        }
        desktop_.request_exit(0);
    }

private:
    using Answer = std::optional<std::string>;

    static std::string text_of(const Answer& a) { return a ? *a : "none"; }

    GtkWidget* only_dialog() {
        auto dialogs = shell_dialogs();
        return dialogs.size() == 1 ? dialogs.front() : nullptr;
    }

    // Waits for the one dialog on screen and announces it to the script.
    Seen shown(const std::string& name) {
        std::optional<Seen> seen;
        wait_until(30s, "dialog on screen for " + name, [&] {
            seen = on_main([&]() -> std::optional<Seen> {
                GtkWidget* d = only_dialog();
                return d ? look(d) : std::nullopt;
            });
            return seen.has_value();
        });
        std::string buttons;
        for (const auto& b : seen->buttons) buttons += (buttons.empty() ? "" : "|") + b;
        say("SHOWN " + name + " xid=" + std::to_string(seen->xid) + " title=" + seen->title +
            " transient_for=" + (seen->transient_for ? std::to_string(*seen->transient_for) : "none") +
            " unknown_glyphs=" + std::to_string(seen->unknown_glyphs) + " buttons=" + buttons +
            " message=" + seen->message);
        for (std::size_t i = 0; i < seen->centres.size(); ++i)
            say("BUTTON " + name + " " + std::to_string(i) + " " + std::to_string(seen->centres[i].first) + " " +
                std::to_string(seen->centres[i].second));
        return *seen;
    }

    std::future<Answer> raw_dialog(MessageDialog dialog, bool from_main) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        lumexa::DialogAnswer callback = [promise, answered](Answer a) {
            if (answered->exchange(true)) return;
            promise->set_value(std::move(a));
        };
        if (!from_main) {
            desktop_.show_message_dialog(std::move(dialog), std::move(callback));
            return future;
        }
        const bool up_at_return = on_main([&] {
            desktop_.show_message_dialog(std::move(dialog), std::move(callback));
            return !shell_dialogs().empty() || answered->load();
        });
        check(!up_at_return, "show_message_dialog did not return before the dialog came up");
        return future;
    }

    template <class T, class Show>
    void expect_answer(const std::string& name, std::future<T>& answer, std::chrono::seconds limit, Show show) {
        if (answer.wait_for(limit) != std::future_status::ready) throw Failure("no answer within the limit");
        say("ANSWER " + name + " " + show(answer.get()));
        wait_until(10s, "dialog gone after " + name, [&] { return on_main([] { return shell_dialogs().empty(); }); });
    }

    unsigned long main_xid_ = 0;
};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return lumexa::testing::run_harness<Harness>("dialog harness",
                                                 [](App& app, Harness&, lumexa::testing::HarnessEvents&) {
                                                     // Only the dialogs are under test: no platform start-up runs.
                                                     app.startup_at_setup = false;
                                                 });
}
