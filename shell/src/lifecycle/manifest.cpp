/*
 * Fetches and checks the signed platform manifest and picks the newest one to trust.
 * fetch_manifest builds the addresses of the manifest and its signature in one folder and
 * downloads both under a single deadline. It then checks the shipped key, decodes and verifies the
 * signature over the exact downloaded bytes, and only after that parses the JSON and checks both
 * versions and all three hashes. fetch_newest_manifest wraps it with the state file: a manifest is
 * refused when it is a pre-release or older than the version remembered for the same base, and a
 * newer one is remembered. platform_release narrows a manifest to the fields an install reads.
 */
#include "lifecycle/manifest.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "record/shell.hpp"
#include "record/state.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/minisign.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

// In file order; the array form of the file relies on it.
constexpr std::array<json::Field, 3> raw_fields{{
    {"version", json::Kind::text, true},
    {"min_desktop", json::Kind::text, true},
    {"sha256", json::Kind::text_map, true},
}};

// Reinterprets the text in place, without a copy, so the view is valid only as long as `text` is;
// the signature is checked over exactly these bytes.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Upper case is accepted here; manifest_sha256 folds it to lower case afterwards.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A join_url failure is passed on unchanged; on success the joined address is returned as text.
Result<std::string> file_address(const Url& folder, std::string_view name) {
    auto joined = join_url(folder, name);
    if (!joined) return std::unexpected(joined.error());
    return std::string(joined->buffer());
}

// The remembered newest version, when it was seen at exactly this base.
std::optional<Version> seen_version(const std::optional<SeenManifest>& remembered, std::string_view base) {
    // A version remembered from another base does not count, so moving to a different server
    // cannot make its versions look older.
    if (!remembered || remembered->base != base) return std::nullopt;
    return remembered->version;
}

}  // namespace

// Sets only the size cap, no timeout; a failure is reported together with the address that failed.
rt::Task<Result<std::string>> fetch_bytes(const HttpClient& client, Url folder, std::string name) {
    auto address = file_address(folder, name);
    if (!address) co_return std::unexpected(address.error());
    HttpRequestOptions options{.max_body = manifest_size_cap};
    auto got = co_await http_get(client, *address, std::move(options));
    if (!got) co_return std::unexpected(fmt::format("取不到 {}：{}", *address, got.error().text));
    co_return std::move(got->body);
}

// Indexes 0, 1 and 2 follow raw_fields; the unchecked `*` on each take relies on read_record
// having already enforced all three required fields and their kinds.
Result<Raw> read_raw(std::string_view bytes) {
    auto record = json::read_record(bytes, "Raw", raw_fields);
    if (!record) return std::unexpected(record.error().text());
    Raw raw;
    raw.version = *json::take<std::string>(*record, 0);
    raw.min_desktop = *json::take<std::string>(*record, 1);
    auto hashes = *json::take<json::TextMap>(*record, 2);
    raw.sha256 = std::map<std::string, std::string>(std::make_move_iterator(hashes.begin()),
                                                    std::make_move_iterator(hashes.end()));
    return raw;
}

