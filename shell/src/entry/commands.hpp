// The four commands the splash page may call.
#pragma once

#include "base/core.hpp"

#include <optional>

#include "desktop/desktop.hpp"

namespace lumexa {

class App;

// The channel reference a page puts in its arguments: {"__lumexa_channel__": id}.
inline constexpr std::string_view channel_reference_key = "__lumexa_channel__";

// Admission first (the shell's own page in "main" only), then the dispatcher. A refused
// call runs no shell code and logs nothing.
InvokeAnswer invoke_page_command(App& app, const PageInvoke& call);

// The dispatcher: none when the command is not one of the four.
std::optional<InvokeAnswer> invoke_handler(App& app, const PageInvoke& call);

}  // namespace lumexa
