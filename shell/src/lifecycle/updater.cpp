/*
 * Turns an update description into an offered release, streams the release archive into an unnamed
 * file, checks its minisign signature and hands the file to the installer. Updater::build
 * validates and normalises the settings once. check fetches the description, and
 * read_update_description keeps only a newer version for the configured target. download writes
 * each piece to a file made on the first piece, then verify_update_archive reads that file back,
 * and install unpacks it. Every failure becomes an UpdateError whose kind tells the caller which
 * step refused.
 */
#include "lifecycle/updater.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/archive.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/minisign.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace lumexa {

namespace {

using Fail = std::unexpected<UpdateError>;

UpdateError error(UpdateErrorKind kind, std::string text) { return UpdateError{kind, std::move(text)}; }

// The address as the parser writes it, when it is an https one.
std::optional<std::string> https_address(std::string_view text) {
    // The parser's href is returned instead of the input, so kept addresses are in its normalised
    // form; unparsable text and every other scheme, http included, give none.
    auto url = parse_url(text);
    if (!url || url->scheme != "https") return std::nullopt;
    return url->href();
}

}  // namespace

bool refused_for_signature(UpdateErrorKind kind) {
    switch (kind) {
        case UpdateErrorKind::signature_invalid:
        case UpdateErrorKind::signature_not_text:
        case UpdateErrorKind::signed_version_missing:
        case UpdateErrorKind::signed_version_mismatch: return true;
        default: return false;
    }
}

std::expected<std::optional<DesktopUpdate>, UpdateError> read_update_description(std::string_view text,
                                                                                 std::string_view target,
                                                                                 const SemVer& running) {
    auto bad = [](std::string why) { return Fail(error(UpdateErrorKind::description, std::move(why))); };
    static constexpr json::Field description_fields[] = {{"version", json::Kind::text},
                                                         {"platforms", json::Kind::object}};
    auto doc = json::read_record(text, "UpdateDescription", description_fields);
    if (!doc) return bad(fmt::format("the update description is unusable: {}", doc.error().text()));
    auto version = json::take<std::string>(*doc, 0);
    if (!version) return bad("the update description has no version");
    auto offered = parse_semver(*version);
    if (!offered) return bad(fmt::format("the announced version {} is not a semantic version", utf8_lossy(*version)));
    // Equal and lower versions are never offered, whatever else the description says.
    if (semver_compare(*offered, running) <= 0) return std::optional<DesktopUpdate>();

    auto platforms = json::take<std::string>(*doc, 1);
    if (!platforms) return bad("the update description has no platforms");
    // Not static like the other field tables, since its one field name is the caller's target.
    const json::Field platform_fields[] = {{target, json::Kind::object}};
    auto entries = json::read_record(*platforms, "Platforms", platform_fields);
    if (!entries) return bad(fmt::format("the platforms are unusable: {}", entries.error().text()));
    auto entry_text = json::take<std::string>(*entries, 0);
    if (!entry_text) return bad(fmt::format("the update description has no entry for {}", target));
    static constexpr json::Field entry_fields[] = {{"url", json::Kind::text}, {"signature", json::Kind::text}};
    auto entry = json::read_record(*entry_text, "Platform", entry_fields);
    if (!entry) return bad(fmt::format("the entry for {} is unusable: {}", target, entry.error().text()));
    auto url = json::take<std::string>(*entry, 0);
    auto signature = json::take<std::string>(*entry, 1);
    if (!url) return bad(fmt::format("the entry for {} has no url", target));
    if (!signature) return bad(fmt::format("the entry for {} has no signature", target));
    // The stored url is the parser's form of the address, not the text as announced.
    auto archive = https_address(*url);
    if (!archive) return bad(fmt::format("the archive address of {} is not https", target));
    return std::optional<DesktopUpdate>(
        DesktopUpdate{.version = std::move(*version), .url = std::move(*archive), .signature = std::move(*signature)});
}

