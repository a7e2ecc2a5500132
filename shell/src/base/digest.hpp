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
// Names the library the next digest opens in place of the one named so far (libcrypto.so.3 at
// first), and gives that one back; each library is opened once and stays open. A test names a
// missing one to meet what a system without OpenSSL's libcrypto gives.
std::string use_crypto_library(std::string soname);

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

// Why a base64 text was refused: the text is not base64 (`detail` is the decoder's error), or
// what it decodes to is not UTF-8 text.
struct Base64TextError {
    enum class Kind { not_base64, not_text } kind;
    std::string detail;
};

// A text shipped in base64 (a key in the configuration, a signature of a manifest or of an
// update archive): trimmed of Unicode white space at both ends, the no-break and ideographic
// spaces included (none of them is part of a base64 text, and a copied key may end in one),
// decoded, and required to be UTF-8.
std::expected<std::string, Base64TextError> base64_text(std::string_view text);

// base64_text with the failures as "{label} 不是 base64：{decoder error}" and "{label} 不是文本".
Result<std::string> decode_base64_text(std::string_view label, std::string_view text);

}  // namespace lumexa
