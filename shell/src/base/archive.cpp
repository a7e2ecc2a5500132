#include "base/archive.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <array>
#include <span>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/library.hpp"
#include "base/link_map.hpp"
#include "base/text.hpp"
#include "base/os_error.hpp"

namespace lumexa {

namespace fs = std::filesystem;

namespace {

// Names from an archive are outside input: quoted, so a control character in one cannot
// forge a log line.
std::string json_safe(std::string_view name) { return json::quote(utf8_lossy(name)); }

using Fail = std::unexpected<std::string>;

// The tar stream inside the archive file, inflated strictly a block at a time: libarchive's
// own gzip reader neither checks the trailer's checksum nor notices bytes after the stream.
// It also counts what it gives out, so a small archive that unpacks to gigabytes stops at the
// limit, and it notes where the last byte that is not zero was, so the tar reader's end can
// be checked for trailing data without keeping any of the stream.
class TarStream {
public:
    TarStream(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
    ~TarStream() {
        if (ready_) inflateEnd(&zs_);
    }
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    Result<void> open() {
        // 16 + 15: a gzip wrapper only, with the largest window.
        if (inflateInit2(&zs_, 16 + 15) != Z_OK) return Fail("the decompressor could not be set up");
        ready_ = true;
        return {};
    }

    // The next piece of the tar stream; empty at its end.
    Result<std::span<const std::uint8_t>> next() {
        if (ended_) return std::span<const std::uint8_t>();
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        while (zs_.avail_out == out_.size() && !ended_) {
            if (zs_.avail_in == 0) {
                auto more = read_more();
                if (!more) return Fail(more.error());
                if (*more == 0) return Fail("the compressed stream is cut short");
            }
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (auto nothing = nothing_follows(); !nothing) return Fail(nothing.error());
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs_.avail_in == 0)) {
                return Fail(
                    fmt::format("the compressed stream is corrupt: {}", zs_.msg != nullptr ? zs_.msg : "error"));
            }
        }
        std::span<const std::uint8_t> piece(out_.data(), out_.size() - zs_.avail_out);
        if (auto counted = count(piece); !counted) return Fail(counted.error());
        return piece;
    }

    // Reads what the tar reader left to the end.
    Result<void> drain() {
        for (;;) {
            auto piece = next();
            if (!piece) return Fail(piece.error());
            if (piece->empty()) return {};
        }
    }

