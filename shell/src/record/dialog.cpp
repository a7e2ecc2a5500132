#include "record/dialog.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "record/app.hpp"

namespace lumexa {

namespace {

constexpr std::string_view dialog_title = "LUMEXA";
constexpr std::string_view alert_button = "好";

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

rt::Task<bool> ask_dialog(App& app, std::string message, std::string ok, std::string cancel,
                          DefaultButton default_button) {
    MessageDialog dialog = build_message_dialog(app, std::move(message));
    dialog.buttons = {ok, std::move(cancel)};
    dialog.default_button = default_button == DefaultButton::Ok ? 0 : 1;
    auto pressed = co_await show_and_wait(app, std::move(dialog));
    co_return pressed&&* pressed == ok;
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