// Errors are reported in order: undecodable text, then a malformed signature, then the verifier's
// result on the file, then the signed version. An unreadable file becomes archive_file, and any
// other verifier refusal becomes signature_invalid.
std::expected<void, UpdateError> verify_update_archive(int archive_fd, std::string_view signature_base64,
                                                       const PublicKey& key, std::string_view version,
                                                       bool require_signed_version) {
    // Read as the manifest's signature is: one decoder for every signature text.
    auto signature_text = base64_text(signature_base64);
    // The not_text case is tested first, since the next check takes every remaining decoding
    // failure as not base64.
    if (!signature_text && signature_text.error().kind == Base64TextError::Kind::not_text)
        return Fail(error(UpdateErrorKind::signature_not_text, "the signature is not text"));
    if (!signature_text)
        return Fail(error(UpdateErrorKind::signature_not_base64,
                          fmt::format("the signature is not base64: {}", signature_text.error().detail)));
    auto signature = parse_signature(*signature_text);
    if (!signature) return Fail(error(UpdateErrorKind::signature_invalid, signature.error().text));
    auto verified = verify_file(key, archive_fd, *signature);
    if (!verified) {
        auto kind = verified.error().kind == SignatureErrorKind::message_unreadable
                        ? UpdateErrorKind::archive_file
                        : UpdateErrorKind::signature_invalid;
        return Fail(error(kind, verified.error().text));
    }
    if (require_signed_version) {
        // Only a missing version in the trusted comment gets its own kind; every other failure of
        // this check counts as a mismatch.
        if (auto named = verify_signed_version(verified->trusted_comment, version); !named) {
            auto kind = named.error().kind == SignatureErrorKind::signed_version_missing
                            ? UpdateErrorKind::signed_version_missing
                            : UpdateErrorKind::signed_version_mismatch;
            return Fail(error(kind, named.error().text));
        }
    }
    return {};
}

// Checks run in a fixed order and the first failing one is reported; the endpoint is replaced by
// its normalised https form before the Updater keeps it.
std::expected<Updater, UpdateError> Updater::build(UpdaterConfig config) {
    auto bad = [](std::string why) { return Fail(error(UpdateErrorKind::settings, std::move(why))); };
    auto endpoint = https_address(config.endpoint);
    if (!endpoint) return bad("the update description address is not https");
    config.endpoint = std::move(*endpoint);
    if (config.target.empty()) return bad("no update target is set");
    if (!config.client) return bad("no HTTP client");
    if (config.executable.empty() || !config.executable.has_parent_path())
        return bad("the running executable is not known");
    if (config.app_id.empty()) return bad("no application id is set");
    if (config.work_dir.empty()) return bad("no work folder is set");
    if (!config.pubkey) return bad(fmt::format("the update key is unusable: {}", config.pubkey.error().text));
    if (!config.running) return bad("the running version is not a semantic version");
    // The running version is taken out before the call, since the order in which the two arguments
    // are built is unspecified and config may already be moved from.
    SemVer running = *config.running;
    return Updater(std::move(config), std::move(running));
}

rt::Task<std::expected<std::optional<DesktopUpdate>, UpdateError>> Updater::check() const {
    // The copied shared pointer keeps the client alive while the request is suspended.
    auto client = config_.client;
    HttpRequestOptions options{.timeout = update_description_timeout, .max_body = update_description_size_cap};
    auto got = co_await http_get(*client, config_.endpoint, std::move(options));
    if (!got) {
        // Only an answered error status counts as status; every other transfer failure is network.
        auto kind = got.error().kind == HttpErrorKind::status ? UpdateErrorKind::status : UpdateErrorKind::network;
        co_return Fail(error(kind, got.error().text));
    }
    co_return read_update_description(got->body, config_.target, running_);
}