    // Where the bytes given out end that are not all zeros.
    std::uint64_t data_end() const { return data_end_; }
    const std::string& error() const { return error_; }
    void set_error(std::string error) { error_ = std::move(error); }

private:
    Result<std::size_t> read_more() {
        for (;;) {
            const ssize_t n = ::pread(fd_, in_.data(), in_.size(), static_cast<off_t>(read_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(fmt::format("the archive cannot be read: {}", errno_text(errno)));
            read_ += static_cast<std::uint64_t>(n);
            zs_.next_in = in_.data();
            zs_.avail_in = static_cast<uInt>(n);
            return static_cast<std::size_t>(n);
        }
    }

    Result<void> nothing_follows() {
        std::uint64_t after = zs_.avail_in;
        struct stat info {};
        if (::fstat(fd_, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > read_)
            after += static_cast<std::uint64_t>(info.st_size) - read_;
        if (after != 0) return Fail(fmt::format("{} bytes follow the compressed stream", after));
        return {};
    }

    Result<void> count(std::span<const std::uint8_t> piece) {
        for (std::size_t i = piece.size(); i > 0; --i) {
            if (piece[i - 1] != 0) {
                data_end_ = given_ + i;
                break;
            }
        }
        given_ += piece.size();
        if (given_ > limit_) return Fail(fmt::format("the archive unpacks to more than {} bytes", limit_));
        return {};
    }

    int fd_;
    std::uint64_t limit_;
    z_stream zs_{};
    bool ready_ = false;
    bool ended_ = false;
    std::uint64_t read_ = 0;
    std::uint64_t given_ = 0;
    std::uint64_t data_end_ = 0;
    std::string error_;
    std::array<std::uint8_t, 64 * 1024> in_{};
    std::array<std::uint8_t, 64 * 1024> out_{};
};

// libarchive is loaded with the first archive, not at the process's start: only an update
// unpacks one.
#define LUMEXA_ARCHIVE_FUNCTIONS(X, P) \
    X(P, entry_filetype)               \
    X(P, entry_hardlink)               \
    X(P, entry_pathname)               \
    X(P, entry_perm)                   \
    X(P, entry_set_hardlink)           \
    X(P, entry_set_pathname)           \
    X(P, entry_set_perm)               \
    X(P, entry_size)                   \
    X(P, entry_size_is_set)            \
    X(P, entry_symlink)                \
    X(P, error_string)                 \
    X(P, read_data_block)              \
    X(P, read_free)                    \
    X(P, read_header_position)         \
    X(P, read_new)                     \
    X(P, read_next_header)             \
    X(P, read_open)                    \
    X(P, read_support_format_tar)      \
    X(P, set_error)                    \
    X(P, write_close)                  \
    X(P, write_data_block)             \
    X(P, write_disk_new)               \
    X(P, write_disk_set_options)       \
    X(P, write_finish_entry)           \
    X(P, write_free)                   \
    X(P, write_header)
LUMEXA_LIBRARY_TABLE(ArchiveApi, archive_, LUMEXA_ARCHIVE_FUNCTIONS);

Result<const ArchiveApi*> open_archive_library() { return load_table<ArchiveApi>("libarchive.so.13"); }

// Loaded once; a failure is kept, so every archive gives the same reason.
const Result<const ArchiveApi*>& loaded_archive_library() {
    static const Result<const ArchiveApi*> loaded = open_archive_library();
    return loaded;
}

// Only once extract_tar_gz has seen loaded_archive_library() succeed.
const ArchiveApi& la() { return **loaded_archive_library(); }

la_ssize_t read_tar(struct archive* a, void* user, const void** buffer) {
    auto* stream = static_cast<TarStream*>(user);
    auto piece = stream->next();
    if (!piece) {
        stream->set_error(piece.error());
        la().set_error(a, EIO, "%s", piece.error().c_str());
        return -1;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
}

// The components of a path inside the archive, "." and empty ones dropped; none when it is
// absolute or has a ".." component.
std::optional<std::vector<std::string>> inner_components(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path p = root;
    for (const auto& part : parts) p /= part;
    return p;
}

struct ReadDeleter {
    void operator()(struct archive* a) const { la().read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { la().write_free(a); }
};

std::string archive_text(struct archive* a) {
    const char* text = la().error_string(a);
    return text != nullptr ? utf8_lossy(text) : std::string("unknown error");
}

// What the reader's failure was: the stream's own words when it was the stream.
std::string reader_text(struct archive* a, const TarStream& stream) {
    return stream.error().empty() ? archive_text(a) : stream.error();
}

Result<void> unpack_tar(TarStream& stream, const fs::path& dest, std::uint64_t limit, const InstallHooks* hooks) {
    std::unique_ptr<struct archive, ReadDeleter> reader(la().read_new());
    std::unique_ptr<struct archive, WriteDeleter> writer(la().write_disk_new());
    if (!reader || !writer) return Fail("the archive reader could not be set up");
    la().read_support_format_tar(reader.get());
    // Our own checks come first; these are libarchive's second line behind them. Owners are
    // never restored, so files belong to whoever installs.
    la().write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (la().read_open(reader.get(), &stream, nullptr, &read_tar, nullptr) != ARCHIVE_OK)
        return Fail(fmt::format("not a tar archive: {}", reader_text(reader.get(), stream)));

    LinkMap links;
    bool hooks_pending = true;
    // Sizes as the entries declare them: a sparse entry could declare far more than it carries.
    std::uint64_t declared = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = la().read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return Fail(fmt::format("bad archive: {}", reader_text(reader.get(), stream)));
        const char* raw_name = la().entry_pathname(entry);
        if (raw_name == nullptr) return Fail("an entry has no name");
        std::string name = raw_name;
        auto parts = inner_components(name);
        if (!parts) return Fail(fmt::format("entry {} leaves the folder", json_safe(name)));
        if (parts->empty()) continue;  // the folder itself: its place is already made

        const auto type = la().entry_filetype(entry);
        if (const char* hard = la().entry_hardlink(entry)) {
            auto target = inner_components(hard);
            if (!target || target->empty())
                return Fail(fmt::format("hard link {} leads outside the folder", json_safe(name)));
            // A hard link to a symbolic link is that symbolic link in a new place, where its
            // text may lead elsewhere.
            if (const std::string* text = links.find(*target)) {
                if (!links.stays_inside(*parts, *text))
                    return Fail(
                        fmt::format("hard link {} is a symbolic link that leads outside the folder", json_safe(name)));
                links.add(*parts, *text);
            } else {
                links.remove(*parts);
            }
            la().entry_set_hardlink(entry, join(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = la().entry_symlink(entry);
            // No system follows a longer one, and walking it costs time.
            if (target != nullptr && std::strlen(target) >= PATH_MAX)
                return Fail(fmt::format("symbolic link {} names a target longer than the system's limit of {} bytes",
                                        json_safe(name), PATH_MAX));
            if (target == nullptr || !links.stays_inside(*parts, target))
                return Fail(fmt::format("symbolic link {} leads outside the folder", json_safe(name)));
            links.add(*parts, target);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Fail(fmt::format("entry {} is neither a file, a folder nor a link", json_safe(name)));
        } else {
            links.remove(*parts);
        }
        if (la().entry_size_is_set(entry) != 0 && la().entry_size(entry) > 0)
            declared += static_cast<std::uint64_t>(la().entry_size(entry));
        if (declared > limit) return Fail(fmt::format("the archive unpacks to more than {} bytes", limit));
        la().entry_set_perm(entry, la().entry_perm(entry) & 0777);
        la().entry_set_pathname(entry, join(dest, *parts).c_str());

        if (la().write_header(writer.get(), entry) != ARCHIVE_OK)
            return Fail(fmt::format("cannot write {}: {}", json_safe(name), archive_text(writer.get())));
        if (la().entry_size_is_set(entry) == 0 || la().entry_size(entry) > 0) {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                int r = la().read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK)
                    return Fail(
                        fmt::format("bad archive at {}: {}", json_safe(name), reader_text(reader.get(), stream)));
                if (la().write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return Fail(fmt::format("cannot write {}: {}", json_safe(name), archive_text(writer.get())));
            }
        }
        if (la().write_finish_entry(writer.get()) != ARCHIVE_OK)
            return Fail(fmt::format("cannot finish {}: {}", json_safe(name), archive_text(writer.get())));
        if (hooks != nullptr && hooks->at && std::exchange(hooks_pending, false)) hooks->at(InstallStep::unpacking);
    }
    if (!links.all_inside()) return Fail("a symbolic link leads outside the folder through a later one");
    // The reader stops at the end-of-archive blocks; what follows them may only be the
    // zero padding of the last record.
    const auto end = la().read_header_position(reader.get());
    if (end < 0) return Fail("the archive's end cannot be placed");
    if (auto rest = stream.drain(); !rest) return Fail(rest.error());
    if (stream.data_end() > static_cast<std::uint64_t>(end)) return Fail("bytes follow the end of the archive");
    if (la().write_close(writer.get()) != ARCHIVE_OK)
        return Fail(fmt::format("cannot finish the folder: {}", archive_text(writer.get())));
    return {};
}

// A fresh, empty sibling folder of `dir`, named after it.
Result<fs::path> make_sibling(const fs::path& dir, std::string_view role) {
    std::string pattern = (dir.parent_path() / fmt::format(".{}.{}-XXXXXX", dir.filename().string(), role)).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return Fail(fmt::format("cannot make a folder beside {}: {}", path_text(dir), errno_text(errno)));
    return fs::path(pattern);
}

// One install or tidy at a time: a tidy must never take a staging folder an install is filling.
std::mutex& beside_lock() {
    static std::mutex lock;
    return lock;
}

// The names an update gives the copies it makes beside `app_dir`, as make_sibling makes them.
bool is_leftover_name(const std::string& name, const std::string& app_name) {
    for (std::string_view role : {"new", "old", "download"}) {
        const std::string prefix = fmt::format(".{}.{}-", app_name, role);
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) return true;
    }
    return false;
}

Result<void> remove_entry(int parent_fd, const std::string& name, const fs::path& shown);

// Empties the open folder, whose own permissions already let this process do so.
Result<void> remove_contents(int folder_fd, const fs::path& shown) {
    DIR* listing = ::fdopendir(::dup(folder_fd));
    if (listing == nullptr) return Fail(fmt::format("cannot list {}: {}", path_text(shown), errno_text(errno)));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names)
        if (auto gone = remove_entry(folder_fd, name, shown / name); !gone) return gone;
    return {};
}

Result<void> remove_entry(int parent_fd, const std::string& name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>()
                               : Fail(fmt::format("cannot look at {}: {}", path_text(shown), errno_text(errno)));
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return Fail(fmt::format("cannot remove {}: {}", path_text(shown), errno_text(errno)));
        return {};
    }
    // A release may hold folders without write or search permission (0555, 0000); they are
    // this user's, so their owner may give it back before emptying them.
    if ((info.st_mode & 0700) != 0700 && info.st_uid == ::geteuid())
        (void)::fchmodat(parent_fd, name.c_str(), (info.st_mode & 07777) | 0700, 0);
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("cannot open {}: {}", path_text(shown), errno_text(errno)));
    auto emptied = remove_contents(fd, shown);
    ::close(fd);
    if (!emptied) return emptied;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Fail(fmt::format("cannot remove {}: {}", path_text(shown), errno_text(errno)));
    return {};
}

// The removal of an unpacked tree that must not fail quietly; its reason is added to `why`.
std::string removed_or_said(const fs::path& p, std::string why) {
    if (auto gone = remove_tree(p); !gone) why += fmt::format("; {} stays: {}", path_text(p), gone.error());
    return why;
}

// An old release left between the two renames, put back where it belongs; none when there is
// nothing to put back.
std::optional<fs::path> restore_moved_aside(const fs::path& app_dir, std::string_view app_id,
                                            const std::vector<fs::path>& candidates) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(app_dir, ec))) return std::nullopt;
    const std::string prefix = fmt::format(".{}.old-", app_dir.filename().string());
    for (const auto& candidate : candidates) {
        if (!candidate.filename().string().starts_with(prefix) || !check_app_marker(candidate, app_id)) continue;
        if (::rename(candidate.c_str(), app_dir.c_str()) == 0) return candidate;
    }
    return std::nullopt;
}

