// The system's words for a call that failed, in one place so that every message names a
// failure alike.
#pragma once

#include "base/core.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace lumexa {

// The error of the call that just failed; take it before anything else can change errno.
inline std::error_code last_os_error() noexcept { return {errno, std::system_category()}; }

// The system's text for an errno value ("No such file or directory").
inline std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace lumexa
