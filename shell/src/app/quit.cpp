#include "app/quit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app/lib.hpp"
#include "app/shell.hpp"
#include "base/log.hpp"
#include "children/health.hpp"

namespace lumexa {

namespace {

constexpr std::string_view target = "lumexa::quit";
constexpr std::string_view dialog_title = "LUMEXA";
constexpr std::string_view turns_running_message = "助理这一轮还没回完，退出会打断它";
constexpr std::string_view quit_anyway_button = "仍然退出";
constexpr std::string_view wait_button = "等它回完";
constexpr std::string_view alert_button = "好";

// Running turns of the current service; none when there is no service or no usable answer.
rt::Task<std::optional<std::uint64_t>> turns_of_current_service(std::shared_ptr<Shell> shell) {
    auto service = current_service(*shell);
    if (!service) co_return std::nullopt;
    // The client is shared with other probes; the copy keeps it alive across the wait.
    std::shared_ptr<HttpClient> client = shell->local_http;
    if (!client) co_return std::nullopt;
    co_return co_await active_turns(*client, std::string(service->url.buffer()));
}

// Hands the dialog to the desktop and waits for its pressed button. The callback owns the
// sender, so a backend that drops the callback closes the channel and the wait ends too.
rt::Task<std::optional<std::string>> show_and_wait(App& app, MessageDialog dialog) {
    auto [sender, receiver] = rt::make_oneshot<std::optional<std::string>>();
    // Only the callback may hold the sender: a copy kept here would keep the channel open.
    auto slot = std::make_shared<rt::OneShotSender<std::optional<std::string>>>(std::move(sender));
    app.desktop().show_message_dialog(std::move(dialog), [slot = std::move(slot)](std::optional<std::string> pressed) {
        std::move(*slot).send(std::move(pressed));
    });
    auto answer = co_await receiver.receive();
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

}  // namespace

void handle_menu_event(App& app, std::string_view id) {
    if (id != "quit") return;
    auto shell = app.try_shell();
    if (!shell) return;
    if (shell->quitting.exchange(true)) return;
    spawn_app_task(app, quit_task(app));
}

rt::Task<void> quit_task(App& app) {
    auto shell = app.try_shell();
    bool quit = false;
    try {
        quit = co_await confirm_quit(app);
    } catch (...) {
        // A question that broke must not leave the quit item dead for the rest of the run.
        if (shell) shell->quitting.store(false);
        throw;
    }
    if (!quit) {
        if (shell) shell->quitting.store(false);
        co_return;
    }
    LOG_INFO(target, "quit.requested");
    app.desktop().request_exit(0);
}

rt::Task<bool> confirm_quit(App& app) {
    auto shell = app.try_shell();
    if (!shell) co_return true;
    auto turns = co_await turns_of_current_service(shell);
    if (!turns || *turns == 0) co_return true;
    LOG_INFO(target, "quit.turns_running turns={}", *turns);
    co_return co_await ask_dialog(app, std::string(turns_running_message), std::string(quit_anyway_button),
                                  std::string(wait_button));
}

rt::Task<void> confirm_quit_or_wait(App& app, std::chrono::milliseconds pause) {
    for (;;) {
        if (co_await confirm_quit(app)) co_return;
        auto shell = app.try_shell();
        if (!shell) co_return;
        // The user chose to wait: ask again only once the turns are over (or no answer
        // says otherwise), so a finished turn is not followed by a needless question.
        for (;;) {
            auto turns = co_await turns_of_current_service(shell);
            if (!turns || *turns == 0) break;
            co_await rt::sleep(pause);
        }
    }
}

rt::Task<bool> ask_dialog(App& app, std::string message, std::string ok, std::string cancel) {
    MessageDialog dialog = build_message_dialog(app, std::move(message));
    dialog.buttons = {ok, std::move(cancel)};
    auto pressed = co_await show_and_wait(app, std::move(dialog));
    co_return pressed && *pressed == ok;
}

rt::Task<void> alert(App& app, std::string message) {
    MessageDialog dialog = build_message_dialog(app, std::move(message));
    dialog.buttons = {std::string(alert_button)};
    (void)co_await show_and_wait(app, std::move(dialog));
}

MessageDialog build_message_dialog(App& app, std::string message) {
    MessageDialog dialog;
    dialog.title = std::string(dialog_title);
    dialog.message = std::move(message);
    focus_main_window(app);
    if (app.desktop().window_exists("main")) dialog.parent = "main";
    return dialog;
}

}  // namespace lumexa
