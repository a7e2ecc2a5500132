/*
 * Builds archive bytes and folders for the self-update tests. make_tar writes entries as a pax tar
 * into memory through libarchive, gzip_bytes wraps bytes in one gzip member, and archive_file
 * hands them over as an unnamed memory file descriptor. release_entries and write_release describe
 * the same small release, as archive entries or as files on disk, and write_user_bin places it,
 * without a marker, among a user's programs. folder_snapshot and run_and_read let a test compare a
 * folder before and after an install and see which release its executable reports.
 */
#include "update_archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "support/read_file.hpp"

namespace lumexa::testing {

namespace fs = std::filesystem;

TarEntry tar_file(std::string path, std::string content, unsigned mode) {
    return {TarEntry::Type::file, std::move(path), std::move(content), mode};
}
TarEntry tar_dir(std::string path) { return {TarEntry::Type::dir, std::move(path), "", 0755}; }
TarEntry tar_symlink(std::string path, std::string target) {
    return {TarEntry::Type::symlink, std::move(path), std::move(target), 0777};
}
// The content is the path of an earlier entry, not a file's bytes.
TarEntry tar_hardlink(std::string path, std::string target) {
    return {TarEntry::Type::hardlink, std::move(path), std::move(target), 0644};
}

namespace {

// libarchive's write callback: the client data is the output vector given to archive_write_open2,
// and returning the whole length tells libarchive every byte was taken.
la_ssize_t append_to(struct archive*, void* data, const void* buffer, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(data);
    auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries) {
    std::vector<std::uint8_t> out;
    // archive_write_free releases the writer on every exit, the throws below included.
    std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
    // pax_restricted writes plain ustar headers and adds pax extended headers only where an entry
    // needs them, such as the 5000-character link target in the tests.
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_add_filter_none(writer.get());
    if (archive_write_open2(writer.get(), &out, nullptr, append_to, nullptr, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("cannot open the tar writer");
    for (const auto& e : entries) {
        std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                     archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        // The permission bits keep set-id bits such as 04755, which DropsSetIdBits depends on.
        archive_entry_set_perm(entry.get(), e.mode);
        // A fixed modification time keeps the headers from depending on when a test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.type) {
            case TarEntry::Type::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Type::dir: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            case TarEntry::Type::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.content.c_str());
                break;
            // A hard link is a regular-file header of size 0 whose link name points at an earlier
            // entry.
            case TarEntry::Type::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.content.c_str());
                archive_entry_set_size(entry.get(), 0);
                break;
            case TarEntry::Type::fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(std::string("tar header: ") + archive_error_string(writer.get()));
        // Only regular files carry data; an empty file needs no data call.
        if (e.type == TarEntry::Type::file && !e.content.empty())
            archive_write_data(writer.get(), e.content.data(), e.content.size());
    }
    // Closing writes the tar end-of-archive blocks into out.
    archive_write_close(writer.get());
    return out;
}

proc::Fd archive_file(const std::vector<std::uint8_t>& bytes) {
    // MFD_CLOEXEC keeps the descriptor out of programs the test starts.
    proc::Fd fd(::memfd_create("archive", MFD_CLOEXEC));
    if (!fd) throw std::runtime_error("memfd_create failed");
    auto written =
        proc::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) throw std::runtime_error(written.error());
    return fd;
}

std::vector<std::uint8_t> gzip_bytes(const std::vector<std::uint8_t>& bytes) {
    z_stream zs{};
    // windowBits 16 + 15 asks zlib for a gzip wrapper with a 32 KiB window.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound plus a margin holds the whole output, so one deflate call with Z_FINISH can end
    // the stream.
    std::vector<std::uint8_t> out(deflateBound(&zs, bytes.size()) + 64);
    zs.next_in = const_cast<Bytef*>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    // The state is already freed, so throwing here leaks nothing.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    // total_out is the real compressed length; the spare space is cut off.
    out.resize(zs.total_out);
    return out;
}

TarEntry marker_entry() { return tar_file(std::string(test_marker_name), std::string(test_app_id) + "\n"); }

std::vector<TarEntry> release_entries(std::string_view exe_name, std::string_view version, bool with_marker) {
    // The executable echoes its version and current.txt links inside the folder, so an install can
    // be checked by running one and reading the other.
    std::vector<TarEntry> entries{
        tar_file(std::string(exe_name), "#!/bin/sh\necho " + std::string(version) + "\n", 0755),
        tar_dir("share"),
        tar_file("share/release.txt", std::string(version)),
        tar_symlink("current.txt", "share/release.txt"),
    };
    if (with_marker) entries.push_back(marker_entry());
    return entries;
}

void write_release(const fs::path& dir, std::string_view exe_name, std::string_view version, bool with_marker) {
    fs::create_directories(dir / "share");
    auto write = [](const fs::path& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    };
    write(dir / exe_name, "#!/bin/sh\necho " + std::string(version) + "\n");
    fs::permissions(dir / exe_name, fs::perms(0755));
    write(dir / "share/release.txt", std::string(version));
    // create_symlink fails on an existing name, so dir must not already hold current.txt; the kill
    // test removes the folder before each rewrite.
    fs::create_symlink("share/release.txt", dir / "current.txt");
    if (with_marker) write(dir / test_marker_name, std::string(test_app_id) + "\n");
}

fs::path write_user_bin(const fs::path& root, std::string_view version) {
    const fs::path bin = root / "bin";
    // Without a marker this folder is one an install has to leave alone.
    write_release(bin, "lumexa", version, false);
    std::ofstream(bin / "other-tool") << "#!/bin/sh\necho other\n";
    return bin;
}

std::map<std::string, std::string> folder_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Links to folders are not walked into, so a link is recorded by its target alone; an
    // unreadable entry throws.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(dir).string();
        // is_symlink comes first because is_directory follows the link and would call a link to a
        // folder a folder.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

std::string run_and_read(const fs::path& executable) {
    // Single quotes keep a path with spaces whole; stderr is dropped so only the printed version
    // is read.
    std::string command = fmt::format("'{}' 2>/dev/null", executable.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    std::array<char, 256> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    int status = pclose(pipe);
    if (status != 0) return "";
    // One trailing newline from echo is dropped, so "1.9.1\n" compares as "1.9.1".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace lumexa::testing
