// Update archives and application folders for the self-update tests: tar streams written
// with libarchive (any entry a hostile archive could hold), gzip made with zlib, and small
// application folders whose executable says which release it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace lumexa::testing {

struct TarEntry {
    enum class Type { file, dir, symlink, hardlink, fifo };
    Type type = Type::file;
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
};

TarEntry tar_file(std::string path, std::string content, unsigned mode = 0644);
TarEntry tar_dir(std::string path);
TarEntry tar_symlink(std::string path, std::string target);
TarEntry tar_hardlink(std::string path, std::string target);

// An uncompressed tar stream (pax) of the entries, in order.
std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries);
// One gzip member holding the bytes.
std::vector<std::uint8_t> gzip_bytes(const std::vector<std::uint8_t>& bytes);
inline std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
    return gzip_bytes(make_tar(entries));
}

// The bytes as an open file of their own (in memory, with no name), read from its start.
proc::Fd archive_file(const std::vector<std::uint8_t>& bytes);

// The application id the shell's folder marker names, and the marker's file name.
inline constexpr std::string_view test_app_id = "com.quillmoor.lumexa";
inline constexpr std::string_view test_marker_name = "com.quillmoor.lumexa.app";
// The marker as a release archive carries it.
TarEntry marker_entry();

// The entries of a release: an executable `exe_name` (a shell script) that prints `version`,
// a data file, a symbolic link inside the folder and, unless told otherwise, the marker.
std::vector<TarEntry> release_entries(std::string_view exe_name, std::string_view version, bool with_marker = true);

// Writes the release's files into `dir` (created), as an installed application folder; with
// `with_marker` false, as an executable copied into some folder of the user's.
void write_release(const std::filesystem::path& dir, std::string_view exe_name, std::string_view version,
                   bool with_marker = true);

// A folder of the user's (`root`/bin, as ~/.local/bin) holding a copy of the executable
// (release `version`, no marker) beside another program of theirs; gives the folder.
std::filesystem::path write_user_bin(const std::filesystem::path& root, std::string_view version);

// Every file, folder and link below `dir` with its content (a link's target, "<dir>" for a
// folder), by relative path: equal snapshots mean an unchanged folder.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& dir);

// Runs the executable with no arguments and gives what it printed, "" when it did not run.
std::string run_and_read(const std::filesystem::path& executable);

}  // namespace lumexa::testing