Leftovers tidy_beside(const fs::path& app_dir, std::string_view app_id) {
    Leftovers found;
    const fs::path parent = app_dir.parent_path().empty() ? fs::path(".") : app_dir.parent_path();
    const std::string app_name = app_dir.filename().string();
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat info {};
        const std::string name = it->path().filename().string();
        if (!is_leftover_name(name, app_name) || ::lstat(it->path().c_str(), &info) != 0) continue;
        if (info.st_uid == ::geteuid()) candidates.push_back(it->path());
    }
    found.restored = restore_moved_aside(app_dir, app_id, candidates);
    // Beside a folder that is not the application's own, nothing is ours to remove.
    if (!check_app_marker(app_dir, app_id)) return found;
    for (const auto& candidate : candidates) {
        if (found.restored && candidate == *found.restored) continue;
        if (auto gone = remove_tree(candidate); gone)
            found.removed.push_back(candidate);
        else
            found.failures.push_back(gone.error());
    }
    return found;
}

void remove_quietly(const fs::path& p) { (void)remove_tree(p); }

}  // namespace

Result<void> remove_tree(const fs::path& path) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("cannot open {}: {}", path_text(parent), errno_text(errno)));
    auto gone = remove_entry(fd, path.filename().string(), path);
    ::close(fd);
    return gone;
}

