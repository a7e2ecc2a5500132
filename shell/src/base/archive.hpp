// Installing an update archive over the application folder: a gzip-compressed tar of the
// folder's contents, unpacked beside the folder and swapped in with renames, so that at every
// moment the folder holds either the old release or the new one, never half of each.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumexa {

// Unpacks the archive, the whole of the open file (read from its start, a block at a time),
// into `dest`, which must not exist yet. Refused, with nothing left at `dest`: a stream that
// is not exactly one complete gzip member (cut short, corrupt, or followed by other bytes), a
// tar stream longer than `max_unpacked` bytes or whose entries declare more than that, a tar
// stream with anything but zeros after its end, an entry with an absolute path or a ".."
// component, a link (symbolic or hard) that leads outside `dest`, and entries of any type but
// folder, file and link. Set-id bits are dropped.
Result<void> extract_tar_gz(int archive_fd, const std::filesystem::path& dest, std::uint64_t max_unpacked);

// The file that makes a folder the application's own: named after the application id and
// holding it. An installed application folder has it, and so has every release archive.
std::string app_marker_name(std::string_view app_id);
// Whether `dir` holds the marker of `app_id` as a regular file; the reason when not.
Result<void> check_app_marker(const std::filesystem::path& dir, std::string_view app_id);

// What keeps this process from replacing `app_dir` as install_archive does (making and
// renaming entries in its parent, removing the old release's entries from it): the folder in
// the way, as for a copy that root installed for every user, run by one of them. None when
// nothing does.
std::optional<std::filesystem::path> folder_blocking_replace(const std::filesystem::path& app_dir);

// The moments of an install a test may end the process at, to see what the next start finds.
enum class InstallStep {
    unpacking,    // the new release is half unpacked beside the folder
    staged,       // the new release is whole beside the folder
    exchanged,    // the new release is in place, the old one beside it
    removing,     // part of the old release is gone
    moved_aside,  // without the exchange: the old release moved aside, the new one not yet in
};
struct InstallHooks {
    // Called at each step, in order.
    std::function<void(InstallStep)> at;
    // Take the two renames a file system without the exchange needs.
    bool without_exchange = false;
};

// What an update interrupted earlier left beside `app_dir`, found and undone: when `app_dir`
// is gone and an old release of `app_id` waits beside it (the end came between the two
// renames), that release is put back; then every staged or old copy and every unfinished
// download of this application beside it ("." + its name + ".new-", ".old-", ".download-",
// and six characters), this user's own, is removed, folders it left read-only included.
// Nothing is done beside a folder without the marker. Gives the names removed or restored,
// and what could not be removed.
struct Leftovers {
    std::vector<std::filesystem::path> removed;
    std::optional<std::filesystem::path> restored;
    std::vector<std::string> failures;
};
Leftovers tidy_update_leftovers(const std::filesystem::path& app_dir, std::string_view app_id);

// Removes the tree at `path` (a link itself, never what it leads to), giving write and search
// permission back first to each folder of this user's that lacks it.
Result<void> remove_tree(const std::filesystem::path& path);

// Replaces `app_dir` with the archive's contents. `app_dir` must hold the marker of `app_id`:
// an executable copied into a folder it shares with other programs never has that folder
// replaced. The archive (as for extract_tar_gz) is unpacked into a new sibling folder and must hold
// `executable_name` as an executable file and the marker at its top; then the two folders
// are exchanged and the old one removed. Any failure before the exchange leaves `app_dir`
// untouched, and without the marker in `app_dir` nothing beside it is made either.
// What an earlier interrupted update left beside the folder is tidied first. Only one install or
// tidy of this process runs at a time.
Result<void> install_archive(int archive_fd, const std::filesystem::path& app_dir, std::string_view executable_name,
                             std::string_view app_id, std::uint64_t max_unpacked, const InstallHooks* hooks = nullptr);

}  // namespace lumexa
