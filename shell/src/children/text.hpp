// Text helpers for what children print: bytes that need not be UTF-8, and white space in
// the Unicode sense (what a login shell or the process lister may surround values with).
#pragma once

#include "base/core.hpp"

#include <string>
#include <string_view>
#include <vector>

// The decoder itself, and the lossy decoding, are utf8_decode and utf8_lossy of base/text.
namespace lumexa::utf8 {

// True when the bytes are valid UTF-8 (then they need no decoding at all).
bool valid(std::string_view bytes) noexcept;

// Unicode White_Space.
bool is_space(char32_t c) noexcept;

// The text without leading and trailing Unicode white space. The text must be UTF-8.
std::string_view trim_space(std::string_view text);

// The pieces of the text between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace lumexa::utf8
