// Small text helpers shared by the modules.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumexa {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (as a lossy decoder does:
// one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// A path as text for logs and messages.
// A text in double quotes as a debug form writes it: quote, backslash and the control
// characters (C0, DEL and C1) escaped, everything else as it is.
std::string debug_quoted(std::string_view text);

inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The environment variable's value when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace lumexa
