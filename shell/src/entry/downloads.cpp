#include "entry/downloads.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "record/app.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace lumexa {

namespace {
constexpr std::string_view target = "lumexa::window";

// Follows links: a dangling link reads as nothing and so counts as free.
bool occupied(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The address as the parser writes it, so that two spellings of one address are one entry.
std::string download_key(const std::string& url) {
    auto parsed = parse_url(url);
    return parsed ? parsed->href() : url;
}

bool is_folder(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh home has no Downloads folder yet, and WebKit would fail every download into it.
bool ensure_folder(const std::filesystem::path& folder) {
    if (is_folder(folder)) return true;
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_folder(folder);
}

std::string last_component(const std::string& text) {
    auto slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}
}  // namespace

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                         const std::set<std::filesystem::path>& reserved) {
    std::string name = last_component(utf8_lossy(proposed.filename().native()));
    name = last_component(name);
    if (name.empty() || name == "." || name == "..") name = "download";
    std::string stem = name, extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    std::filesystem::path candidate = folder / name;
    auto taken = [&](const std::filesystem::path& p) { return occupied(p) || reserved.contains(p); };
    for (unsigned long n = 1; taken(candidate); ++n) candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    return candidate;
}

std::optional<std::filesystem::path> download_requested(App& app, DownloadMap& map, const std::string& url,
                                                        const std::filesystem::path& proposed) {
    std::lock_guard lock(map.lock);
    auto folder = app.desktop().download_dir();
    if (!folder || !ensure_folder(*folder)) {
        LOG_WARN(target, "download.no_folder");
        return std::nullopt;
    }
    std::filesystem::path chosen = free_download_path(*folder, proposed, map.reserved);
    LOG_INFO(target, "download.start file={}", path_text(chosen.filename()));
    map.files[download_key(url)] = chosen;
    map.reserved.insert(chosen);
    return chosen;
}

void download_finished(App& app, DownloadMap& map, const std::string& url, std::optional<std::filesystem::path> file,
                       bool success) {
    std::lock_guard lock(map.lock);
    // Finished either way: the file is on disk now, or its name is free again.
    if (file) map.reserved.erase(*file);
    if (auto it = map.files.find(download_key(url)); it != map.files.end()) {
        file = it->second;
        map.files.erase(it);
        map.reserved.erase(*file);
    }
    if (success && file) {
        if (auto shown = reveal_in_file_manager(app, *file); !shown) LOG_WARN(target, "download.reveal_failed error={}", shown.error());
    } else {
        LOG_WARN(target, "download.finished success={}", success ? "true" : "false");
    }
}

}  // namespace lumexa
