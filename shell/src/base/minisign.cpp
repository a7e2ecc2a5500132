/*
 * Parses minisign key and signature texts into fixed-size byte fields and verifies them with
 * libsodium's Ed25519. Both parsers split the text into lines, base64-decode a blob of an exact
 * length, then read a two-byte algorithm tag, an eight-byte key id and the key or signature bytes
 * from fixed offsets. Verification checks the key id first, then the signature over the message or
 * over its BLAKE2b-512 hash, and last, in finish, the global signature that binds the trusted
 * comment. verify_signed_version is a separate check on a trusted comment's text, and every
 * failure returns a SignatureError carrying a kind and one line of text.
 */
#include "base/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/os_error.hpp"

namespace lumexa {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Blob layouts: two tag bytes, the eight-byte key id, then the 32-byte public key or the 64-byte
// signature, which is why the parsers slice at offsets 2 and 10.
constexpr std::size_t key_blob_size = 2 + 8 + 32;
constexpr std::size_t signature_blob_size = 2 + 8 + 64;
// The global signature line holds a bare signature, with no tag or key id in front.
constexpr std::size_t global_signature_size = 64;

std::unexpected<SignatureError> fail(SignatureErrorKind kind, std::string text) {
    return std::unexpected(SignatureError{kind, std::move(text)});
}

// Lines ended by "\n" or "\r\n"; the last one may have no end. A text that ends in a line
// end gives no empty last line, so a stray blank line shows up as an extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Only a "\r" right before a "\n" is dropped. For example, "a\r\nb" gives ["a", "b"],
        // while a last line "x\r" with no "\n" keeps its "\r".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string algorithm_text(std::span<const std::uint8_t> two) {
    // The two tag bytes are quoted as characters only when both are printable ASCII; otherwise
    // they are shown as hex, so the error text never carries control bytes.
    bool printable = std::all_of(two.begin(), two.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7f; });
    if (printable) return fmt::format("\"{}{}\"", static_cast<char>(two[0]), static_cast<char>(two[1]));
    return fmt::format("0x{}", hex_lower(two));
}

// Copies exactly N bytes, so `from` must hold at least N. The exact length checked in decode_blob
// and the fixed subspans guarantee this.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::span<const std::uint8_t> from) {
    std::memcpy(out.data(), from.data(), N);
}

std::expected<std::vector<std::uint8_t>, SignatureError> decode_blob(SignatureErrorKind kind, std::string_view what,
                                                                     std::string_view line, std::size_t size) {
    // A blob must decode and have exactly `size` bytes, which keeps every later fixed offset in
    // range. Both failures carry the caller's error kind and name.
    auto bytes = base64_decode(line);
    if (!bytes) return fail(kind, fmt::format("{} is not canonical base64: {}", what, bytes.error()));
    if (bytes->size() != size)
        return fail(kind, fmt::format("{} holds {} bytes, expected {}", what, bytes->size(), size));
    return std::move(*bytes);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // As the tool prints it: the little-endian number in hex, without leading zeros.
    std::uint64_t value = 0;
    // The bytes are walked from the last to the first, so the first byte ends up lowest. For
    // example, {0x01, 0x02, 0, 0, 0, 0, 0, 0} gives 0x0201, printed as "201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
    return fmt::format("{:X}", value);
}

std::expected<PublicKey, SignatureError> parse_public_key(std::string_view file_text) {
    constexpr auto kind = SignatureErrorKind::bad_public_key;
    auto lines = split_lines(file_text);
    std::string_view key_line;
    // A single line is taken as the bare key line, unless it is only the comment line. Two lines
    // must be the comment line followed by the key line.
    if (lines.size() == 1) {
        if (lines[0].starts_with(untrusted_prefix)) return fail(kind, "public key: the key line is missing");
        key_line = lines[0];
    } else if (lines.size() == 2) {
        if (!lines[0].starts_with(untrusted_prefix))
            return fail(kind, "public key: the first line does not start with \"untrusted comment: \"");
        key_line = lines[1];
    } else if (lines.empty()) {
        return fail(kind, "public key: empty");
    } else {
        return fail(kind,
                    fmt::format("public key: expected a comment line and a key line, found {} lines", lines.size()));
    }
    auto blob = decode_blob(kind, "public key", key_line, key_blob_size);
    if (!blob) return std::unexpected(blob.error());
    std::span<const std::uint8_t> b = *blob;
    // A key takes only the "Ed" tag; any other pair of bytes is refused and shown through
    // algorithm_text.
    if (b[0] != 'E' || b[1] != 'd')
        return fail(kind, fmt::format("public key: unknown algorithm {}, expected \"Ed\"", algorithm_text(b.first(2))));
    PublicKey key;
    copy_into(key.key_id, b.subspan(2, 8));
    copy_into(key.key, b.subspan(10, 32));
    return key;
}

