// Verification of minisign public keys and signature files with libsodium (Ed25519 and
// BLAKE2b-512). Only the documented file layout is accepted, byte for byte: anything else
// in a key or signature is refused rather than guessed at.
#pragma once

#include "base/core.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lumexa {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
    legacy,     // "Ed": the signature covers the file itself
    prehashed,  // "ED": the signature covers the BLAKE2b-512 hash of the file
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;                      // the text after "trusted comment: ", without the line end
    std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted_comment
};

enum class SignatureErrorKind {
    bad_public_key,           // the key text is not a minisign public key
    bad_signature_format,     // the signature text is not a minisign signature file
    key_id_mismatch,          // signed with another key
    signature_invalid,        // the signature over the file does not hold
    trusted_comment_invalid,  // the global signature over signature and trusted comment does not hold
    signed_version_missing,   // the trusted comment names no version
    signed_version_mismatch,  // the trusted comment names another version
    message_unreadable,       // the file to check could not be read
};

struct SignatureError {
    SignatureErrorKind kind;
    std::string text;  // English, one line, for reasons and logs
};

struct Verified {
    std::string trusted_comment;
};

// A public-key file (an "untrusted comment: " line, then the key line) or the key line
// alone. Each line may end in "\n" or "\r\n"; the last line end is optional.
std::expected<PublicKey, SignatureError> parse_public_key(std::string_view file_text);

// Why a key shipped in base64 cannot be used. With `decoded`, the base64 held a text that is
// no public-key file (the parser's reason); else the decoder's reason, which names the key.
struct ShippedKeyError {
    bool decoded = false;
    std::string text;
};
using ShippedKey = std::expected<PublicKey, ShippedKeyError>;

// A key as the configuration ships it, base64 of a public-key file: read once where it
// enters, then passed on as it is.
ShippedKey read_shipped_key(std::string_view base64);

// A signature file: "untrusted comment: " line, signature line, "trusted comment: " line,
// global signature line; line ends as for keys.
std::expected<Signature, SignatureError> parse_signature(std::string_view file_text);

// Checks, in order: the file's format, the key id, the signature over the message (either
// algorithm), the global signature over the trusted comment.
std::expected<Verified, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                               std::string_view signature_file_text);
std::expected<Verified, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                               const Signature& signature);

// The same checks over the whole of an open file, read from its start and never held in
// memory: the prehashed form hashes it as it reads, the legacy form maps it.
std::expected<Verified, SignatureError> verify_file(const PublicKey& key, int fd, const Signature& signature);

// The signed-version rule of the update archives. The trusted comment is read as tokens
// separated by spaces and tabs; a token "version:<v>" names the version <v>. It must name
// at least one version (an empty <v> names none), and every version it names must equal
// `version` byte for byte.
std::expected<void, SignatureError> verify_signed_version(std::string_view trusted_comment, std::string_view version);

// A key id as minisign prints it: the eight bytes as a little-endian number in upper-case
// hexadecimal.
std::string key_id_text(const KeyId& id);

}  // namespace lumexa