Leftovers tidy_update_leftovers(const fs::path& app_dir, std::string_view app_id) {
    std::lock_guard guard(beside_lock());
    return tidy_beside(app_dir, app_id);
}

std::string app_marker_name(std::string_view app_id) { return fmt::format("{}.app", app_id); }

Result<void> check_app_marker(const fs::path& dir, std::string_view app_id) {
    const fs::path marker = dir / app_marker_name(app_id);
    const std::string missing =
        fmt::format("{} holds no marker {}", path_text(dir), json_safe(app_marker_name(app_id)));
    struct stat info {};
    // A link could make any folder look like ours.
    if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Fail(missing);
    constexpr off_t most = 4096;
    if (info.st_size > most) return Fail(fmt::format("the marker in {} is not ours", path_text(dir)));
    auto read = read_whole(marker);
    if (!read) return Fail(fmt::format("cannot read the marker in {}: {}", path_text(dir), read.error()));
    if (!*read) return Fail(missing);
    std::string text = std::move(**read);
    if (text.ends_with('\n')) text.pop_back();
    if (text != app_id)
        return Fail(fmt::format("the marker in {} names {}, not {}", path_text(dir), json_safe(text), app_id));
    return {};
}

namespace {

Result<void> extract_into(int archive_fd, const fs::path& dest, std::uint64_t max_unpacked, const InstallHooks* hooks) {
    if (const auto& loaded = loaded_archive_library(); !loaded) return std::unexpected(loaded.error());
    auto stream = std::make_unique<TarStream>(archive_fd, max_unpacked);
    if (auto ready = stream->open(); !ready) return ready;
    std::error_code ec;
    if (!fs::create_directory(dest, ec) || ec)
        return Fail(fmt::format("cannot make {}: {}", path_text(dest), ec ? ec.message() : "it exists"));
    // libarchive refuses to write through a symbolic link anywhere on the way, the folders
    // above dest included, so it is given the path without any.
    auto real = fs::canonical(dest, ec);
    if (ec) return Fail(removed_or_said(dest, fmt::format("cannot resolve {}: {}", path_text(dest), ec.message())));
    auto unpacked = unpack_tar(*stream, real, max_unpacked, hooks);
    if (!unpacked) return Fail(removed_or_said(dest, unpacked.error()));
    return {};
}

}  // namespace

