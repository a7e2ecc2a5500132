// The signed platform manifest: which platform version a folder of the distribution server
// holds, which desktop it needs, and the hash of every file an install uses. Nothing from
// the server is acted on unless its signature verifies with the updater's key.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/minisign.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "base/version.hpp"

namespace lumexa {

struct Shell;

inline constexpr std::string_view manifest_file = "platform.json";
inline constexpr std::string_view manifest_sig_file = "platform.json.sig";
inline constexpr auto manifest_deadline = std::chrono::seconds(4);
// A manifest and its signature are a few hundred bytes; anything near this is not one.
inline constexpr std::uint64_t manifest_size_cap = 1024 * 1024;

// "platform.json" as read, before any of its values is checked.
struct Raw {
    std::string version;
    std::string min_desktop;
    std::map<std::string, std::string> sha256;
};

// A manifest whose signature verified and whose values are usable.
struct Manifest {
    std::string install_sh_sha256;
    std::string install_ps1_sha256;
    std::string wheel_sha256;
    Version version;
    Version min_desktop;
};

// What an install needs of a manifest.
struct PlatformRelease {
    Version version;
    std::string install_sh_sha256;
    std::string wheel_sha256;
};

// One file of a folder of the distribution server.
rt::Task<Result<std::string>> fetch_bytes(const HttpClient& client, Url folder, std::string name);

// Both files of the folder under one deadline, then the signature, then the values. The
// deadline is another only in tests.
rt::Task<Result<Manifest>> fetch_manifest(const HttpClient& client, Url folder, ShippedKey key,
                                          std::chrono::seconds deadline = manifest_deadline);

// The JSON rules of "platform.json": an object (or an array in field order), each key once.
Result<Raw> read_raw(std::string_view bytes);

// The hash of a file named in the manifest, in lower case.
Result<std::string> manifest_sha256(const std::map<std::string, std::string>& sha256, std::string_view name);

PlatformRelease platform_release(const Manifest& manifest);

// The newest manifest of the distribution base, refused when it is a pre-release or older
// than one seen before from the same base. Every reason is logged here.
rt::Task<std::optional<Manifest>> fetch_newest_manifest(Shell& shell, ShippedKey key);

}  // namespace lumexa