namespace {

// Thrown from the chunk handler when the archive's file takes no more.
struct ArchiveUnwritable {
    std::string text;
};

// A file of its own for the archive, with no name left behind: a crash leaves nothing, and
// nobody else can open it. Beside the application folder when that is on a disk with room
// for the announced length, since the archive is unpacked there anyway; a work folder in
// memory (a runtime folder) would hold the whole archive in RAM.
std::expected<DownloadedArchive, UpdateError> archive_file(const UpdaterConfig& config, const DesktopUpdate& update,
                                                           std::optional<std::uint64_t> total) {
    // The archive goes into the parent of the executable's folder when it can. With 300 MiB
    // announced and 200 MiB free there, or on a memory file system, or when the room is unknown,
    // the work folder is used instead. With no announced total, any on-disk room is accepted.
    const std::filesystem::path app_dir = config.executable.parent_path();
    const std::filesystem::path beside = app_dir.parent_path();
    if (auto room = paths::folder_room(beside); room && !room->in_memory && (!total || room->free_bytes >= *total)) {
        // For an application folder named lumexa the prefix is ".lumexa.download-"; if the unnamed
        // file cannot be made, the work folder is tried.
        auto fd = paths::create_unnamed_file(beside, fmt::format(".{}.download-", app_dir.filename().string()));
        if (fd) return DownloadedArchive{.file = std::move(*fd), .size = 0};
    }
    const std::string name = fmt::format("update-{}.tar.gz", update.version);
    auto fd = paths::create_private_file(config.work_dir, name);
    if (!fd) return Fail(error(UpdateErrorKind::archive_file, fmt::format("新版的包存不下：{}", fd.error())));
    std::error_code ignored;
    // Removing the name right after opening leaves only the descriptor; a failed removal is
    // ignored and leaves the name in place.
    std::filesystem::remove(config.work_dir / name, ignored);
    return DownloadedArchive{.file = std::move(*fd), .size = 0};
}

UpdateError download_failure(const HttpError& failed, std::chrono::milliseconds within) {
    // within is cut to whole seconds, so 90500 ms reads as 90.
    if (failed.kind == HttpErrorKind::timeout)
        return error(
            UpdateErrorKind::network,
            fmt::format("新版 {} 秒内没下载完", std::chrono::duration_cast<std::chrono::seconds>(within).count()));
    return error(failed.kind == HttpErrorKind::status ? UpdateErrorKind::status : UpdateErrorKind::network,
                 failed.text);
}

}  // namespace

rt::Task<std::expected<DownloadedArchive, UpdateError>> Updater::download(const DesktopUpdate& update,
                                                                          std::chrono::milliseconds within,
                                                                          OnChunk on_chunk, OnFinish on_finish) const {
    auto client = config_.client;
    DesktopUpdate offered = update;  // the caller's copy may not outlive the suspension
    // Made with the first piece, once the announced length (or its absence) is known.
    std::optional<DownloadedArchive> archive;
    HttpRequestOptions options;
    options.timeout = within;
    options.rate_window = config_.rate_window;
    options.max_body = config_.max_archive_bytes;
    // The handler captures this frame by reference, which holds because it runs only while
    // http_get is awaited below. The file is made on the first piece so that the piece's announced
    // total can choose its place. Each piece is written before it is counted and reported.
    options.on_chunk = [&](const HttpChunk& chunk) {
        if (!archive) {
            auto made = archive_file(config_, offered, chunk.total);
            // The handler returns nothing, so a file that cannot be made or written stops the
            // transfer by throwing, caught around the request.
            if (!made) throw ArchiveUnwritable{made.error().text};
            archive = std::move(*made);
        }
        if (auto written = proc::write_all(archive->file.get(), chunk.data); !written)
            throw ArchiveUnwritable{fmt::format("新版的包存不下：{}", written.error())};
        archive->size += chunk.data.size();
        if (on_chunk) on_chunk(chunk.data.size(), chunk.total);
    };
    // This initial error is never read: the request either assigns got or the catch returns.
    std::expected<HttpResponse, HttpError> got = std::unexpected(HttpError{});
    try {
        got = co_await http_get(*client, offered.url, std::move(options));
    } catch (const ArchiveUnwritable& unwritable) {
        co_return Fail(error(UpdateErrorKind::archive_file, unwritable.text));
    }
    if (!got) co_return Fail(download_failure(got.error(), within));
    if (!archive) {
        // An empty body: nothing came to make the file with, and the signature decides.
        auto made = archive_file(config_, offered, 0);
        if (!made) co_return Fail(made.error());
        archive = std::move(*made);
    }
    // The signature is checked against the file as written; returning an error drops the archive,
    // and closing its descriptor frees the unnamed file.
    if (auto verified = verify_update_archive(archive->file.get(), offered.signature, *config_.pubkey, offered.version,
                                              config_.require_signed_version);
        !verified)
        co_return Fail(verified.error());
    // Reached only by an archive that verified; no failure path calls on_finish.
    if (on_finish) on_finish();
    co_return std::move(*archive);
}

// The unpacked-size limit is max_archive_bytes times unpacked_size_factor, which is 2 GiB with the
// default 512 MiB. The archive is taken by value, so its descriptor is released when install
// returns, whatever the result.
std::expected<void, UpdateError> Updater::install(const DesktopUpdate& /*update*/, DownloadedArchive archive) const {
    auto done =
        install_archive(archive.file.get(), config_.executable.parent_path(), config_.executable.filename().string(),
                        config_.app_id, config_.max_archive_bytes * unpacked_size_factor);
    if (!done) return Fail(error(UpdateErrorKind::install, done.error()));
    return {};
}

}  // namespace lumexa
