/*
 * Resolves the shell's folders from environment variables and the passwd entry, then creates
 * folders and files that only this user can change. Lookups go through a Sources pair of
 * callbacks: system_sources reads the real environment, and other sources can be passed in
 * instead. A work folder is chosen from candidate places in order, with each parent walked from
 * the root and checked, the folder made 0700, and a fresh mkdtemp sibling used when the name is
 * taken by someone else or by a link. Ownership and mode checks run on descriptors opened without
 * following a final link.
 */
#include "base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/os_error.hpp"

namespace lumexa::paths {

namespace fs = std::filesystem;

namespace {

// A missing env callback and an empty value both count as unset.
std::optional<std::string> non_empty(const Sources& sources, const char* name) {
    if (!sources.env) return std::nullopt;
    auto value = sources.env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> passwd_home_of_real_user() {
    // sysconf may return -1, in which case the buffer starts at 4096. On ERANGE the buffer doubles
    // (4096, 8192, …) until it reaches 1 MiB, after which the lookup gives none.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        return std::string(found->pw_dir);
    }
}

}  // namespace

Sources system_sources() {
    return Sources{
        .env = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        .passwd_home = passwd_home_of_real_user,
    };
}

Result<fs::path> home_dir(const Sources& sources) {
    // HOME wins when it is non-empty; otherwise the passwd callback is tried, and an empty home
    // there also counts as none.
    if (auto home = non_empty(sources, "HOME")) return fs::path(*home);
    if (sources.passwd_home)
        if (auto home = sources.passwd_home(); home && !home->empty()) return fs::path(*home);
    return std::unexpected(std::string("no home folder: HOME is not set and the user's passwd entry names none"));
}

Result<fs::path> xdg_dir(const Sources& sources, const char* variable, const fs::path& fallback_in_home) {
    if (auto value = non_empty(sources, variable)) {
        fs::path path(*value);
        // A relative value is ignored, not an error. With XDG_STATE_HOME="state" and HOME=/home/u,
        // the result is /home/u/.local/state.
        if (path.is_absolute()) return path;
    }
    auto home = home_dir(sources);
    if (!home) return std::unexpected(home.error());
    return *home / fallback_in_home;
}

Result<fs::path> log_dir(const Sources& sources, std::string_view identifier) {
    // Example: with XDG_STATE_HOME unset, HOME=/home/u and identifier "x", this gives
    // /home/u/.local/state/x.
    auto base = xdg_dir(sources, "XDG_STATE_HOME", fs::path(".local") / "state");
    if (!base) return base;
    return *base / identifier;
}

Result<fs::path> app_support_dir(const Sources& sources, std::string_view identifier) {
    auto base = xdg_dir(sources, "XDG_DATA_HOME", fs::path(".local") / "share");
    if (!base) return base;
    return *base / identifier;
}

fs::path temp_dir(const Sources& sources) {
    // Unlike the XDG variables, TMPDIR is used even when it is relative.
    if (auto value = non_empty(sources, "TMPDIR")) return fs::path(*value);
    return fs::path("/tmp");
}

std::optional<fs::path> runtime_dir(const Sources& sources) {
    auto value = non_empty(sources, "XDG_RUNTIME_DIR");
    if (!value) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::vector<fs::path> work_dir_places(const fs::path& temp, const std::optional<fs::path>& runtime,
                                      std::string_view identifier, unsigned uid, const fs::path& shared_temp) {
    // The uid in the name keeps users apart inside a shared folder. Example: temp /var/tmp,
    // runtime /run/user/1000, identifier "x", uid 1000 and shared_temp /tmp give /var/tmp/x-1000,
    // /run/user/1000/x and /tmp/x-1000. A temp of exactly /tmp adds no entry of its own.
    const std::string shared_name = fmt::format("{}-{}", identifier, uid);
    std::vector<fs::path> places;
    if (temp != fs::path("/tmp")) places.push_back(temp / shared_name);
    if (runtime) places.push_back(*runtime / identifier);
    places.push_back(shared_temp / shared_name);
    return places;
}

namespace {

constexpr std::string_view not_private_text = "工作文件夹不只归当前用户，别人也能改";

// The folder opened without following a link in its last step, checked through the open
// descriptor so that the folder checked is the folder used.
Result<void> open_and_check(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // The descriptor is closed whatever the check returns.
    auto checked = check_private_folder(fd);
    ::close(fd);
    return checked;
}

}  // namespace

// Refuses a non-directory with the ENOTDIR text, and a folder owned by another effective user or
// writable by group or others. The owner's own permission bits are not examined.
Result<void> check_private_folder(int folder_fd) {
    struct stat info {};
    if (::fstat(folder_fd, &info) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(std::string(not_private_text));
    return {};
}

namespace {

// The folder opened without following a link, made 0700 when it is this user's own and others
// may write to it (a umask of 002 makes it so), then checked through the open descriptor.
Result<void> open_and_make_private(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct stat info {};
    // Only a folder this user owns is changed. The fchmod result is ignored because
    // check_private_folder decides the outcome next.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        (void)::fchmod(fd, 0700);
    auto checked = check_private_folder(fd);
    ::close(fd);
    return checked;
}

// A folder "<name>-XXXXXX" beside the taken name that this user made earlier and that is still
// this user's alone.
std::optional<fs::path> earlier_fallback(const fs::path& folder) {
    // For a folder /tmp/x-1000 this matches "x-1000-" followed by exactly six characters, the
    // shape mkdtemp produces. lstat means links are skipped, and the first entry that passes is
    // returned in directory order.
    const std::string prefix = folder.filename().native() + "-";
    std::error_code error;
    for (fs::directory_iterator it(folder.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid())
            continue;
        if (open_and_check(it->path())) return it->path();
    }
    return std::nullopt;
}

}  // namespace

Result<proc::Fd> create_private_file(const fs::path& folder, const std::string& name) {
    // The folder is checked through its own descriptor. Any existing entry under the name is then
    // removed, ENOENT being fine, and O_EXCL with O_NOFOLLOW creates a fresh 0600 file, so nothing
    // already standing under the name is opened.
    proc::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(errno_text(errno));
    if (auto checked = check_private_folder(dir.get()); !checked) return std::unexpected(checked.error());
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
    proc::Fd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_text(errno));
    return fd;
}

Result<proc::Fd> create_unnamed_file(const fs::path& folder, std::string_view prefix) {
    proc::Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // Only a file system without unnamed files gets a name, for the moment it takes to remove it.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno_text(errno));
    std::string pattern = (folder / fmt::format("{}XXXXXX", prefix)).native();
    // mkostemp fills in the XXXXXX, and the unlink that follows leaves the descriptor as the only
    // way to reach the file.
    proc::Fd named(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!named) return std::unexpected(errno_text(errno));
    ::unlink(pattern.c_str());
    return named;
}

Result<FolderRoom> folder_room(const fs::path& folder) {
    struct statfs kind {};
    struct statvfs room {};
    if (::statfs(folder.c_str(), &kind) != 0 || ::statvfs(folder.c_str(), &room) != 0)
        return std::unexpected(errno_text(errno));
    // f_type is compared with the tmpfs and ramfs magic values to tell whether the folder lives in
    // memory. free_bytes is the count of blocks available to an unprivileged user times the
    // fragment size; for example, 1000 × 4096 gives 4,096,000.
    constexpr decltype(kind.f_type) tmpfs_magic = 0x01021994,
                                    ramfs_magic = static_cast<decltype(kind.f_type)>(0x858458f6);
    return FolderRoom{.in_memory = kind.f_type == tmpfs_magic || kind.f_type == ramfs_magic,
                      .free_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize};
}

Result<fs::path> make_private_folder(const fs::path& folder) {
    std::error_code ignored;
    // Errors while creating parents are ignored, because the mkdir below reports any that matter.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ignored);
    // EEXIST is accepted so an existing folder is reused. The lstat that follows decides whether
    // it is this user's and not a link.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISLNK(entry.st_mode) && entry.st_uid == ::geteuid()) {
        if (auto made = open_and_make_private(folder); !made) return std::unexpected(made.error());
        return folder;
    }
    // Someone else's, or a link: a name of its own that nobody can have taken first, the same
    // one at every launch while the name stays taken.
    if (auto earlier = earlier_fallback(folder)) return *earlier;
    std::string pattern = folder.native() + "-XXXXXX";
    // mkdtemp creates a new folder with mode 0700 under a name that did not exist before.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text(errno));
    fs::path fresh(pattern);
    if (auto checked = open_and_check(fresh); !checked) return std::unexpected(checked.error());
    return fresh;
}

namespace {

// The folder with every link resolved, once each folder from the root down to it is known to
// be safe from other users: owned by this user or root, and writable by nobody else unless it
// is sticky (as /tmp is), where others may add entries but not move or replace this user's.
// Anywhere else another user could swap a folder of this user's for one of their own between
// the check and the use. Missing folders are made first.
Result<fs::path> trusted_folder(const fs::path& folder) {
    std::error_code ignored;
    // Errors here are ignored; if the folder still does not exist, realpath fails and reports it.
    fs::create_directories(folder, ignored);
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return std::unexpected(errno_text(errno));
    const fs::path resolved(real);
    std::free(real);
    fs::path walked;
    // Walks the components of the resolved absolute path from "/" down. For example, /tmp, owned
    // by root with mode 1777, passes because its sticky bit is set.
    for (const auto& part : resolved) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} 不是文件夹", walked.native()));
        if (info.st_uid != ::geteuid() && info.st_uid != 0)
            return std::unexpected(fmt::format("{} 归别的用户", walked.native()));
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
            return std::unexpected(fmt::format("{} 别的用户也能改", walked.native()));
    }
    return resolved;
}

}  // namespace

