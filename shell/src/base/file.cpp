/*
 * Reads a file whole, or replaces it by writing its bytes to a uniquely named file beside it and
 * renaming that over it. write_atomically makes the missing folders, then fill sets the mode,
 * writes and closes, and only then the rename runs; any failure removes the temporary file.
 */
#include "base/file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"

namespace lumexa {
namespace {

// A bare name such as "notes.txt" has an empty parent, so nothing is made; folders that already
// exist are not an error.
Result<void> make_parent(const std::filesystem::path& file) {
    const auto parent = file.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error.message());
    return {};
}

// Fills the unique file; its name is left to the caller to move or remove.
Result<void> fill(proc::Fd fd, std::string_view bytes) {
    // mkostemp makes the file 0600; what it holds gets the mode of any file of the user's.
    if (::fchmod(fd.get(), paths::creation_mode(0666)) != 0) return std::unexpected(errno_text(errno));
    if (auto written = proc::write_all(fd.get(), bytes); !written) return written;
    // A write failure may show only at close, so its result is checked; release keeps Fd from
    // closing the descriptor a second time.
    if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

Result<std::optional<std::string>> read_whole(const std::filesystem::path& file) {
    const proc::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(errno_text(errno));
    }
    std::string bytes;
    if (auto read = proc::read_to_end(fd.get(), bytes); !read) return std::unexpected(read.error());
    return bytes;
}

Result<void> write_atomically(const std::filesystem::path& file, std::string_view bytes) {
    if (auto made = make_parent(file); !made) return made;
    // mkostemp rewrites the six X's in place, so temp then holds the real name used by rename and
    // unlink.
    std::string temp = file.native() + ".tmp-XXXXXX";
    proc::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text(errno));
    auto filled = fill(std::move(fd), bytes);
    if (filled && ::rename(temp.c_str(), file.c_str()) == 0) return {};
    // errno is read here, before unlink can overwrite the rename's error.
    const std::string why = filled ? errno_text(errno) : filled.error();
    ::unlink(temp.c_str());
    return std::unexpected(why);
}

}  // namespace lumexa
