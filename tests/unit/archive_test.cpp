/*
 * Tests install_archive, which replaces an installed application folder with the release in a gzip
 * tar, together with extract_tar_gz, the marker check and tidy_update_leftovers. Each archive is
 * built in memory with the support helpers and handed over as a memory file. The fixture puts
 * release 1.9.0 in <root>/app, and after each call the tests compare the folder's snapshot, run
 * its executable to see which release it prints, and look for anything left beside it. Refusals
 * cover escaping paths and links, special files, broken streams, size limits and wrong markers,
 * and one test kills a child process at each install step and checks that tidying restores a whole
 * release.
 */
#include "base/archive.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "support/update_archives.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Far more than any archive here unpacks to.
constexpr std::uint64_t generous_limit = 64 * 1024 * 1024;

// The memory file lives to the end of the full expression, so it stays open for the whole
// install_archive call.
Result<void> install_bytes(const std::vector<std::uint8_t>& archive, const fs::path& dir,
                           std::uint64_t max_unpacked = generous_limit) {
    return install_archive(archive_file(archive).get(), dir, "lumexa", test_app_id, max_unpacked);
}

// An installed release 1.9.0 in <root>/app, beside which the archive is unpacked.
class ArchiveInstall : public ::testing::Test {
protected:
    // A marked release 1.9.0, so each test starts from a folder an install may replace.
    void SetUp() override { write_release(app_dir, "lumexa", "1.9.0"); }

    // Everything in the root but the application folder: leftovers of an install, or files
    // an archive managed to put outside.
    std::vector<std::string> beside_app() {
        std::vector<std::string> names;
        // Leftovers are found by name: any entry in the root other than app counts, hidden staging
        // folders included.
        for (const auto& e : fs::directory_iterator(root.path()))
            if (e.path() != app_dir) names.push_back(e.path().filename().string());
        return names;
    }

    TempDir root;
    fs::path app_dir = root.path() / "app";
};

TEST_F(ArchiveInstall, ReplacesTheFolderWithTheNewRelease) {
    auto entries = release_entries("lumexa", "1.9.1");
    // Nested folders, a hard link and a link up into a sibling folder all stay inside the release,
    // so an install has to keep them.
    entries.push_back(tar_dir("lib/nested"));
    entries.push_back(tar_file("lib/nested/data.bin", std::string("\0\1\2", 3)));
    entries.push_back(tar_hardlink("lib/same.bin", "lib/nested/data.bin"));
    entries.push_back(tar_symlink("lib/up.txt", "../share/release.txt"));

    auto done = install_bytes(make_tar_gz(entries), app_dir);
    ASSERT_TRUE(done.has_value()) << done.error();

    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
    auto files = folder_snapshot(app_dir);
    EXPECT_EQ(files["share/release.txt"], "1.9.1");
    EXPECT_EQ(files["current.txt"], "-> share/release.txt");
    // The hard link reads as the linked file's three bytes, NUL included.
    EXPECT_EQ(files["lib/same.bin"], std::string("\0\1\2", 3));
    EXPECT_EQ(files["lib/up.txt"], "-> ../share/release.txt");
    EXPECT_EQ(files["com.quillmoor.lumexa.app"], "com.quillmoor.lumexa\n");
    // The old release and the staging folder are gone.
    EXPECT_TRUE(beside_app().empty());
    // Only the permission bits are compared, so the file type does not enter into it.
    EXPECT_EQ(fs::status(app_dir).permissions() & fs::perms::all, fs::perms(0755) & fs::perms::all);
}

TEST_F(ArchiveInstall, DropsSetIdBits) {
    auto entries = release_entries("lumexa", "1.9.1");
    // 04755 sets the set-user-id bit, which the installed helper has to lose.
    entries.push_back(tar_file("helper", "#!/bin/sh\n", 04755));
    ASSERT_TRUE(install_bytes(make_tar_gz(entries), app_dir).has_value());
    EXPECT_EQ(fs::status(app_dir / "helper").permissions() & fs::perms::set_uid, fs::perms::none);
}

struct Refusal {
    std::string name;
    std::vector<std::uint8_t> archive;
};

// A valid release plus one extra entry, so that entry alone is why the archive is refused.
std::vector<std::uint8_t> with_entry(TarEntry extra) {
    auto entries = release_entries("lumexa", "1.9.1");
    entries.push_back(std::move(extra));
    return make_tar_gz(entries);
}

