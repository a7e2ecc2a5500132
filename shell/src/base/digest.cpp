#include "base/digest.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <map>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

#include "base/guarded.hpp"
#include "base/library.hpp"
#include "base/text.hpp"

namespace lumexa {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_base64_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", u);
}

// Why a text is not canonical base64, or empty when the only fault left is one that the
// shape checks cannot see (non-zero leftover bits).
std::string shape_error(std::string_view text) {
    std::size_t data_end = text.size();
    while (data_end > 0 && text[data_end - 1] == '=') --data_end;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (!is_base64_alphabet(text[i])) {
            if (text[i] == '=') return fmt::format("padding '=' inside the data at offset {}", i);
            return fmt::format("invalid character {} at offset {}", describe_char(text[i]), i);
        }
    }
    if (text.size() % 4 != 0) return fmt::format("length {} is not a multiple of 4", text.size());
    if (text.size() - data_end > 2) return fmt::format("too much padding at offset {}", data_end);
    if (data_end % 4 == 1) return fmt::format("truncated data at offset {}", data_end - 1);
    return {};
}

// OpenSSL's libcrypto is opened with the first digest: nothing is hashed before the window
// shows, and its relocation is a large part of the start's own cost.
#define LUMEXA_CRYPTO_FUNCTIONS(X, P) \
    X(P, Digest)                      \
    X(P, sha256)
LUMEXA_LIBRARY_TABLE(CryptoApi, EVP_, LUMEXA_CRYPTO_FUNCTIONS);

// The library in use, and what opening each library named gave: each is opened once and kept,
// a failure included, so every digest gives the same reason while that library is in use.
struct CryptoLoad {
    std::string soname = "libcrypto.so.3";
    std::map<std::string, Result<const CryptoApi*>> opened;
};
Guarded<CryptoLoad>& crypto_load() {
    static Guarded<CryptoLoad>* load = new Guarded<CryptoLoad>;  // its tables are never freed either
    return *load;
}

Result<const CryptoApi*> loaded_crypto() {
    return crypto_load().with([](CryptoLoad& load) {
        auto found = load.opened.find(load.soname);
        if (found == load.opened.end())
            found = load.opened.emplace(load.soname, load_table<CryptoApi>(load.soname.c_str())).first;
        return found->second;
    });
}

}  // namespace

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; the static only saves the repeated call.
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
    // OpenSSL's SHA-256 uses the processor's SHA extensions (or tuned vector code) where
    // libsodium's is portable C; install scripts and wheels are hashed in full, so the
    // difference is felt.
    const auto loaded = loaded_crypto();
    if (!loaded) return std::unexpected(loaded.error());
    const CryptoApi& api = **loaded;
    Sha256Digest out{};
    unsigned int length = 0;
    if (api.Digest(bytes.data(), bytes.size(), out.data(), &length, api.sha256(), nullptr) != 1 || length != out.size())
        return std::unexpected(std::string("SHA-256 could not be computed"));
    return out;
}

std::string use_crypto_library(std::string soname) {
    return crypto_load().with([&](CryptoLoad& load) { return std::exchange(load.soname, std::move(soname)); });
}

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    auto digest = sha256(bytes);
    if (!digest) return std::unexpected(digest.error());
    return hex_lower(*digest);
}

Result<std::string> sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating NUL that libsodium writes
    return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    ensure_sodium();
    if (auto why = shape_error(text); !why.empty()) return std::unexpected(std::move(why));
    // libsodium may not be handed a null buffer, and an empty vector has none.
    if (text.empty()) return std::vector<std::uint8_t>();
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t len = 0;
    // No ignore set and no end pointer: libsodium then insists on consuming the whole text,
    // on the padding, and on zero leftover bits.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(std::string("non-zero bits after the last byte (not canonical)"));
    }
    out.resize(len);
    return out;
}

std::expected<std::string, Base64TextError> base64_text(std::string_view text) {
    auto bytes = base64_decode(utf8::trim_space(text));
    if (!bytes) return std::unexpected(Base64TextError{Base64TextError::Kind::not_base64, bytes.error()});
    std::string decoded(bytes->begin(), bytes->end());
    if (utf8_lossy(decoded) != decoded) return std::unexpected(Base64TextError{Base64TextError::Kind::not_text, {}});
    return decoded;
}

Result<std::string> decode_base64_text(std::string_view label, std::string_view text) {
    auto decoded = base64_text(text);
    if (decoded) return std::move(*decoded);
    if (decoded.error().kind == Base64TextError::Kind::not_text)
        return std::unexpected(fmt::format("{} 不是文本", label));
    return std::unexpected(fmt::format("{} 不是 base64：{}", label, decoded.error().detail));
}

}  // namespace lumexa
