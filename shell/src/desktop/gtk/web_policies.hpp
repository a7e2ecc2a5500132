// The window's web view hooks: navigation and new-window decisions, responses that become
// downloads, page loads, and the downloads themselves.
#pragma once

#include "desktop/gtk/native_window.hpp"

namespace lumexa {

// Connects the view's hooks to the window's events. Before the view loads anything.
void attach_web_policies(NativeWindow& window);

// Loads an address the shell asked for in the window. Main thread.
void load_shell_address(NativeWindow& window, const std::string& url);

// Connects the download hooks of a web context once; every download of one of our views
// is reported to that view's window events, any other download is cancelled.
void attach_download_hooks(WebKitWebContext* context);

}  // namespace lumexa
