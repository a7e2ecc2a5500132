// Keys and signatures made by the real `minisign` tool, so tests check our verifier against
// the files the release tooling actually writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumexa::testing {

enum class SignMode { prehashed, legacy };

struct MinisignKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;  // not password-protected

    // The public-key file as the tool wrote it (comment line and key line).
    std::string public_text() const;
    // The whole public-key file in base64, as the bundle configuration holds it.
    std::string public_base64() const;
};

// A fresh key pair "<name>.pub" / "<name>.key" in `dir`. Throws when the tool fails.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name = "minisign");

// Signs an existing file and returns the text of the signature file (also left next to it
// as "<file>.minisig"). No trusted comment leaves the tool's default one. Throws when the
// tool fails.
std::string minisign_sign_file(const MinisignKey& key, const std::filesystem::path& file,
                               const std::optional<std::string>& trusted_comment = std::nullopt,
                               SignMode mode = SignMode::prehashed);

// Writes the bytes to "<dir>/<name>" and signs that file.
std::string minisign_sign_bytes(const MinisignKey& key, const std::filesystem::path& dir, const std::string& name,
                                std::string_view bytes,
                                const std::optional<std::string>& trusted_comment = std::nullopt,
                                SignMode mode = SignMode::prehashed);

// Whether `minisign -V` accepts the signature text for the file.
bool minisign_tool_verifies(const MinisignKey& key, const std::filesystem::path& file, std::string_view signature_text);

}  // namespace lumexa::testing
