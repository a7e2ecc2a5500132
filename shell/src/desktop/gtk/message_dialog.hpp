// The native message dialog: a GtkMessageDialog with the caller's buttons, answered through
// its response signal so the main loop never waits on the user.
#pragma once

#include <gtk/gtk.h>

#include "desktop/desktop.hpp"

namespace lumexa {

// Main thread only. Shows the dialog and returns at once; `answer` gets the pressed
// button's text, or none when the dialog goes away without one. Modal for `parent` when
// one is given.
void present_message_dialog(GtkWindow* parent, const MessageDialog& dialog, DialogAnswer answer);

// The key under which a shown dialog keeps its pending answer; it marks the shell's own
// dialogs among the application's windows.
inline constexpr const char* message_dialog_marker = "lumexa-message-dialog";

}  // namespace lumexa
