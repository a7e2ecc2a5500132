// Whole files: read in one go, and replaced in one step.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumexa {

// The file's bytes; nothing when there is no file of that name, and the system's text of any
// other failure.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& file);

// Puts the bytes in place of the file with one rename, so a reader sees the old file or the new
// one and never a part of either; after a failure the old file is as it was. Missing folders on
// the way are made. The bytes go first to a file beside it of a name no one else uses: two
// writers may save at once, and a name known in advance could be a link planted to be written
// through. The file gets the mode any new file of the user's gets.
Result<void> write_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace lumexa