// The first place that works is returned. The failure of each earlier place is joined with "; "
// into the final message, and an empty list fails with no reasons inside.
Result<fs::path> make_work_folder(const std::vector<fs::path>& places) {
    std::string why;
    for (const auto& place : places) {
        auto parent = trusted_folder(place.parent_path());
        auto made = parent ? make_private_folder(*parent / place.filename())
                           : Result<fs::path>(std::unexpected(parent.error()));
        if (made) return made;
        if (!why.empty()) why += "; ";
        why += fmt::format("{}: {}", place.native(), made.error());
    }
    return std::unexpected(fmt::format("工作文件夹建不起来（{}）", why));
}

// Example: a "Umask:\t0002" line makes the mask 02, and requested 0666 gives 0664. The +8 skips
// "\nUmask:" and the separator after it, and the number is read as octal.
unsigned creation_mode(unsigned requested) {
    unsigned mask = 022;
    // The mask defaults to 022 when /proc/self/status cannot be read or has no Umask line.
    proc::Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buffer[4096];
    ssize_t n = status ? ::read(status.get(), buffer, sizeof buffer - 1) : -1;
    if (n > 0) {
        buffer[n] = 0;
        if (const char* line = std::strstr(buffer, "\nUmask:"))
            mask = static_cast<unsigned>(std::strtoul(line + 8, nullptr, 8));
    }
    return requested & ~mask & 07777;
}

Result<fs::path> executable_path() {
    std::error_code error;
    // On Linux, /proc/self/exe is a link to the running executable, so reading it gives that
    // executable's path.
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("cannot read /proc/self/exe: {}", error.message()));
    return path;
}

}  // namespace lumexa::paths
