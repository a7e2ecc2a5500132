// The tests' one way to read a file whole: the shell's own reader.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace lumexa::testing {

// The file's bytes; empty when there is no such file or it cannot be read (a process's /proc
// entry gone meanwhile), which the caller's comparison then shows.
inline std::string read_file(const std::filesystem::path& file) {
    auto bytes = read_whole(file);
    return bytes && *bytes ? std::move(**bytes) : std::string();
}

}  // namespace lumexa::testing
