/*
 * Builds the read-only application context from the compiled-in bundle tables, then answers
 * questions against it: which window entry a label names, which embedded page a path serves, and
 * whether a grant admits a command. Pages are stored Brotli-compressed; serving one decompresses
 * it in full and pairs it with a MIME type picked by extension and a content security policy whose
 * script-src carries the hash sources. desktop_settings hands over a page callback that holds the
 * context by reference.
 */
#include "record/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace lumexa {

namespace {

// A compiled-in version that does not read is a broken build: it ends the process.
Version compiled_version(std::string_view name, std::string_view text) {
    // Returns only a parsed version; a failure prints the name and the error and aborts, so
    // callers never handle an error.
    auto parsed = parse_version(text);
    if (!parsed) {
        const auto message = fmt::format("{} 是合法的版本: {}\n", name, debug_version_error(parsed.error()));
        std::fputs(message.c_str(), stderr);
        std::abort();
    }
    return *parsed;
}

}  // namespace

ShellVersion read_shell_version(std::string_view text) {
    // The semantic form is always attempted; for "0.0.0" the desktop form stays empty without
    // parsing, and for any other text it is set only when parse_version accepts it.
    ShellVersion version{.desktop = std::nullopt, .semver = parse_semver(text)};
    if (text == "0.0.0") return version;
    if (auto parsed = parse_version(text)) version.desktop = *parsed;
    return version;
}

void set_shell_version(AppContext& context, std::string_view text) {
    // All three places take the same text together, so config, package and the parsed version
    // never disagree; the views point into text.
    context.config.version = text;
    context.package.version = text;
    context.version = read_shell_version(text);
}

EmbeddedAssetTable embedded_asset_table() {
    EmbeddedAssetTable table;
    // The pages are viewed, not copied: the span refers to the bundle's static array.
    table.pages = std::span(bundle::embedded_pages, bundle::embedded_page_count);
    // Hashes in global_hashes reach every page's script-src; an entry in page_hashes adds to one
    // page only.
    table.global_hashes.emplace_back(bundle::splash_js_hash_source);
    table.page_hashes.push_back({"/index.html", {}});
    return table;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
    AppContext context{
        .config =
            AppConfig{
                .product_name = bundle::product_name,
                .version = bundle::version,
                .identifier = bundle::identifier,
                .windows = std::span(bundle::window_entries),
                .csp = std::span(bundle::content_security_policy),
                .global_page_api = bundle::global_page_api,
                .capabilities = std::span(bundle::capabilities),
                .updater =
                    UpdaterSettings{
                        .endpoint = bundle::updater_endpoint,
                        .pubkey = bundle::updater_pubkey,
                        .require_signed_version = bundle::updater_require_signed_version,
                        .target = bundle::updater_target,
                        .max_archive_bytes = bundle::updater_max_archive_bytes,
                    },
            },
        .assets = std::move(assets),
        .package =
            PackageIdentity{
                .name = bundle::package_name,
                .version = bundle::version,
                .authors = bundle::package_authors,
                .description = bundle::package_description,
                .short_name = bundle::package_short_name,
            },
        .version = read_shell_version(bundle::version),
        .min_platform = compiled_version("MIN_PLATFORM", MIN_PLATFORM),
        .icon_rgba = std::span(bundle::window_icon_rgba),
        .icon_files = std::span(bundle::icon_files, bundle::icon_file_count),
        .grants = std::span(bundle::command_grants),
    };
    return context;
}

namespace {
struct ContextJob {
    EmbeddedAssetTable assets;
    std::optional<AppContext> result;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = build_app_context(std::move(job->assets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
        std::exit(101);
    }
    return nullptr;
}
}  // namespace

// The job lives on this stack and is touched only by the new thread until pthread_join returns, so
// no lock is needed between them.
AppContext build_context_on_thread(EmbeddedAssetTable assets) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
        pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attr);
    // After the join, result is filled, since a std::exception in the thread exits the process
    // with status 101.
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

// Linear scan in configuration order; the first entry with a matching label wins, null when none
// does.
const bundle::WindowEntry* window_entry(const AppContext& context, std::string_view label) {
    for (const auto& entry : context.config.windows)
        if (entry.label == label) return &entry;
    return nullptr;
}

namespace {
// Only .html, .css and .js get a text type; "/app.svg", for example, is served as
// application/octet-stream.
std::string_view mime_for(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    BrotliDecoderResult r;
    // Decodes 16 KiB at a time, appending what each pass produced; the loop repeats only while the
    // decoder has more output pending, so a truncated stream stops with another result and is
    // rejected below.
    do {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// script-src gains the hash sources; every other directive is sent as configured.
std::string page_csp(const AppContext& context, std::string_view path) {
    // Starts from the global hashes and appends those of every entry naming this page, so several
    // entries for one page all contribute.
    std::vector<std::string> hashes = context.assets.global_hashes;
    for (const auto& [page, list] : context.assets.page_hashes)
        if (page == path) hashes.insert(hashes.end(), list.begin(), list.end());
    std::string out;
    for (std::string_view directive : context.config.csp) {
        if (!out.empty()) out += "; ";
        out += directive;
        // For example, directives "default-src 'self'" and "script-src 'self'" with hash h1 give
        // "default-src 'self'; script-src 'self' h1".
        if (directive.starts_with("script-src"))
            for (const auto& h : hashes) out += " " + h;
    }
    return out;
}
}  // namespace

std::optional<ServedPage> serve_embedded_page(const AppContext& context, std::string_view path) {
    // An empty path or "/" becomes /index.html, and the MIME type and policy are chosen for that
    // rewritten path.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& page : context.assets.pages) {
        if (page.path != path) continue;
        auto body = decompress(std::span(page.brotli, page.size));
        // A page that fails to decompress is reported as absent, the same as an unknown path.
        if (!body) return std::nullopt;
        return ServedPage{std::string(mime_for(path)), std::move(*body), page_csp(context, path)};
    }
    return std::nullopt;
}

bool command_admitted(const AppContext& context, std::string_view command, bool caller_is_local,
                      std::string_view window_label) {
    // Grants are tried in order and the first passing all three tests admits; a grant that fails
    // one test does not stop later grants for the same command, and the window must match exactly.
    for (const auto& grant : context.grants) {
        if (grant.command != command) continue;
        if (grant.local_only && !caller_is_local) continue;
        if (grant.window != window_label) continue;
        return true;
    }
    return false;
}

DesktopSettings desktop_settings(const AppContext& context) {
    std::vector<std::span<const unsigned char>> icon_pngs;
    // Each PNG is viewed in place through a span over the bundle's bytes.
    for (const auto& file : context.icon_files) icon_pngs.emplace_back(file.png, file.size);
    return {
        .identifier = std::string(context.config.identifier),
        .product_name = std::string(context.package.name),
        .version = std::string(context.package.version),
        .icon_rgba = context.icon_rgba,
        .icon_pngs = std::move(icon_pngs),
        .serve_page = [&context](std::string_view path) -> std::optional<PageContent> {
            auto page = serve_embedded_page(context, path);
            if (!page) return std::nullopt;
            return PageContent{std::move(page->mime_type), std::move(page->body), std::move(page->csp)};
        },
    };
}

}  // namespace lumexa
