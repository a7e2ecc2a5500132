// Small text helpers shared by the modules.
#pragma once

#include "base/core.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa {

// One character of UTF-8, as a strict decoder reads it off the front of some bytes.
struct Utf8Char {
    // U+FFFD when the sequence is ill-formed.
    char32_t code_point = 0;
    // The bytes it takes: the whole sequence, or when ill-formed its maximal ill-formed
    // subpart (at least one byte), which is what one U+FFFD stands for.
    std::size_t length = 0;
    bool valid = false;
};

// The character at the start of bytes, which must not be empty. The one UTF-8 decoder of
// the shell: everything that checks, cleans or splits text goes through it, so they all
// agree on what is valid and on where a bad sequence ends.
Utf8Char utf8_decode(std::string_view bytes) noexcept;

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD (as a lossy decoder does:
// one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// A text in double quotes as a debug form writes it: quote, backslash and the control
// characters (C0, DEL and C1) escaped, everything else as it is.
std::string debug_quoted(std::string_view text);

// '0' to '9', and nothing else (no other script's digits): what every grammar of the shell
// means by a digit. Takes a byte or a code point.
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// A path as text for logs and messages.
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The environment variable's value when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// The pieces between the separators, empty ones included: one piece for a text without any.
std::vector<std::string_view> split_on(std::string_view text, char separator);

}  // namespace lumexa

// Checking and cutting text the way utf8_decode reads it, with the one table of white space:
// what children print, files hold and the network sends may carry a no-break or ideographic
// space as well as a blank.
namespace lumexa::utf8 {

// True when the bytes are valid UTF-8 (then they need no decoding at all).
bool valid(std::string_view bytes) noexcept;

// Unicode White_Space.
bool is_space(char32_t c) noexcept;

// The text without leading and trailing Unicode white space. An ill-formed sequence is not
// white space, so the cut stops there.
std::string_view trim_space(std::string_view text);

// The pieces of the text between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_space(std::string_view text);

// The first `limit` characters (scalar values) of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t limit);

}  // namespace lumexa::utf8
