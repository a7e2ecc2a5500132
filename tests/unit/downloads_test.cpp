#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "entry/downloads.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

std::filesystem::perms current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return std::filesystem::perms(mask);
}

class Downloads : public testing::ShellTest {
protected:
    void SetUp() override {
        testing::ShellTest::SetUp();
        folder = *desktop.downloads;
        std::filesystem::create_directories(folder);
    }
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }
    std::filesystem::path folder;
    DownloadMap map;
};

TEST_F(Downloads, NamesThatOverwriteNothing) {
    const struct {
        const char* proposed;
        std::vector<std::string> present;
        const char* chosen;
    } cases[] = {
        {"/tmp/x/report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {".env", {".env"}, ".env (1)"},
        {"notes.", {"notes."}, "notes (1)."},
        {"", {}, "download"},
        {"/", {"download"}, "download (1)"},
        {"..", {}, "download"},
        {"plain", {}, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& p : c.present) touch(p);
        EXPECT_EQ(free_download_path(folder, c.proposed), folder / c.chosen);
    }
}

TEST_F(Downloads, ADanglingLinkCountsAsFree) {
    std::filesystem::create_symlink(folder / "nowhere", folder / "a.txt");
    EXPECT_EQ(free_download_path(folder, "a.txt"), folder / "a.txt");
}

TEST_F(Downloads, RequestedThenFinishedRevealsTheChosenFile) {
    touch("a.zip");
    auto chosen = download_requested(app, map, "http://127.0.0.1:8123/a.zip", "/proposed/a.zip");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder / "a (1).zip");
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.start file=a (1).zip"));
    touch("a (1).zip");
    download_finished(app, map, "http://127.0.0.1:8123/a.zip", folder / "elsewhere.zip", true);
    EXPECT_EQ(desktop.calls().back(), "reveal " + std::filesystem::canonical(folder / "a (1).zip").string());
    EXPECT_TRUE(map.files.empty());
}

TEST_F(Downloads, FailuresAndStrangers) {
    download_finished(app, map, "http://x/never-requested", std::nullopt, true);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.finished success=true"));
    download_finished(app, map, "http://x/failed", folder / "f", false);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.finished success=false"));
    download_finished(app, map, "http://x/vanished", folder / "gone.bin", true);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.reveal_failed error="));
}

TEST_F(Downloads, TheSecondRequestOfOneAddressTakesOverItsEntry) {
    auto first = download_requested(app, map, "http://x/f", "f.txt");
    touch("f.txt");
    auto second = download_requested(app, map, "http://x/f", "f.txt");
    touch("f (1).txt");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    download_finished(app, map, "http://x/f", *first, true);
    EXPECT_EQ(desktop.calls().back(), "reveal " + std::filesystem::canonical(*second).string());
    download_finished(app, map, "http://x/f", *first, true);
    EXPECT_EQ(desktop.calls().back(), "reveal " + std::filesystem::canonical(*first).string());
}

TEST_F(Downloads, TwoSpellingsOfOneAddressAreOneEntry) {
    auto chosen = download_requested(app, map, "http://X/files/a b.zip", "a b.zip");
    ASSERT_TRUE(chosen);
    touch("a b.zip");
    download_finished(app, map, "http://x/files/a%20b.zip", folder / "elsewhere.zip", true);
    EXPECT_EQ(desktop.calls().back(), "reveal " + std::filesystem::canonical(*chosen).string());
    EXPECT_TRUE(map.files.empty());
}

TEST_F(Downloads, AMissingFolderIsCreated) {
    const auto missing = folder / "fresh home" / "Downloads";
    desktop.downloads = missing;
    auto chosen = download_requested(app, map, "http://x/f", "f.txt");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, missing / "f.txt");
    ASSERT_TRUE(std::filesystem::is_directory(missing));
    EXPECT_EQ(std::filesystem::status(missing).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755) & ~current_umask());
    EXPECT_FALSE(testing::has_log("lumexa::window", "download.no_folder"));
}

TEST_F(Downloads, AFolderThatCannotBeMadeRefuses) {
    touch("a file");
    desktop.downloads = folder / "a file" / "Downloads";
    EXPECT_FALSE(download_requested(app, map, "http://x/f", "f"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.no_folder"));
    EXPECT_TRUE(map.files.empty());
}

TEST_F(Downloads, TwoDownloadsOfOneNameStartedTogetherGetTwoNames) {
    auto first = download_requested(app, map, "http://x/a/report.pdf", "report.pdf");
    auto second = download_requested(app, map, "http://x/b/report.pdf", "report.pdf");
    auto third = download_requested(app, map, "http://x/a/report.pdf", "report.pdf");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->filename(), "report.pdf");
    EXPECT_EQ(second->filename(), "report (1).pdf");
    EXPECT_EQ(third->filename(), "report (2).pdf");
    // A failed download gives its name back; a finished one leaves its file.
    download_finished(app, map, "http://x/b/report.pdf", *second, false);
    EXPECT_EQ(download_requested(app, map, "http://x/c/report.pdf", "report.pdf")->filename(), "report (1).pdf");
}

TEST_F(Downloads, NoDownloadFolderRefuses) {
    desktop.downloads = std::unexpected(std::string("no home"));
    EXPECT_FALSE(download_requested(app, map, "http://x/f", "f"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.no_folder"));
    EXPECT_TRUE(map.files.empty());
}

}  // namespace
}  // namespace lumexa
