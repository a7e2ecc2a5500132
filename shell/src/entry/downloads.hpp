// Downloads started by pages in "main": into the user's download folder under a name that
// overwrites nothing, shown in the file manager once finished.
//
// WebKit writes a download to "<destination>.wkdownload" and renames it at the end, through
// whatever link it finds at either name. So it never writes into the download folder
// itself: each download goes into a private folder of its own inside it (made with mode
// 0700, so nothing can be planted there), and the finished file is moved into place with a
// rename that never replaces anything, taking the next free name when its own was taken
// meanwhile. A private folder that a shell ended mid-download left behind (its partial file
// in it) is removed when the next download starts.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/fd.hpp"
#include "base/guarded.hpp"

namespace lumexa {

class App;

struct DownloadTable {
    // The address of a download under way, as the parser writes it, to the file WebKit was
    // told to write.
    std::map<std::string, std::filesystem::path> files;
    struct Staged {
        std::filesystem::path chosen;    // where it goes once finished
        std::filesystem::path proposed;  // what WebKit suggested, for the next names
        // A lock on the private folder while the download runs: what a shell that ended
        // mid-download left behind is removed by the next download, but never a folder in use.
        std::shared_ptr<proc::Fd> hold;
    };
    // The file WebKit writes, in its private folder, to where it goes.
    std::map<std::filesystem::path, Staged> staged;
    // The names of downloads under way: their files appear only once they have finished,
    // so a second download of the same name started meanwhile would otherwise pick it too.
    std::set<std::filesystem::path> reserved;
};
using DownloadMap = Guarded<DownloadTable>;

// WebKit's suffix for the file it writes before it is complete.
inline constexpr std::string_view partial_suffix = ".wkdownload";

// The first name in `folder` that nothing occupies and that is not `reserved`: the
// suggested name, then "{stem} ({n}){extension}". A name is free only when its partial
// name is free too (a link or file there counts), and a long name is shortened, at whole
// UTF-8 characters and keeping its extension, so that even the partial name fits in a
// file name.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                         const std::set<std::filesystem::path>& reserved = {});

// The file WebKit is to write (inside the download's private folder), or none to refuse.
std::optional<std::filesystem::path> download_requested(App& app, DownloadMap& map, const std::string& url,
                                                        const std::filesystem::path& proposed);
void download_finished(App& app, DownloadMap& map, const std::string& url, std::optional<std::filesystem::path> file,
                       bool success);

}  // namespace lumexa
