/*
 * Tests download handling. free_download_path picks a name in the downloads folder that collides
 * with nothing. download_requested reserves that name, makes a private subfolder for the download,
 * and returns the path inside it for WebKit to write. download_finished moves the written file to
 * a free name, reveals it through the desktop, and clears the DownloadMap's files, staged and
 * reserved entries. The tests stand in for WebKit by writing the returned path themselves, then
 * check the disk, the desktop calls, the log and the map. Each download must be requested before
 * it is finished.
 */
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "entry/downloads.hpp"
#include "support/shell_fixture.hpp"
#include "support/read_file.hpp"

namespace lumexa {
namespace {

// umask can only be read by setting it, so it is set to 0 and restored at once. The test needs it
// because a newly made folder gets 0755 minus the umask.
std::filesystem::perms current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return std::filesystem::perms(mask);
}

class Downloads : public testing::ShellTest {
protected:
    void SetUp() override {
        testing::ShellTest::SetUp();
        // Assumes the fixture's desktop starts with a usable download folder. Tests that need
        // otherwise replace desktop.downloads afterwards.
        folder = *desktop.downloads;
        std::filesystem::create_directories(folder);
    }
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }
    // What WebKit does with the file it was given: write it whole.
    static void write(const std::filesystem::path& file, const std::string& body) { std::ofstream(file) << body; }
    // WebKit writes into a private folder of the download's own inside the download folder.
    void expect_private(const std::filesystem::path& written, const std::string& name) {
        // The file keeps its chosen name, sits one level below the download folder rather than in
        // it, and its folder is open to the owner only.
        EXPECT_EQ(written.filename(), name);
        EXPECT_EQ(written.parent_path().parent_path(), folder);
        EXPECT_NE(written.parent_path(), folder);
        EXPECT_EQ(std::filesystem::status(written.parent_path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    std::string revealed(const std::string& name) {
        // The expected desktop call for a placed file, using the canonical path as the shell is
        // expected to report it.
        return "reveal " + std::filesystem::canonical(folder / name).string();
    }
    std::filesystem::path folder;
    // Shared by every call in a test, so names reserved by one request are seen by the next.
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
        // WebKit's partial file, or anything at its name, takes the name too.
        {"x.txt", {"x.txt.wkdownload"}, "x (1).txt"},
        {"reg.txt", {"reg.txt.wkdownload", "reg.txt.wkdownload~"}, "reg (1).txt"},
        {"reg.txt", {"reg.txt.wkdownload~"}, "reg.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        // Each case starts from an empty folder, so only its own present files take names.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& p : c.present) touch(p);
        EXPECT_EQ(free_download_path(folder, c.proposed), folder / c.chosen);
    }
}

TEST_F(Downloads, ADanglingLinkCountsAsFree) {
    std::filesystem::create_symlink(folder / "nowhere", folder / "a.txt");
    // A link whose target is missing does not take its own name.
    EXPECT_EQ(free_download_path(folder, "a.txt"), folder / "a.txt");
}

TEST_F(Downloads, ALinkAtThePartialNameTakesTheName) {
    std::filesystem::create_symlink(folder / "nowhere", folder / "a.txt.wkdownload");
    std::filesystem::create_symlink("/etc/hostname", folder / "b.txt.wkdownload");
    // At the partial name, though, any link takes the name, dangling or not.
    EXPECT_EQ(free_download_path(folder, "a.txt"), folder / "a (1).txt");
    EXPECT_EQ(free_download_path(folder, "b.txt"), folder / "b (1).txt");
}

// Every name, its numbered forms and its partial name fit in one file name (255 bytes),
// ending in whole characters and keeping the extension.
TEST_F(Downloads, LongNamesAreShortenedToFit) {
    std::string chinese;
    // 99 three-byte characters make 297 bytes, or 301 with ".txt".
    for (int i = 0; i < 99; ++i) chinese += "\xe6\x8a\xa5";  // 报, three bytes
    const struct {
        const char* what;
        std::string proposed;
        std::string extension;
    } cases[] = {
        {"300 bytes of ASCII", std::string(296, 'a') + ".txt", ".txt"},
        {"300 bytes of Chinese", chinese + ".txt", ".txt"},
        {"255 bytes", std::string(251, 'c') + ".pdf", ".pdf"},
        {"an extension of 300 bytes", "d." + std::string(300, 'e'), ""},
        {"no extension", std::string(300, 'f'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Each round writes its chosen file, so the next round must pick a numbered name. Twelve
        // rounds reach two-digit numbers.
        for (int round = 0; round < 12; ++round) {
            const auto chosen = free_download_path(folder, c.proposed);
            const std::string name = chosen.filename();
            // 11 is the length of ".wkdownload", so the partial file's name must fit in 255 bytes
            // too.
            EXPECT_LE(name.size() + 11, 255u);
            // utf8_lossy returning the name unchanged shows it was cut at a character boundary.
            EXPECT_EQ(utf8_lossy(name), name);
            if (!c.extension.empty()) {
                EXPECT_TRUE(name.ends_with(c.extension));
            }
            // The first 100 bytes of the name must come from the proposed name, so shortening
            // keeps the start and not the end.
            EXPECT_TRUE(c.proposed.starts_with(name.substr(0, 100)));
            // Both the file and WebKit's partial file can be made.
            std::ofstream partial(chosen.native() + ".wkdownload");
            EXPECT_TRUE(partial.good()) << name;
            std::filesystem::remove(chosen.native() + ".wkdownload");
            write(chosen, "x");
            ASSERT_TRUE(std::filesystem::exists(chosen)) << name;
        }
        // Twelve distinct files show that no round reused a name.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 12);
    }
}

TEST_F(Downloads, RequestedThenFinishedRevealsTheChosenFile) {
    touch("a.zip");
    // a.zip already exists, so the download gets "a (1).zip" inside its private folder.
    auto chosen = download_requested(app, map, "http://127.0.0.1:8123/a.zip", "/proposed/a.zip");
    ASSERT_TRUE(chosen);
    expect_private(*chosen, "a (1).zip");
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.start file=a (1).zip"));
    write(*chosen, "zip");
    // The event reports a path that was never handed out, yet the file written at the chosen path
    // is the one expected to be placed.
    download_finished(app, map, "http://127.0.0.1:8123/a.zip", folder / "elsewhere.zip", true);
    EXPECT_EQ(desktop.calls().back(), revealed("a (1).zip"));
    EXPECT_EQ(testing::read_file(folder / "a (1).zip"), "zip");
    // Finishing removes the private folder and empties all three parts of the map.
    EXPECT_FALSE(std::filesystem::exists(chosen->parent_path()));
    EXPECT_TRUE(map.copy().files.empty() && map.copy().staged.empty() && map.copy().reserved.empty());
}

TEST_F(Downloads, FailuresAndStrangers) {
    // The three events cover a download never requested, a failure, and a file that is not there.
    // The last logs its reveal failure at once.
    download_finished(app, map, "http://x/never-requested", std::nullopt, true);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.finished success=true"));
    download_finished(app, map, "http://x/failed", folder / "f", false);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.finished success=false"));
    download_finished(app, map, "http://x/vanished", folder / "gone.bin", true);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.reveal_failed error="));

    // Neither the file manager nor the opener could show it: known once the desktop answers.
    testing::clear_logs();
    desktop.fail_reveal = "the file manager could not show it";
    touch("unshown.bin");
    download_finished(app, map, "http://x/unshown", folder / "unshown.bin", true);
    EXPECT_FALSE(testing::has_log("lumexa::window", "download.reveal_failed"));
    // Here the file exists, and the desktop's refusal is logged only once the main loop runs.
    desktop.drain_main();
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.reveal_failed error=the file manager could not show it"));
}

// The event carries the file WebKit wrote: each download places its own, whichever entry
// its address holds, so that no event moves a file still being written.
TEST_F(Downloads, EachFinishedEventPlacesItsOwnFile) {
    auto first = download_requested(app, map, "http://x/f", "f.txt");
    // Two requests for one address both get entries, with different names.
    auto second = download_requested(app, map, "http://x/f", "f.txt");
    ASSERT_TRUE(first && second);
    expect_private(*first, "f.txt");
    expect_private(*second, "f (1).txt");
    write(*first, "first");
    // Each event carries its own written path, which decides which file is placed, in whichever
    // order the events arrive.
    download_finished(app, map, "http://x/f", *first, true);
    EXPECT_EQ(desktop.calls().back(), revealed("f.txt"));
    write(*second, "second");
    download_finished(app, map, "http://x/f", *second, true);
    EXPECT_EQ(desktop.calls().back(), revealed("f (1).txt"));
    EXPECT_EQ(testing::read_file(folder / "f.txt"), "first");
    EXPECT_EQ(testing::read_file(folder / "f (1).txt"), "second");
    // An event without a file falls back on the entry of its address.
    auto third = download_requested(app, map, "http://x/f", "f.txt");
    ASSERT_TRUE(third);
    write(*third, "third");
    // With no path, the entry for the address is used. "f.txt" and "f (1).txt" are now taken, so
    // the file becomes "f (2).txt".
    download_finished(app, map, "http://x/f", std::nullopt, true);
    EXPECT_EQ(desktop.calls().back(), revealed("f (2).txt"));
    EXPECT_TRUE(map.copy().files.empty() && map.copy().staged.empty() && map.copy().reserved.empty());
}

// Whatever appeared at the chosen name while the download ran stays as it is: the file
// takes the next free name. A link to nowhere is not replaced either.
TEST_F(Downloads, AFinishedFileReplacesNothing) {
    auto written = download_requested(app, map, "http://x/r", "r.txt");
    ASSERT_TRUE(written);
    // Both names are taken after the request: a regular file, and a link to a missing target.
    write(folder / "r.txt", "mine");
    std::filesystem::create_symlink(folder / "nowhere", folder / "r (1).txt");
    write(*written, "download");
    download_finished(app, map, "http://x/r", *written, true);
    EXPECT_EQ(desktop.calls().back(), revealed("r (2).txt"));
    EXPECT_EQ(testing::read_file(folder / "r.txt"), "mine");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "r (1).txt"));
    // The link was not followed: its target was never created.
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    EXPECT_EQ(testing::read_file(folder / "r (2).txt"), "download");
}

TEST_F(Downloads, AFailedDownloadLeavesNothingBehind) {
    auto written = download_requested(app, map, "http://x/g", "g.txt");
    ASSERT_TRUE(written);
    // Only the partial file was written before the failure. The whole folder, private subfolder
    // included, must be gone afterwards.
    write(written->native() + ".wkdownload", "part");
    download_finished(app, map, "http://x/g", *written, false);
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.finished success=false"));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(map.copy().files.empty() && map.copy().staged.empty() && map.copy().reserved.empty());
}

TEST_F(Downloads, TwoSpellingsOfOneAddressAreOneEntry) {
    // The host differs in case and the space is unencoded. The finished event's spelling must
    // still find this entry.
    auto chosen = download_requested(app, map, "http://X/files/a b.zip", "a b.zip");
    ASSERT_TRUE(chosen);
    write(*chosen, "zip");
    download_finished(app, map, "http://x/files/a%20b.zip", folder / "elsewhere.zip", true);
    EXPECT_EQ(desktop.calls().back(), revealed("a b.zip"));
    EXPECT_TRUE(map.copy().files.empty());
}

TEST_F(Downloads, AMissingFolderIsCreated) {
    const auto missing = folder / "fresh home" / "Downloads";
    desktop.downloads = missing;
    auto chosen = download_requested(app, map, "http://x/f", "f.txt");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->filename(), "f.txt");
    EXPECT_EQ(chosen->parent_path().parent_path(), missing);
    ASSERT_TRUE(std::filesystem::is_directory(missing));
    // The new folder gets mode 0755 filtered by the process umask, and the failure line must not
    // be logged.
    EXPECT_EQ(std::filesystem::status(missing).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755) & ~current_umask());
    EXPECT_FALSE(testing::has_log("lumexa::window", "download.no_folder"));
}

TEST_F(Downloads, AFolderThatCannotBeMadeRefuses) {
    touch("a file");
    // The path runs through a regular file, so the folder cannot be made. The request is refused
    // and the map left empty.
    desktop.downloads = folder / "a file" / "Downloads";
    EXPECT_FALSE(download_requested(app, map, "http://x/f", "f"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.no_folder"));
    EXPECT_TRUE(map.copy().files.empty());
}

TEST_F(Downloads, TwoDownloadsOfOneNameStartedTogetherGetTwoNames) {
    auto first = download_requested(app, map, "http://x/a/report.pdf", "report.pdf");
    auto second = download_requested(app, map, "http://x/b/report.pdf", "report.pdf");
    // The names are reserved across different addresses, and a repeated address still gets a new
    // name.
    auto third = download_requested(app, map, "http://x/a/report.pdf", "report.pdf");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->filename(), "report.pdf");
    EXPECT_EQ(second->filename(), "report (1).pdf");
    EXPECT_EQ(third->filename(), "report (2).pdf");
    // A failed download gives its name back; a finished one leaves its file.
    download_finished(app, map, "http://x/b/report.pdf", *second, false);
    // The failed second download released "report (1).pdf", so a new request takes it.
    EXPECT_EQ(download_requested(app, map, "http://x/c/report.pdf", "report.pdf")->filename(), "report (1).pdf");
}

TEST_F(Downloads, NoDownloadFolderRefuses) {
    // The download folder itself is unknown: the request is refused and logged.
    desktop.downloads = std::unexpected(std::string("no home"));
    EXPECT_FALSE(download_requested(app, map, "http://x/f", "f"));
    EXPECT_TRUE(testing::has_log("lumexa::window", "download.no_folder"));
    EXPECT_TRUE(map.copy().files.empty());
}

// A shell, or its web process, that ended mid-download left the download's private folder
// behind with the partial file in it: the next download removes it, and nothing else: not a
// folder a running download holds, here or in another shell, nor anything merely like one.
TEST_F(Downloads, WhatAnEndedShellLeftBehindIsRemovedByTheNextDownload) {
    // Builds a folder holding a finished-looking file and a partial file, then sets its mode last
    // so the files can still be written.
    auto folder_with = [&](const std::string& name, std::filesystem::perms mode) {
        const auto dir = folder / name;
        std::filesystem::create_directory(dir);
        write(dir / "report.pdf", "");
        write(dir / "report.pdf.wkdownload", "part");
        std::filesystem::permissions(dir, mode);
        return dir;
    };
    // The one folder expected to go: a dot-prefixed name with a six-character suffix, owner-only
    // mode, and no lock held on it.
    const auto stale = folder_with(".lumexa-download-Ab12Cd", std::filesystem::perms::owner_all);
    const auto held_elsewhere = folder_with(".lumexa-download-Held01", std::filesystem::perms::owner_all);
    // A second open of the folder, holding an exclusive lock, plays another shell still
    // downloading into it.
    proc::Fd other_shell(::open(held_elsewhere.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(other_shell.get(), LOCK_EX | LOCK_NB), 0);
    // Kept, in order: the locked folder, one with mode 0755, one with an eight-character suffix,
    // one without the leading dot, and one with an unrelated name.
    std::vector<std::filesystem::path> kept = {
        held_elsewhere,
        folder_with(".lumexa-download-Open01", std::filesystem::perms(0755)),
        folder_with(".lumexa-download-TooLong1", std::filesystem::perms::owner_all),
        folder_with("lumexa-download-NoDot1", std::filesystem::perms::owner_all),
        folder_with("report-files", std::filesystem::perms::owner_all),
    };
    const auto elsewhere = folder_with("linked", std::filesystem::perms::owner_all);
    // A link carrying the prefix is kept, and so is the folder it points to, partial file
    // included.
    std::filesystem::create_directory_symlink(elsewhere, folder / ".lumexa-download-Link01");
    kept.push_back(folder / ".lumexa-download-Link01");
    kept.push_back(elsewhere);
    write(folder / ".lumexa-download-File01", "mine");
    kept.push_back(folder / ".lumexa-download-File01");
    // Only when running as root can a folder be given to another owner. That folder must be kept
    // too.
    if (::geteuid() == 0) {
        const auto strangers = folder_with(".lumexa-download-Other1", std::filesystem::perms::owner_all);
        ASSERT_EQ(::chown(strangers.c_str(), 65534, 65534), 0);
        kept.push_back(strangers);
    }

    // The first request is what clears away the stale folder.
    auto running = download_requested(app, map, "http://x/a", "a.txt");
    ASSERT_TRUE(running);
    EXPECT_FALSE(std::filesystem::exists(stale));
    // symlink_status checks that each entry itself still exists, without following links.
    for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "report.pdf.wkdownload"));

    // The next download leaves the first one's folder alone while it runs.
    auto next = download_requested(app, map, "http://x/b", "b.txt");
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::filesystem::is_directory(running->parent_path()));
    write(*running, "a");
    download_finished(app, map, "http://x/a", *running, true);
    EXPECT_EQ(testing::read_file(folder / "a.txt"), "a");
}

}  // namespace
}  // namespace lumexa
