// Installing an update archive over the application folder: a gzip-compressed tar of the
// folder's contents, unpacked beside the folder and swapped in with renames, so that at every
// moment the folder holds either the old release or the new one, never half of each.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lumexa {

// Unpacks the archive into `dest`, which must not exist yet. Refused, with nothing left at
// `dest`: a stream that is not exactly one complete gzip member (cut short, corrupt, or
// followed by other bytes), a tar stream with anything but zeros after its end, an entry
// with an absolute path or a ".." component, a link (symbolic or hard) that leads outside
// `dest`, and entries of any type but folder, file and link. Set-id bits are dropped.
Result<void> extract_tar_gz(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& dest);

// Replaces `app_dir` with the archive's contents. The archive is unpacked into a new sibling
// folder and must hold `executable_name` as an executable file at its top; then the two
// folders are exchanged and the old one removed. Any failure before the exchange leaves
// `app_dir` untouched.
Result<void> install_archive(std::span<const std::uint8_t> archive,
                                                 const std::filesystem::path& app_dir,
                                                 std::string_view executable_name);

}  // namespace lumexa
