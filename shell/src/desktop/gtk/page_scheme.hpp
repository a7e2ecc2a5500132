// The shell's own page scheme: "lumexa://localhost/<path>" answered from the embedded
// pages, each with its content security policy as a response header.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "desktop/desktop.hpp"

namespace lumexa {

inline constexpr std::string_view page_scheme_name = "lumexa";
inline constexpr std::string_view page_host = "localhost";

// Registers the scheme on the shell's web context, as a secure scheme. The context must
// outlive every web view, as it does here: it lives until the process ends. So must the
// settings, whose serve_page answers the requests.
Result<void> register_page_scheme(const DesktopSettings& settings, WebKitWebContext* web_context);

}  // namespace lumexa
