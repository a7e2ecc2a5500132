/*
 * Tests the whole-file helpers, each case in its own temporary directory. read_whole yields an
 * expected holding an optional text: the full bytes, no value for a missing file, or the system
 * error text for a folder. write_atomically must leave a symlink at the target's name plus ".tmp"
 * untouched. A write failed under the FullDisk guard must keep the old content and leave no extra
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;

// Collapses both a read error and a missing file to "(unreadable)", so comparisons fail with a
// readable value instead of touching an empty result.
std::string bytes_of(const fs::path& path) {
    auto bytes = read_whole(path);
    return bytes && *bytes ? **bytes : "(unreadable)";
}

TEST(WholeFile, ReadGivesEveryByteNothingForAMissingFileAndWhyForAFolder) {
    testing::TempDir dir;
    // Longer than one read, with a NUL inside.
    std::string long_text(10000, 'x');
    // A NUL in the middle shows the read does not stop at the first zero byte.
    long_text[5000] = '\0';
    {
        std::ofstream out(dir.path() / "long", std::ios::binary);
        // Binary mode and an explicit size write all 10000 bytes, NUL included.
        out.write(long_text.data(), static_cast<std::streamsize>(long_text.size()));
    }
    fs::create_directory(dir.path() / "folder");

    auto read = read_whole(dir.path() / "long");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->value_or("(none)"), long_text);

    // Even a missing parent folder counts as success with an empty optional, not as an error.
    auto missing = read_whole(dir.path() / "never" / "there");
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto folder = read_whole(dir.path() / "folder");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(WholeFile, WriteNeverFollowsALinkPlantedAtAGuessableTemporaryName) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "window-state.json";
    const fs::path victim = dir.path() / "victim";
    { std::ofstream(victim) << "precious"; }
    // If the write opened this predictable temporary name and followed the link, it would
    // overwrite victim.
    fs::create_symlink(victim, file.native() + ".tmp");

    auto written = write_atomically(file, "new");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(bytes_of(victim), "precious");
    // The target must end as a regular file holding the new bytes, not as the planted link moved
    // into place.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(bytes_of(file), "new");
}

TEST(WholeFile, FailedWriteLeavesTheOldFileAndNoTemporaryOne) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "shell.json";
    ASSERT_TRUE(write_atomically(file, "old").has_value());

    // The lambda scopes the FullDisk guard to this one write, so the reads and directory listing
    // below run without it.
    const auto written = [&] {
        const testing::FullDisk full;
        return write_atomically(file, "new");
    }();

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File too large");
    EXPECT_EQ(bytes_of(file), "old");
    std::vector<std::string> names;
    // Listing the folder shows the temporary file was removed after the failure.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"shell.json"});
}

}  // namespace
}  // namespace lumexa
