// Downloads started by pages in "main": into the user's download folder under a name that
// overwrites nothing, shown in the file manager once finished.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace lumexa {

class App;

struct DownloadMap {
    std::mutex lock;
    std::map<std::string, std::filesystem::path> files;
    // The files of downloads under way: WebKit creates a file only once its data comes, so
    // a second download of the same name started meanwhile would otherwise pick it too.
    std::set<std::filesystem::path> reserved;
};

// The first name in `folder` that nothing occupies and that is not `reserved`: the
// suggested name, then "{stem} ({n}){extension}".
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                         const std::set<std::filesystem::path>& reserved = {});

std::optional<std::filesystem::path> download_requested(App& app, DownloadMap& map, const std::string& url,
                                                        const std::filesystem::path& proposed);
void download_finished(App& app, DownloadMap& map, const std::string& url, std::optional<std::filesystem::path> file,
                       bool success);

}  // namespace lumexa