// Examples: 64 hex characters in upper case come back lowered; 63 characters, or any non-hex
// character, is an error; a missing name is an error that names the key.
Result<std::string> manifest_sha256(const std::map<std::string, std::string>& sha256, std::string_view name) {
    auto found = sha256.find(std::string(name));
    if (found == sha256.end()) return std::unexpected(fmt::format("{} 缺 sha256.{}", manifest_file, name));
    const auto& hash = found->second;
    bool well_formed = hash.size() == 64;
    for (char c : hash) well_formed = well_formed && is_hex_digit(c);
    if (!well_formed) return std::unexpected(fmt::format("{} 的 sha256.{} 不是 sha256", manifest_file, name));
    std::string lower = hash;
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Steps run in order: addresses, both downloads, key, signature, then values. A download failure
// is therefore reported before a bad key.
rt::Task<Result<Manifest>> fetch_manifest(const HttpClient& client, Url folder, ShippedKey key,
                                          std::chrono::seconds deadline) {
    auto manifest_address = file_address(folder, manifest_file);
    if (!manifest_address) co_return std::unexpected(manifest_address.error());
    auto sig_address = file_address(folder, manifest_sig_file);
    if (!sig_address) co_return std::unexpected(sig_address.error());

    // One deadline for both files, bodies included.
    auto both = co_await http_get_both(
        client, *manifest_address, *sig_address,
        HttpRequestOptions{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline),
                           .max_body = manifest_size_cap});
    if (!both) {
        // A timeout names the manifest file even when the signature was the slow one; any other
        // error names the failed file, picked by index 0 or 1.
        if (both.error().error.kind == HttpErrorKind::timeout)
            co_return std::unexpected(fmt::format("{} 秒内没取到 {}", deadline.count(), manifest_file));
        const auto& address = both.error().index == 0 ? *manifest_address : *sig_address;
        co_return std::unexpected(fmt::format("取不到 {}：{}", address, both.error().error.text));
    }
    const std::string& bytes = both->first.body;
    // The signature only needs to be text, so it is read lossily; the manifest bytes stay exact
    // because the signature covers them.
    const std::string sig_body = utf8_lossy(both->second.body);

    // `decoded` decides whether the key's error text gets a prefix or is used as it stands.
    if (!key)
        co_return std::unexpected(key.error().decoded ? fmt::format("公钥读不出：{}", key.error().text)
                                                      : key.error().text);

    auto sig_text = decode_base64_text(manifest_sig_file, sig_body);
    if (!sig_text) co_return std::unexpected(sig_text.error());
    auto signature = parse_signature(*sig_text);
    if (!signature) co_return std::unexpected(fmt::format("{} 读不出：{}", manifest_sig_file, signature.error().text));
    // Verification comes before any JSON parsing, so content that fails the signature is never
    // parsed.
    if (auto verified = verify(*key, bytes_of(bytes), *signature); !verified)
        co_return std::unexpected(fmt::format("{} 的签名对不上：{}", manifest_file, verified.error().text));

    auto raw = read_raw(bytes);
    if (!raw) co_return std::unexpected(fmt::format("{} 读不出：{}", manifest_file, raw.error()));
    auto version = version_error_text(parse_version(raw->version));
    if (!version) co_return std::unexpected(version.error());
    auto min_desktop = version_error_text(parse_version(raw->min_desktop));
    if (!min_desktop) co_return std::unexpected(min_desktop.error());

    // Each of the three hashes must be present and well-formed, or the whole manifest is refused.
    auto install_sh = manifest_sha256(raw->sha256, "install.sh");
    if (!install_sh) co_return std::unexpected(install_sh.error());
    auto install_ps1 = manifest_sha256(raw->sha256, "install.ps1");
    if (!install_ps1) co_return std::unexpected(install_ps1.error());
    auto wheel = manifest_sha256(raw->sha256, "wheel");
    if (!wheel) co_return std::unexpected(wheel.error());

    co_return Manifest{
        .install_sh_sha256 = std::move(*install_sh),
        .install_ps1_sha256 = std::move(*install_ps1),
        .wheel_sha256 = std::move(*wheel),
        .version = *version,
        .min_desktop = *min_desktop,
    };
}

// Copies the version, the sh hash and the wheel hash; min_desktop and the ps1 hash are not carried
// over.
PlatformRelease platform_release(const Manifest& manifest) {
    return PlatformRelease{
        .version = manifest.version,
        .install_sh_sha256 = manifest.install_sh_sha256,
        .wheel_sha256 = manifest.wheel_sha256,
    };
}

// Without a distribution base, returns nothing without fetching or logging.
rt::Task<std::optional<Manifest>> fetch_newest_manifest(Shell& shell, ShippedKey key) {
    if (!shell.dist_base) co_return std::nullopt;
    const std::string base = shell.dist_base->href();
    const auto seen = seen_version(read_remembered(shell.state_file).newest_manifest, base);

    auto fetched = co_await fetch_manifest(*shell.http, *shell.dist_base, std::move(key));
    // A step of the start-up and of the recheck: its lines belong to the start-up's story.
    if (!fetched) {
        LOG_WARN(log_target::startup, "manifest.unavailable reason={}", fetched.error());
        co_return std::nullopt;
    }
    const Version version = fetched->version;
    // Checked before any comparison, so a pre-release is never remembered.
    if (is_pre_release(version.stage)) {
        LOG_WARN(log_target::startup, "manifest.unavailable reason={}",
                 fmt::format("最新的 {} 写的是预发布 {}", manifest_file, fmt_version(version)));
        co_return std::nullopt;
    }
    // Example: with 1.4.0 remembered, 1.3.2 is refused, 1.4.0 is accepted without writing, and
    // 1.5.0 is accepted and remembered.
    if (seen && cmp_version(version, *seen) == std::strong_ordering::less) {
        LOG_WARN(log_target::startup, "manifest.unavailable reason={}",
                 fmt::format("最新的 {} 写的是 {}，比见过的 {} 旧", manifest_file, fmt_version(version),
                             fmt_version(*seen)));
        co_return std::nullopt;
    }
    // Writes only when the version is new or newer, so an equal version leaves the state file
    // untouched.
    if (!seen || cmp_version(version, *seen) == std::strong_ordering::greater) {
        update_remembered(shell.state_file,
                          [&](Remembered& r) { r.newest_manifest = SeenManifest{.version = version, .base = base}; });
    }
    LOG_INFO(log_target::startup, "manifest.ok version={} min_desktop={}", fmt_version(version),
             fmt_version(fetched->min_desktop));
    co_return std::move(*fetched);
}

}  // namespace lumexa