ShippedKey read_shipped_key(std::string_view base64) {
    // The two stages keep apart which step failed. decoded=false carries the base64 decoder's
    // reason; decoded=true carries the public-key parser's text.
    auto text = decode_base64_text("公钥", base64);
    if (!text) return std::unexpected(ShippedKeyError{.decoded = false, .text = text.error()});
    auto key = parse_public_key(*text);
    if (!key) return std::unexpected(ShippedKeyError{.decoded = true, .text = key.error().text});
    return *key;
}

std::expected<Signature, SignatureError> parse_signature(std::string_view file_text) {
    constexpr auto kind = SignatureErrorKind::bad_signature_format;
    auto lines = split_lines(file_text);
    // Exactly four lines are required, so a trailing blank line or a missing global signature is
    // refused. The untrusted comment is checked only for its prefix and is never read.
    if (lines.size() != 4) return fail(kind, fmt::format("signature: expected 4 lines, found {}", lines.size()));
    if (!lines[0].starts_with(untrusted_prefix))
        return fail(kind, "signature: the first line does not start with \"untrusted comment: \"");
    if (!lines[2].starts_with(trusted_prefix))
        return fail(kind, "signature: the third line does not start with \"trusted comment: \"");

    // Both blobs are decoded before the tag is examined, so a base64 or length error on either
    // line is reported ahead of an unknown algorithm.
    auto blob = decode_blob(kind, "signature", lines[1], signature_blob_size);
    if (!blob) return std::unexpected(blob.error());
    auto global = decode_blob(kind, "global signature", lines[3], global_signature_size);
    if (!global) return std::unexpected(global.error());

    std::span<const std::uint8_t> b = *blob;
    Signature sig;
    if (b[0] == 'E' && b[1] == 'd') {
        sig.algorithm = SignatureAlgorithm::legacy;
    } else if (b[0] == 'E' && b[1] == 'D') {
        sig.algorithm = SignatureAlgorithm::prehashed;
    } else {
        return fail(kind, fmt::format("signature: unknown algorithm {}, expected \"Ed\" or \"ED\"",
                                      algorithm_text(b.first(2))));
    }
    copy_into(sig.key_id, b.subspan(2, 8));
    copy_into(sig.signature, b.subspan(10, 64));
    // Everything after the prefix is kept as it is, spaces included, because these exact bytes are
    // what the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(sig.global_signature, std::span<const std::uint8_t>(*global));
    return sig;
}

namespace {

using Prehash = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// This runs before any cryptography, so a file signed by another key reports key_id_mismatch
// rather than signature_invalid, and both ids appear in the text.
std::expected<void, SignatureError> check_key_id(const PublicKey& key, const Signature& signature) {
    if (signature.key_id == key.key_id) return {};
    return fail(SignatureErrorKind::key_id_mismatch,
                fmt::format("signed with key {}, but the public key is {}", key_id_text(signature.key_id),
                            key_id_text(key.key_id)));
}

// `ok` is the verifier's answer over the message; the trusted comment is only worth
// something if it is bound to this very signature.
std::expected<Verified, SignatureError> finish(const PublicKey& key, const Signature& signature, int ok) {
    // `ok` follows libsodium's convention, where 0 means valid. The global message is the 64
    // signature bytes followed directly by the comment bytes with no separator, so a comment "v"
    // gives a 65-byte message.
    if (ok != 0) return fail(SignatureErrorKind::signature_invalid, "the signature does not match the file");
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0) {
        return fail(SignatureErrorKind::trusted_comment_invalid, "the signature of the trusted comment does not hold");
    }
    return Verified{signature.trusted_comment};
}