Result<void> extract_tar_gz(int archive_fd, const fs::path& dest, std::uint64_t max_unpacked) {
    return extract_into(archive_fd, dest, max_unpacked, nullptr);
}

std::optional<fs::path> folder_blocking_replace(const fs::path& app_dir) {
    const fs::path parent = app_dir.parent_path().empty() ? fs::path(".") : app_dir.parent_path();
    for (const fs::path& dir : {parent, app_dir})
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return dir;
    // In a sticky folder (like /tmp) only an entry's owner, the folder's owner or root may
    // rename the entry.
    struct stat parent_info {
    }, app_info{};
    if (::stat(parent.c_str(), &parent_info) != 0 || ::stat(app_dir.c_str(), &app_info) != 0) return app_dir;
    const uid_t me = ::geteuid();
    if ((parent_info.st_mode & S_ISVTX) != 0 && me != 0 && me != parent_info.st_uid && me != app_info.st_uid)
        return app_dir;
    return std::nullopt;
}

namespace {

// Two renames where the exchange is missing, the first undone when the second fails. The end
// of the process between them leaves the old release beside the folder, where the next tidy
// puts it back.
Result<void> swap_by_renames(const fs::path& staging, const fs::path& app_dir, const InstallHooks* hooks) {
    auto old_copy = make_sibling(app_dir, "old");
    if (!old_copy) return Fail(removed_or_said(staging, old_copy.error()));
    if (::rename(app_dir.c_str(), old_copy->c_str()) != 0) {
        int err = errno;
        remove_quietly(*old_copy);
        return Fail(
            removed_or_said(staging, fmt::format("cannot move the running release aside: {}", errno_text(err))));
    }
    if (hooks != nullptr && hooks->at) hooks->at(InstallStep::moved_aside);
    if (::rename(staging.c_str(), app_dir.c_str()) != 0) {
        int err = errno;
        if (::rename(old_copy->c_str(), app_dir.c_str()) != 0)
            return Fail(fmt::format("cannot swap in the new release ({}), and the old one stays at {}", errno_text(err),
                                    path_text(*old_copy)));
        return Fail(removed_or_said(staging, fmt::format("cannot swap in the new release: {}", errno_text(err))));
    }
    // The new release runs whatever happens to the old one; a copy left is removed next time.
    (void)remove_tree(*old_copy);
    return {};
}

// The old release, now beside the folder, removed; the step's hook is called once part of it is gone.
void remove_old_release(const fs::path& old_release, const InstallHooks* hooks) {
    if (hooks != nullptr && hooks->at) {
        std::error_code ec;
        for (fs::directory_iterator it(old_release, ec), end; !ec && it != end; it.increment(ec)) {
            (void)remove_tree(it->path());
            break;
        }
        hooks->at(InstallStep::removing);
    }
    (void)remove_tree(old_release);
}

}  // namespace