std::vector<Refusal> refusals() {
    std::vector<Refusal> cases;
    cases.push_back({"dot-dot path", with_entry(tar_file("../escaped.txt", "x"))});
    cases.push_back({"dot-dot inside a path", with_entry(tar_file("share/../../escaped.txt", "x"))});
    cases.push_back({"absolute path", with_entry(tar_file("/tmp/lumexa-update-absolute.txt", "x"))});
    cases.push_back({"symbolic link climbing out", with_entry(tar_symlink("share/out", "../../escaped.txt"))});
    cases.push_back({"symbolic link to an absolute path", with_entry(tar_symlink("passwd", "/etc/passwd"))});
    cases.push_back({"hard link to a file outside", with_entry(tar_hardlink("hard", "../escaped.txt"))});
    cases.push_back({"hard link to an absolute path", with_entry(tar_hardlink("hard", "/etc/passwd"))});
    cases.push_back({"special file", with_entry(TarEntry{TarEntry::Type::fifo, "pipe", "", 0644})});
    // Links whose texts each stay inside, but which leave the folder through earlier links.
    auto with_entries = [](std::vector<TarEntry> extra) {
        auto entries = release_entries("lumexa", "1.9.1");
        for (auto& e : extra) entries.push_back(std::move(e));
        return make_tar_gz(entries);
    };
    // l1 is the folder itself, so l1/.. is the folder's parent, although the text l2 holds does
    // not climb by itself.
    cases.push_back({"link climbing out through a link to its own folder",
                     with_entries({tar_symlink("l1", "."), tar_symlink("l2", "l1/..")})});
    // sub/l names the top folder from sub, but the hard link puts the same link text at the top,
    // where .. is outside.
    cases.push_back({"hard link to a link that climbs out from its new place",
                     with_entries({tar_dir("sub"), tar_symlink("sub/l", ".."), tar_hardlink("top", "sub/l")})});
    cases.push_back({"link to a file outside through a link to its own folder",
                     with_entries({tar_symlink("l1", "."), tar_symlink("l2", "l1/../victim.txt")})});
    cases.push_back(
        {"link climbing out through a link in a subfolder",
         with_entries({tar_dir("sub"), tar_symlink("sub/up", ".."), tar_symlink("l2", "sub/up/../victim.txt")})});
    // When early is unpacked, later does not exist yet; once later links to ., early leads out.
    cases.push_back({"link climbing out through a link made after it",
                     with_entries({tar_symlink("early", "later/.."), tar_symlink("later", ".")})});
    // a and b lead through each other, so following them never ends; the archive has to be
    // refused.
    cases.push_back({"links going round in circles",
                     with_entries({tar_symlink("a", "b/x"), tar_symlink("b", "a/y"), tar_symlink("c", "a/..")})});
    // It stays inside, but no system would follow it, and walking texts like it is what a
    // hostile archive would make the check spend its time on.
    std::string long_way;
    while (long_way.size() < 5000) long_way += "./";
    // long_way is ./ repeated to 5000 characters before share: it stays inside but is longer than
    // the system's path limit.
    cases.push_back(
        {"link longer than the system's path limit", with_entries({tar_symlink("far", long_way + "share")})});
    auto good = make_tar_gz(release_entries("lumexa", "1.9.1"));
    cases.push_back({"truncated stream", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)});
    // Dropping the last 4 bytes cuts into the gzip trailer, which holds the CRC and the length.
    cases.push_back({"stream missing its trailer", std::vector<std::uint8_t>(good.begin(), good.end() - 4)});
    auto trailing = good;
    trailing.insert(trailing.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
    cases.push_back({"bytes after the compressed stream", trailing});
    auto tar = make_tar(release_entries("lumexa", "1.9.1"));
    tar.insert(tar.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r'});
    // The extra bytes sit after the tar end-of-archive blocks but inside a valid gzip stream.
    cases.push_back({"bytes after the end of the tar stream", gzip_bytes(tar)});
    auto corrupt = good;
    // Flipping every bit of one middle byte breaks the deflate data or fails the CRC check.
    corrupt[corrupt.size() / 2] ^= 0xff;
    cases.push_back({"corrupt stream", corrupt});
    cases.push_back({"not compressed", make_tar(release_entries("lumexa", "1.9.1"))});
    cases.push_back({"compressed text that is not a tar", gzip_bytes({'h', 'e', 'l', 'l', 'o'})});
    cases.push_back({"empty", {}});
    cases.push_back({"no executable", make_tar_gz({tar_file("readme.txt", "nothing to run")})});
    cases.push_back({"executable that is not executable", make_tar_gz({tar_file("lumexa", "#!/bin/sh\n", 0644)})});
    // With a folder in the executable's place and a marker present, the executable check alone has
    // to refuse it.
    cases.push_back({"executable that is a folder", make_tar_gz({tar_dir("lumexa"), marker_entry()})});
    cases.push_back({"no marker", make_tar_gz(release_entries("lumexa", "1.9.1", false))});
    auto other_app = release_entries("lumexa", "1.9.1", false);
    other_app.push_back(tar_file(std::string(test_marker_name), "com.example.other\n"));
    cases.push_back({"marker naming another application", make_tar_gz(other_app)});
    auto linked = release_entries("lumexa", "1.9.1", false);
    linked.push_back(tar_file("id.txt", std::string(test_app_id)));
    // The marker is a link to a file holding the right id, so only its being a link refuses it.
    linked.push_back(tar_symlink(std::string(test_marker_name), "id.txt"));
    cases.push_back({"marker that is a link", make_tar_gz(linked)});
    auto folder = release_entries("lumexa", "1.9.1", false);
    folder.push_back(tar_dir(std::string(test_marker_name)));
    cases.push_back({"marker that is a folder", make_tar_gz(folder)});
    return cases;
}

// A small archive may hold gigabytes of zeros: unpacking stops at the limit, and what was
// unpacked goes with the staging folder.
TEST_F(ArchiveInstall, AnArchiveThatUnpacksPastItsLimitIsRefused) {
    auto entries = release_entries("lumexa", "1.9.1");
    // 8 MiB of zeros compresses to far less than 64 KiB.
    entries.push_back(tar_file("share/zeros.bin", std::string(8 * 1024 * 1024, '\0')));
    const auto archive = make_tar_gz(entries);
    // Checks the archive really is small, so the refusal comes from the unpacked size and not the
    // archive's size.
    ASSERT_LT(archive.size(), 64u * 1024);
    const auto before = folder_snapshot(app_dir);

    // The 4 MiB limit is 4194304 bytes, the number the error text has to carry.
    auto refused = install_bytes(archive, app_dir, 4 * 1024 * 1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("unpacks to more than 4194304 bytes"), std::string::npos) << refused.error();
    EXPECT_EQ(folder_snapshot(app_dir), before);
    EXPECT_TRUE(beside_app().empty());

    // The same archive within a limit that holds it is a release like any other.
    auto done = install_bytes(archive, app_dir, 16 * 1024 * 1024);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
}

// Links through links that stay inside are a release's own business and are kept.
TEST_F(ArchiveInstall, LinksThroughLinksThatStayInsideAreKept) {
    auto entries = release_entries("lumexa", "1.9.1");
    entries.push_back(tar_dir("lib"));
    entries.push_back(tar_dir("lib/deep"));
    // lib/deep/up leads to lib, so lib/deep/up/../share is the folder's own share; self is the
    // folder, so self/self/share is share too.
    entries.push_back(tar_symlink("lib/deep/up", ".."));
    entries.push_back(tar_symlink("shortcut", "lib/deep/up/../share"));
    entries.push_back(tar_symlink("self", "."));
    entries.push_back(tar_symlink("again", "self/self/share"));
    auto done = install_bytes(make_tar_gz(entries), app_dir);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(fs::read_symlink(app_dir / "shortcut"), "lib/deep/up/../share");
    // is_directory follows the whole chain of links, so this checks that they all still lead
    // somewhere.
    EXPECT_TRUE(fs::is_directory(app_dir / "again"));
    EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.1");
}

TEST_F(ArchiveInstall, RefusesUnsafeOrBrokenArchivesAndKeepsTheRunningRelease) {
    const auto before = folder_snapshot(app_dir);
    for (const auto& c : refusals()) {
        SCOPED_TRACE(c.name);
        auto done = install_bytes(c.archive, app_dir);
        EXPECT_FALSE(done.has_value());
        // Each refusal, whatever the step that caught it, leaves the running release byte for byte
        // as it was.
        EXPECT_EQ(folder_snapshot(app_dir), before);
        EXPECT_EQ(run_and_read(app_dir / "lumexa"), "1.9.0");
        EXPECT_TRUE(beside_app().empty()) << "left beside the folder: " << ::testing::PrintToString(beside_app());
    }
    // The absolute-path entry must not have been written at its absolute place.
    EXPECT_FALSE(fs::exists("/tmp/lumexa-update-absolute.txt"));
}

// A folder the marker does not name as the application's own is never replaced, and nothing
// is made beside it: above all an executable copied into ~/.local/bin or /usr/local/bin,
// which shares the folder with other programs.
TEST(ArchiveInstallUnmarked, AFolderWithoutOurMarkerIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& marker)> mark;  // none: no marker at all
    };
    const std::vector<Case> cases{
        {"no marker, in a folder of the user's", nullptr},
        {"marker of another application",
         [](const fs::path& marker) { std::ofstream(marker) << "com.example.other\n"; }},
        {"marker that is a link",
         [](const fs::path& marker) {
             // dir is root/bin, so the id file sits in root, outside dir, and the marker links to
             // it: the id text is right, but the marker is a link.
             std::ofstream(marker.parent_path().parent_path() / "id") << test_app_id;
             fs::create_symlink(marker.parent_path().parent_path() / "id", marker);
         }},
        {"empty marker", [](const fs::path& marker) { std::ofstream{marker}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path dir = write_user_bin(root.path(), "1.9.0");
        if (c.mark) c.mark(dir / test_marker_name);
        // The whole root is snapshotted, so anything made beside bin would show as a change.
        const auto before = folder_snapshot(root.path());
        auto done = install_bytes(make_tar_gz(release_entries("lumexa", "1.9.1")), dir);
        ASSERT_FALSE(done.has_value());
        // Only the no-marker case checks the wording; the others only have to fail.
        if (!c.mark) {
            EXPECT_NE(done.error().find("marker"), std::string::npos) << done.error();
        }
        EXPECT_EQ(folder_snapshot(root.path()), before);
    }
}

TEST(ArchiveMarker, NamesTheApplication) {
    TempDir root;
    // The marker name is the application id with ".app" added.
    EXPECT_EQ(app_marker_name("com.quillmoor.lumexa"), "com.quillmoor.lumexa.app");
    std::ofstream(root.path() / "com.quillmoor.lumexa.app") << "com.quillmoor.lumexa";
    EXPECT_TRUE(check_app_marker(root.path(), "com.quillmoor.lumexa").has_value());
    EXPECT_FALSE(check_app_marker(root.path(), "com.quillmoor.other").has_value());
}

TEST_F(ArchiveInstall, AMissingFolderIsAFailure) {
    fs::remove_all(app_dir);
    EXPECT_FALSE(install_bytes(make_tar_gz(release_entries("lumexa", "1.9.1")), app_dir).has_value());
    EXPECT_TRUE(beside_app().empty());
}

// root.path() already exists, so extracting into it is refused.
TEST(ArchiveExtract, RefusesADestinationThatExists) {
    TempDir root;
    auto done = extract_tar_gz(archive_file(make_tar_gz(release_entries("lumexa", "1.9.1"))).get(), root.path(),
                               generous_limit);
    EXPECT_FALSE(done.has_value());
}

// Runs `work` in a child process of this user's, as a normal user does (a root test drops to
// nobody and hands it the folder first, since root ignores folder permissions); gives the
// child's wait status.
int in_child_as_user(const fs::path& owned, const std::function<int()>& work) {
    // Only a root process drops to uid and gid 65534, after handing it the folder.
    const bool drop = ::geteuid() == 0;
    if (drop) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(owned, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            (void)::lchown(it->path().c_str(), 65534, 65534);
        (void)::lchown(owned.c_str(), 65534, 65534);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // 120 marks a failed drop and stays apart from the codes work returns.
        if (drop && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(120);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// A release whose folders a plain removal cannot empty: one only readable, one closed to all.
std::vector<TarEntry> locked_release(std::string_view version) {
    auto entries = release_entries("lumexa", version);
    // The read-only folder comes after its file, so the file is unpacked before the folder loses
    // its write bit.
    TarEntry readable = tar_dir("lib/readonly");
    readable.mode = 0555;
    entries.push_back(tar_file("lib/readonly/data.txt", "kept"));
    entries.push_back(readable);
    return entries;
}

void lock_folders(const fs::path& app_dir) {
    fs::create_directories(app_dir / "lib" / "readonly");
    fs::create_directories(app_dir / "lib" / "closed");
    std::ofstream(app_dir / "lib" / "readonly" / "data.txt") << "old";
    std::ofstream(app_dir / "lib" / "closed" / "data.txt") << "old";
    fs::permissions(app_dir / "lib" / "readonly", fs::perms(0555));
    // With no permissions at all, a non-root user can neither list nor empty this folder.
    fs::permissions(app_dir / "lib" / "closed", fs::perms::none);
}

// Folders a release holds read-only are this user's: neither a refused archive nor the old
// release after an update stays beside the folder because of them.
TEST_F(ArchiveInstall, ReadOnlyFoldersLeaveNothingBehind) {
    lock_folders(app_dir);
    auto refused = make_tar_gz(locked_release("1.9.1"));
    auto whole = refused;
    // refused is the locked release without its executable, so it fails only after read-only
    // folders were unpacked into staging; whole is the complete release.
    refused = make_tar_gz([] {
        auto entries = locked_release("1.9.1");
        std::erase_if(entries, [](const TarEntry& e) { return e.path == "lumexa"; });
        return entries;
    }());
    // Run as a plain user, since root would empty read-only folders anyway.
    const int status = in_child_as_user(root.path(), [&] {
        if (install_bytes(refused, app_dir).has_value()) return 1;
        if (!beside_app().empty()) return 2;
        if (!install_bytes(whole, app_dir).has_value()) return 3;
        if (!beside_app().empty()) return 4;
        return run_and_read(app_dir / "lumexa") == "1.9.1" ? 0 : 5;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refusal taken, 2: refused copy stays, 3: install failed, "
                                         "4: old release stays, 5: not the new release";
    // The parent checks the root again, seeing it as its own user.
    EXPECT_TRUE(beside_app().empty()) << ::testing::PrintToString(beside_app());
}

// The process killed at each step of an install, the exchange taken or not: the next start finds
// a whole application folder, the old release or the new one, and nothing left beside it.
TEST_F(ArchiveInstall, AnInstallKilledAtAnyStepIsTidiedAwayNextTime) {
    struct Case {
        InstallStep step;
        bool without_exchange;
        const char* release_after;
    };
    // Killed before the exchange, the old release 1.9.0 has to remain; from the exchange on,
    // 1.9.1. Without the exchange, even a kill after moving the old folder aside has to give back
    // 1.9.0.
    const std::vector<Case> cases = {
        {InstallStep::unpacking, false, "1.9.0"},  {InstallStep::staged, false, "1.9.0"},
        {InstallStep::exchanged, false, "1.9.1"},  {InstallStep::removing, false, "1.9.1"},
        {InstallStep::unpacking, true, "1.9.0"},   {InstallStep::staged, true, "1.9.0"},
        {InstallStep::moved_aside, true, "1.9.0"},
    };
    const auto archive = make_tar_gz(locked_release("1.9.1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "step " << static_cast<int>(c.step) << (c.without_exchange ? " without the exchange" : ""));
        fs::remove_all(app_dir);
        write_release(app_dir, "lumexa", "1.9.0");
        lock_folders(app_dir);
        const int killed = in_child_as_user(root.path(), [&] {
            InstallHooks hooks{.at =
                                   [&](InstallStep step) {
                                       // SIGKILL ends the child at once, so nothing of the
                                       // install's own cleanup runs.
                                       if (step == c.step) ::raise(SIGKILL);
                                   },
                               .without_exchange = c.without_exchange};
            (void)install_archive(archive_file(archive).get(), app_dir, "lumexa", test_app_id, generous_limit, &hooks);
            return 0;
        });
        // A normal exit here would mean the chosen step was never reached.
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "the install was not killed: " << killed;
        ASSERT_FALSE(beside_app().empty()) << "the kill left nothing to tidy";

        // Tidying also runs as the plain user, since the locked folders have to be handled without
        // root's rights.
        const int tidied = in_child_as_user(root.path(), [&] {
            const Leftovers found = tidy_update_leftovers(app_dir, test_app_id);
            return found.failures.empty() ? 0 : 1;
        });
        ASSERT_TRUE(WIFEXITED(tidied)) << tidied;
        EXPECT_EQ(WEXITSTATUS(tidied), 0);
        EXPECT_EQ(run_and_read(app_dir / "lumexa"), c.release_after);
        EXPECT_TRUE(beside_app().empty()) << ::testing::PrintToString(beside_app());
    }
}

// Every interrupted update would add a copy; the next install removes them before it stages,
// and leaves alone what is not this application's.
TEST_F(ArchiveInstall, TheNextInstallRemovesWhatAnEarlierOneLeft) {
    // Names of leftovers from earlier installs: staged, moved aside and downloaded copies.
    for (const char* name : {".app.new-AbC123", ".app.old-xyz789", ".app.download-q1w2e3"}) {
        fs::create_directories(root.path() / name / "lib");
        std::ofstream(root.path() / name / "lib" / "big.bin") << "left";
    }
    // Kept: one suffix is eight characters where the removed ones have six, and the other prefix
    // is not .app.
    fs::create_directories(root.path() / ".app.new-toolong1");
    fs::create_directories(root.path() / ".other.new-AbC123");
    ASSERT_TRUE(install_bytes(make_tar_gz(release_entries("lumexa", "1.9.1")), app_dir).has_value());
    auto left = beside_app();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".app.new-toolong1", ".other.new-AbC123"}));
}

}  // namespace
}  // namespace lumexa
