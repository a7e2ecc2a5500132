// The self-updater: reads the update description, offers only a newer release, downloads
// its archive, checks the archive's minisign signature (and the version the signature was
// made for) and installs it over the application folder.
//
// The description, "latest.json":
//   {"version": "1.9.1",
//    "platforms": {"linux-x86_64": {"url": "https://…/lumexa.tar.gz",
//                                   "signature": "<base64 of the minisign signature file>"}}}
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/http.hpp"
#include "base/minisign.hpp"
#include "base/runtime.hpp"
#include "base/semver.hpp"
#include "record/config.hpp"

namespace lumexa {

enum class UpdateErrorKind {
    settings,                 // the updater cannot be built from its settings
    network,                  // no answer: connection, TLS, time limit, a broken transfer
    status,                   // the server answered with an error status
    description,              // the update description cannot be used
    signature_not_base64,     // the signature text is not base64
    signature_not_text,       // the signature decodes to bytes that are not text
    signature_invalid,        // the minisign verifier refused the signature (another key among others)
    signed_version_missing,   // the signature names no version
    signed_version_mismatch,  // the signature names another version than the description
    archive_file,             // the archive could not be kept in or read back from its file
    install,                  // the archive could not be put in place
};

struct UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::install;
    std::string text;
};

// The four kinds for which the archive was refused for its signature.
bool refused_for_signature(UpdateErrorKind kind);

// An offered release, as the description announced it.
struct DesktopUpdate {
    std::string version;  // the text as announced
    std::string url;
    std::string signature;  // base64 of the signature file
};

inline constexpr std::uint64_t default_max_archive_bytes = 512ull * 1024 * 1024;
// What an archive may unpack to, as a multiple of the largest archive taken: a release of
// binaries unpacks to two or three times its size, a small archive of zeros to gigabytes.
inline constexpr std::uint64_t unpacked_size_factor = 4;

// A downloaded archive: a file of its own with no name in any folder, so nothing but this
// descriptor reaches it and closing it frees it on every path.
struct DownloadedArchive {
    proc::Fd file;
    std::uint64_t size = 0;
};

struct UpdaterConfig {
    std::string endpoint;
    // The key the archives are signed with, as it was read where it entered.
    ShippedKey pubkey = std::unexpected(ShippedKeyError{.decoded = false, .text = "no update key was given"});
    bool require_signed_version = true;
    std::string target;
    // The running release, read where it entered; none when it is not a semantic version.
    std::optional<SemVer> running;
    std::shared_ptr<HttpClient> client;
    // The running executable; its folder is the application folder the install replaces,
    // when it holds the marker of `app_id`.
    std::filesystem::path executable;
    std::string app_id;
    // Where the archive is kept while it is checked and unpacked: a folder of this user's alone.
    std::filesystem::path work_dir{};
    // The largest archive taken; a longer body stops its download.
    std::uint64_t max_archive_bytes = default_max_archive_bytes;
    // The stretch the download's rate is judged over; none: the client's own.
    std::optional<std::chrono::milliseconds> rate_window = std::nullopt;
};

// The description read as text: no update when it announces a version that is not higher
// than the running one.
std::expected<std::optional<DesktopUpdate>, UpdateError> read_update_description(std::string_view text,
                                                                                 std::string_view target,
                                                                                 const SemVer& running);

// The signature of the archive, the whole of the open file, checked with the key; with
// `require_signed_version` the trusted comment must name `version`.
std::expected<void, UpdateError> verify_update_archive(int archive_fd, std::string_view signature_base64,
                                                       const PublicKey& key, std::string_view version,
                                                       bool require_signed_version);

inline constexpr auto update_description_timeout = std::chrono::seconds(30);
// The description is a few hundred bytes.
inline constexpr std::uint64_t update_description_size_cap = 1024 * 1024;

class Updater {
public:
    // Refuses settings it could never work with: no https description address, no target,
    // a running version that is not a semantic version, no client, no executable, no
    // application id, a key that could not be read.
    static std::expected<Updater, UpdateError> build(UpdaterConfig config);

    const UpdaterConfig& config() const { return config_; }

    rt::Task<std::expected<std::optional<DesktopUpdate>, UpdateError>> check() const;

    // Called for each piece received: its length and the announced total, if any.
    using OnChunk = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
    // Called once, after the archive verified.
    using OnFinish = std::function<void()>;
    // The archive goes straight to its file as it comes and is checked there; the memory it
    // takes does not grow with its size. The file is on a disk, not in memory: beside the
    // application folder, where the archive is unpacked, when that file system is not a
    // memory one and has room for the announced length; the work folder otherwise. The
    // download ends `within` that long, or as soon as its rate shows it cannot (HttpRequestOptions).
    rt::Task<std::expected<DownloadedArchive, UpdateError>> download(const DesktopUpdate& update,
                                                                     std::chrono::milliseconds within,
                                                                     OnChunk on_chunk = nullptr,
                                                                     OnFinish on_finish = nullptr) const;

    // Unpacks the archive over the application folder; the running files are replaced only
    // when the new ones are complete, and only in a folder with the marker. An archive that
    // unpacks to more than `unpacked_size_factor` times the largest archive is refused.
    std::expected<void, UpdateError> install(const DesktopUpdate& update, DownloadedArchive archive) const;

private:
    Updater(UpdaterConfig config, SemVer running) : config_(std::move(config)), running_(std::move(running)) {}
    UpdaterConfig config_;
    SemVer running_;
};

}  // namespace lumexa