int verify_message(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
    return crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data());
}

std::string unreadable_text(int error) { return fmt::format("the file cannot be read: {}", errno_text(error)); }

// Streams the file from offset 0 with pread, in 256 KiB chunks, into an unkeyed BLAKE2b of maximum
// length (64 bytes). It retries on EINTR and stops at the first zero-length read. pread leaves the
// descriptor's own offset unchanged.
std::expected<Prehash, SignatureError> hash_file(int fd) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(SignatureErrorKind::message_unreadable, unreadable_text(errno));
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        offset += n;
    }
    Prehash hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

// The whole file as read-only memory the kernel pages in from the file itself.
class Mapping {
public:
    // The size comes from fstat. An empty file is not mapped, because mmap rejects a zero length;
    // data_ then stays null and bytes() yields an empty span.
    static std::expected<Mapping, SignatureError> of(int fd) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return fail(SignatureErrorKind::message_unreadable, unreadable_text(errno));
        Mapping m;
        m.size_ = static_cast<std::size_t>(info.st_size);
        if (m.size_ == 0) return m;
        void* at = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return fail(SignatureErrorKind::message_unreadable, unreadable_text(errno));
        m.data_ = static_cast<const std::uint8_t*>(at);
        return m;
    }
    // Moving nulls the source's pointer so that only one destructor unmaps the region; assignment
    // is deleted, so a mapping is never replaced in place.
    Mapping(Mapping&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping() {
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ == nullptr ? 0 : size_}; }

private:
    Mapping() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::expected<Verified, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                               const Signature& signature) {
    ensure_sodium();
    if (auto same = check_key_id(key, signature); !same) return std::unexpected(same.error());
    if (signature.algorithm == SignatureAlgorithm::legacy)
        return finish(key, signature, verify_message(key, signature, message));
    Prehash hash{};
    // Same unkeyed, maximum-length hash as hash_file, so a message in memory and the same bytes in
    // a file are checked against an identical prehash.
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    return finish(key, signature, verify_message(key, signature, hash));
}

std::expected<Verified, SignatureError> verify_file(const PublicKey& key, int fd, const Signature& signature) {
    ensure_sodium();
    if (auto same = check_key_id(key, signature); !same) return std::unexpected(same.error());
    // Ed25519 over the raw message needs all of it at once, so the legacy form maps the file,
    // while the prehashed form streams it through hash_file.
    if (signature.algorithm == SignatureAlgorithm::legacy) {
        auto mapped = Mapping::of(fd);
        if (!mapped) return std::unexpected(mapped.error());
        return finish(key, signature, verify_message(key, signature, mapped->bytes()));
    }
    auto hash = hash_file(fd);
    if (!hash) return std::unexpected(hash.error());
    return finish(key, signature, verify_message(key, signature, *hash));
}

std::expected<Verified, SignatureError> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                                               std::string_view signature_file_text) {
    // A signature text that fails to parse returns its format error before the key or the message
    // is looked at.
    auto signature = parse_signature(signature_file_text);
    if (!signature) return std::unexpected(signature.error());
    return verify(key, message, *signature);
}

std::expected<void, SignatureError> verify_signed_version(std::string_view trusted_comment, std::string_view version) {
    constexpr std::string_view tag = "version:";
    bool named = false;
    std::size_t pos = 0;
    while (pos < trusted_comment.size()) {
        auto end = trusted_comment.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = trusted_comment.size();
        auto token = trusted_comment.substr(pos, end - pos);
        // When `end` is the comment's size, pos moves past it and the loop ends; otherwise it
        // skips the one separator found.
        pos = end + 1;
        if (!token.starts_with(tag) || token.size() == tag.size()) continue;
        auto named_version = token.substr(tag.size());
        if (named_version != version) {
            return fail(SignatureErrorKind::signed_version_mismatch,
                        fmt::format("the signature is for version {}, not {}", named_version, version));
        }
        named = true;
    }
    if (!named) {
        return fail(SignatureErrorKind::signed_version_missing,
                    fmt::format("the signature names no version (expected version:{})", version));
    }
    return {};
}

}  // namespace lumexa