Result<void> install_archive(int archive_fd, const fs::path& app_dir, std::string_view executable_name,
                             std::string_view app_id, std::uint64_t max_unpacked, const InstallHooks* hooks) {
    std::lock_guard guard(beside_lock());
    struct stat old_info {};
    if (::stat(app_dir.c_str(), &old_info) != 0 || !S_ISDIR(old_info.st_mode))
        return Fail(fmt::format("{} is not a folder", path_text(app_dir)));
    // Before anything is made beside it: the folder may be ~/.local/bin.
    if (auto ours = check_app_marker(app_dir, app_id); !ours)
        return Fail(fmt::format("not the application's own folder: {}", ours.error()));
    // Every interrupted update would otherwise leave one more copy.
    (void)tidy_beside(app_dir, app_id);

    auto staging = make_sibling(app_dir, "new");
    if (!staging) return Fail(staging.error());
    // extract_into wants to make its folder itself.
    std::error_code ec;
    fs::remove(*staging, ec);
    if (auto unpacked = extract_into(archive_fd, *staging, max_unpacked, hooks); !unpacked) return unpacked;

    auto fail = [&](std::string why) -> Result<void> { return Fail(removed_or_said(*staging, std::move(why))); };
    struct stat exe_info {};
    const fs::path new_exe = *staging / std::string(executable_name);
    if (::stat(new_exe.c_str(), &exe_info) != 0 || !S_ISREG(exe_info.st_mode) || (exe_info.st_mode & S_IXUSR) == 0)
        return fail(fmt::format("the archive holds no executable {}", json_safe(executable_name)));
    // Without it the installed release could never be updated again.
    if (auto marked = check_app_marker(*staging, app_id); !marked)
        return fail(fmt::format("the archive holds no marker {}", json_safe(app_marker_name(app_id))));
    // mkdtemp made the folder private; the release keeps the folder's own permissions.
    if (::chmod(staging->c_str(), old_info.st_mode & 07777) != 0)
        return fail(fmt::format("cannot set the folder's permissions: {}", errno_text(errno)));
    if (hooks != nullptr && hooks->at) hooks->at(InstallStep::staged);

    // One atomic exchange: there is no moment without a runnable folder.
    const bool exchange = hooks == nullptr || !hooks->without_exchange;
    if (exchange && ::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0) {
        if (hooks != nullptr && hooks->at) hooks->at(InstallStep::exchanged);
        remove_old_release(*staging, hooks);
        return {};
    }
    if (exchange && errno != EINVAL && errno != ENOSYS)
        return fail(fmt::format("cannot swap in the new release: {}", errno_text(errno)));
    return swap_by_renames(*staging, app_dir, hooks);
}

}  // namespace lumexa
