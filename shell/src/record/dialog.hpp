// The shell's message dialogs: a question with two buttons and an alert with one, put up by
// the desktop and answered on the main loop, awaited by the task that asked.
#pragma once

#include "base/core.hpp"

#include <string>

#include "base/runtime.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

class App;

// Which of a question's two buttons Return presses.
enum class DefaultButton { Ok, Cancel };

// A question with two buttons; true only for the ok button.
rt::Task<bool> ask_dialog(App& app, std::string message, std::string ok, std::string cancel,
                          DefaultButton default_button = DefaultButton::Ok);
// One button; returns once the dialog was closed, or could not be shown.
rt::Task<void> alert(App& app, std::string message);
// Title, message and parent of a dialog; the caller sets the buttons. Brings "main" forward.
MessageDialog build_message_dialog(App& app, std::string message);

}  // namespace lumexa
