// SHA-256 (over OpenSSL) and base64 (standard alphabet, canonical form only, over libsodium).
#pragma once

#include "base/core.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa {

// Runs libsodium's one-time set-up (it picks the fastest implementations); every function
// here calls it, other users of libsodium call it before their first use.
void ensure_sodium();

using Sha256Digest = std::array<std::uint8_t, 32>;

// An error when libcrypto cannot be loaded (it is opened with the first digest) or fails.
Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits.
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
Result<std::string> sha256_hex(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Accepts only the canonical form: characters of the standard alphabet, a length that is a
// multiple of 4, "=" only as the padding at the end, and zero bits left over in the last
// character. Nothing is skipped, whitespace included. The error is a short English text
// that says what was wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// A text shipped in base64 (a key in the configuration, a downloaded signature): trimmed of
// Unicode white space at both ends, decoded, and required to be UTF-8. Failures are
// "{label} 不是 base64：{decoder error}" and "{label} 不是文本".
Result<std::string> decode_base64_text(std::string_view label, std::string_view text);

}  // namespace lumexa
