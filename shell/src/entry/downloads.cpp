#include "entry/downloads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record/app.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

// Linux's limit for one file name, less WebKit's suffix.
constexpr std::size_t name_budget = 255 - partial_suffix.size();

// Follows links: a dangling link reads as nothing and so counts as free.
bool occupied(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Anything at all, a link to nowhere included: WebKit would write through it.
bool anything_at(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

std::filesystem::path partial_path(const std::filesystem::path& p) {
    return std::filesystem::path(p.native() + std::string(partial_suffix));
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

// At most `size` bytes of `text`, ending at a whole UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t size) {
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

struct DownloadName {
    std::string stem;
    std::string extension;

    // Counter 0 is the name itself; the stem gives way to the counter and the extension.
    std::string numbered(unsigned long n) const {
        const std::string counter = n == 0 ? "" : fmt::format(" ({})", n);
        return fmt::format("{}{}{}", utf8_prefix(stem, name_budget - counter.size() - extension.size()), counter,
                           extension);
    }
};

// Only the last dot splits, and not a first one (".env"). An "extension" that would leave
// the stem too little room is part of the stem.
DownloadName download_name(const std::filesystem::path& proposed) {
    std::string name = last_component(last_component(utf8_lossy(proposed.filename().native())));
    if (name.empty() || name == "." || name == "..") name = "download";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > name_budget / 2) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

constexpr std::string_view private_prefix = ".lumexa-download-";

// The download's own folder beside the files it will join: mode 0700, a new name each
// time, so nothing of anyone else's is in it, and the final move stays on one file system.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& folder) {
    std::string pattern = (folder / (std::string(private_prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text(errno));
    return std::filesystem::path(pattern);
}

// Held by whichever shell runs a download in the folder; none when another one holds it.
std::shared_ptr<proc::Fd> hold_folder(const std::filesystem::path& dir) {
    auto fd = std::make_shared<proc::Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!*fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
    return fd;
}

// A name the shell makes for a private folder, and nothing else: the prefix and six letters
// or digits.
bool is_private_name(std::string_view name) {
    if (!name.starts_with(private_prefix) || name.size() != private_prefix.size() + 6) return false;
    const auto letter_or_digit = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(private_prefix.size()), name.end(), letter_or_digit);
}

// As the shell makes one: a folder itself, not a link, the user's own, closed to everyone else.
bool is_own_private_folder(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

// What downloads left behind when the shell, or its web process, ended while they ran: their
// private folders, with the partial file and the name WebKit kept for it. Only folders that are
// certainly the shell's own and that no running download holds; nothing else is touched.
void remove_stale_private_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path p = it->path();
        if (!is_private_name(p.filename().native()) || !is_own_private_folder(p)) continue;
        if (auto held = hold_folder(p)) {
            std::error_code ignored;
            std::filesystem::remove_all(p, ignored);
        }
    }
}

// Never replaces anything: file systems without RENAME_NOREPLACE get a hard link, which
// refuses an existing name in the same way. 0 or the error number.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The finished file into the download folder under its chosen name, or under the next
// free one when something took that name while the download ran.
Result<std::filesystem::path> move_into_place(const std::filesystem::path& written, const DownloadTable::Staged& staged,
                                              std::set<std::filesystem::path> taken) {
    std::filesystem::path to = staged.chosen;
    for (;;) {
        const int err = move_without_replacing(written, to);
        if (err == 0) return to;
        if (err != EEXIST) return std::unexpected(errno_text(err));
        taken.insert(to);
        to = free_download_path(staged.chosen.parent_path(), staged.proposed, taken);
    }
}

// Ends a download WebKit wrote into its private folder: the finished file is moved into
// place (its final path returned), a failed one discarded with its folder.
std::optional<std::filesystem::path> settle(DownloadTable& map, const std::filesystem::path& written, bool success) {
    const DownloadTable::Staged staged = map.staged.extract(written).mapped();
    map.reserved.erase(staged.chosen);
    std::optional<std::filesystem::path> placed;
    if (success) {
        auto moved = move_into_place(written, staged, map.reserved);
        if (!moved) {
            LOG_WARN(log_target::window, "download.move_failed file={} error={}", path_text(written), moved.error());
            return std::nullopt;  // the file stays where it is, for the user to find
        }
        placed = *moved;
    }
    std::error_code ignored;
    std::filesystem::remove_all(written.parent_path(), ignored);
    return placed;
}

// The file a finished event is about: its own, when it is one of the private files, else
// the one remembered for its address, else whatever it carries.
std::optional<std::filesystem::path> finished_file(DownloadTable& map, const std::string& key,
                                                   std::optional<std::filesystem::path> file) {
    auto entry = map.files.find(key);
    if (file && map.staged.contains(*file)) {
        if (entry != map.files.end() && entry->second == *file) map.files.erase(entry);
        return file;
    }
    if (entry == map.files.end()) return file;
    file = entry->second;
    map.files.erase(entry);
    return file;
}

// A download WebKit is about to start, with the table's lock held from the choice of its
// name until that name is reserved.
std::optional<std::filesystem::path> request_into(App& app, DownloadTable& map, const std::string& url,
                                                  const std::filesystem::path& proposed) {
    auto folder = app.desktop().download_dir();
    if (!folder || !ensure_folder(*folder)) {
        LOG_WARN(log_target::window, "download.no_folder");
        return std::nullopt;
    }
    remove_stale_private_folders(*folder);
    auto private_folder = make_private_folder(*folder);
    if (!private_folder) {
        LOG_WARN(log_target::window, "download.no_folder");
        return std::nullopt;
    }
    std::filesystem::path chosen = free_download_path(*folder, proposed, map.reserved);
    LOG_INFO(log_target::window, "download.start file={}", path_text(chosen.filename()));
    const std::filesystem::path written = *private_folder / chosen.filename();
    map.files[download_key(url)] = written;
    map.staged[written] = DownloadTable::Staged{chosen, proposed, hold_folder(*private_folder)};
    map.reserved.insert(chosen);
    return written;
}

void finish_in(App& app, DownloadTable& map, const std::string& url, std::optional<std::filesystem::path> file,
               bool success) {
    file = finished_file(map, download_key(url), std::move(file));
    if (file && map.staged.contains(*file)) file = settle(map, *file, success);
    if (success && file) {
        reveal_in_file_manager(app, *file, [](Result<void> shown) {
            if (!shown) LOG_WARN(log_target::window, "download.reveal_failed error={}", shown.error());
        });
    } else {
        LOG_WARN(log_target::window, "download.finished success={}", success ? "true" : "false");
    }
}
}  // namespace

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed,
                                         const std::set<std::filesystem::path>& reserved) {
    const DownloadName name = download_name(proposed);
    auto taken = [&](const std::filesystem::path& p) {
        return occupied(p) || anything_at(partial_path(p)) || reserved.contains(p);
    };
    std::filesystem::path candidate = folder / name.numbered(0);
    for (unsigned long n = 1; taken(candidate); ++n) candidate = folder / name.numbered(n);
    return candidate;
}

std::optional<std::filesystem::path> download_requested(App& app, DownloadMap& map, const std::string& url,
                                                        const std::filesystem::path& proposed) {
    return map.with([&](DownloadTable& table) { return request_into(app, table, url, proposed); });
}

void download_finished(App& app, DownloadMap& map, const std::string& url, std::optional<std::filesystem::path> file,
                       bool success) {
    map.with([&](DownloadTable& table) { finish_in(app, table, url, std::move(file), success); });
}

}  // namespace lumexa
