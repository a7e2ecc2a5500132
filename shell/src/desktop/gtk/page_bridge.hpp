// The page bridge: the script that gives the shell's own pages `window.__LUMEXA__`, the
// native end that receives their command calls, and the event channels back to them.
#pragma once

#include <string_view>

#include "desktop/gtk/native_window.hpp"

namespace lumexa {

// The name under which pages reach the native end: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view bridge_handler_name = "lumexa";

// The page script, for the shell's own pages only.
std::string_view bridge_page_script();

// Installs the script and the call handler on the window's content manager. Before the
// view loads anything.
Result<void> attach_page_bridge(NativeWindow& window);

}  // namespace lumexa
