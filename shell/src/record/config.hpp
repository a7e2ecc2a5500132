// The application context: the compiled-in bundle configuration, the access rules and the
// embedded pages, built once at start and read-only afterwards.
#pragma once

#include "base/core.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "base/version.hpp"
#include "desktop/desktop.hpp"
#include "lumexa/bundle_config.hpp"

namespace lumexa {

struct PackageIdentity {
    std::string_view name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view short_name;
};

// How long each road's download of the archive may take in all. A download that cannot make
// it at the rate of its last minute is given up as soon as that is seen; one that keeps up is
// never cut short before the bound. The required update holds the user's start-up on the
// splash with no way out, so its bound is what a person waits in front of a moving download
// row before giving up on the app: ten minutes, enough for an archive of a few MiB on a link
// of a few KiB a second. The background road holds nothing, the user works meanwhile: it
// waits two hours for an honest slow link.
inline constexpr std::chrono::seconds required_download_bound = std::chrono::minutes(10);
inline constexpr std::chrono::seconds background_download_bound = std::chrono::hours(2);

struct UpdaterSettings {
    std::string_view endpoint;
    std::string_view pubkey;
    bool require_signed_version;
    std::string_view target;
    // The largest update archive the updater downloads.
    std::uint64_t max_archive_bytes;
    // The bounds above, and the stretch a download's rate is judged over (none: the distribution
    // client's own, a minute). Shorter only in tests.
    std::chrono::milliseconds required_bound = required_download_bound;
    std::chrono::milliseconds background_bound = background_download_bound;
    std::optional<std::chrono::milliseconds> rate_window = std::nullopt;
};

struct EmbeddedAssetTable {
    std::span<const bundle::EmbeddedPage> pages;
    std::vector<std::string> global_hashes;
    // "/index.html" has no inline script or style: its list is empty.
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::span<const bundle::WindowEntry> windows;
    std::span<const std::string_view> csp;  // the directives, in order
    bool global_page_api;
    std::span<const std::string_view> capabilities;
    UpdaterSettings updater;
};

// The oldest platform release the shell runs.
inline constexpr std::string_view MIN_PLATFORM = "1.9.0";

// The shell's own version, read once where it enters, in each grammar it is compared in.
struct ShellVersion {
    // In the platform's grammar, against a manifest's min_desktop and in the platform plan;
    // none for a development build ("0.0.0") and for a text that does not read.
    std::optional<Version> desktop;
    // As a semantic version, against the releases the update description announces; none
    // when the text is not one.
    std::optional<SemVer> semver;
};
ShellVersion read_shell_version(std::string_view text);

struct AppContext {
    AppConfig config;
    EmbeddedAssetTable assets;
    PackageIdentity package;
    // The package version, read.
    ShellVersion version;
    // MIN_PLATFORM, read.
    Version min_platform;
    std::span<const unsigned char> icon_rgba;      // 32 x 32, four bytes a pixel
    std::span<const bundle::IconFile> icon_files;  // PNG files of the same icon
    std::span<const bundle::CommandGrant> grants;
};

EmbeddedAssetTable embedded_asset_table();
AppContext build_app_context(EmbeddedAssetTable assets);

// Makes `text` the shell's version everywhere the context holds it (a trial build that
// reports a later release, a test's shell of another version); `text` must outlive it.
void set_shell_version(AppContext& context, std::string_view text);

// Builds the context on a thread with an 8 MiB stack, as the framework would; a thread
// that cannot be made ends the process.
AppContext build_context_on_thread(EmbeddedAssetTable assets);

const bundle::WindowEntry* window_entry(const AppContext& context, std::string_view label);

// A page served from the embedded table: its bytes decompressed, its MIME type, and the
// content security policy sent with it (script-src extended by the hash sources).
struct ServedPage {
    std::string mime_type;
    std::string body;
    std::string csp;
};
std::optional<ServedPage> serve_embedded_page(const AppContext& context, std::string_view path);

// Whether a page command may run: the command has a grant whose origin context admits the
// caller (local pages only) and whose window pattern names the calling window.
bool command_admitted(const AppContext& context, std::string_view command, bool caller_is_local,
                      std::string_view window_label);

// What the window system's backend needs of the configuration; the context must outlive it
// (pages are served from it).
DesktopSettings desktop_settings(const AppContext& context);

}  // namespace lumexa
