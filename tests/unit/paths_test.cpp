/*
 * Tests the path resolver with a fake machine whose environment and passwd home reach it as
 * callbacks through paths::Sources, so each rule can be checked without touching the real process.
 * Home comes from HOME when it is set and non-empty, and otherwise from the passwd entry. The log
 * and data folders use an absolute XDG_STATE_HOME or XDG_DATA_HOME, else a folder below home, with
 * the app id appended. Other tests use the real process: system_sources, executable_path, and
 * making a work folder in the first usable of several places.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>
#include <unistd.h>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;

struct FakeMachine {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;

    // The lambdas capture this, so the Sources must not outlive the FakeMachine; each call below
    // uses them while it lives.
    paths::Sources sources() const {
        return paths::Sources{
            .env = [this](const char* name) -> std::optional<std::string> {
                // An unset name gives nullopt, while an empty value comes back as an empty string,
                // so the two cases stay apart.
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            .passwd_home = [this] { return passwd; },
        };
    }
};

constexpr std::string_view id = "com.quillmoor.lumexa";

TEST(Paths, HomeComesFromHomeBeforeThePasswdEntry) {
    FakeMachine m{{{"HOME", "/home/ana"}}, "/var/lib/ana"};
    EXPECT_EQ(paths::home_dir(m.sources()), fs::path("/home/ana"));
}

TEST(Paths, AnEmptyOrMissingHomeFallsBackToThePasswdEntry) {
    FakeMachine empty{{{"HOME", ""}}, "/var/lib/ana"};
    EXPECT_EQ(paths::home_dir(empty.sources()), fs::path("/var/lib/ana"));
    FakeMachine missing{{}, "/var/lib/ana"};
    EXPECT_EQ(paths::home_dir(missing.sources()), fs::path("/var/lib/ana"));
}

TEST(Paths, NoHomeAnywhereIsAnErrorForEveryFolderBelowHome) {
    FakeMachine m{{}, std::nullopt};
    auto home = paths::home_dir(m.sources());
    ASSERT_FALSE(home.has_value());
    EXPECT_FALSE(home.error().empty());
    EXPECT_FALSE(paths::log_dir(m.sources(), id).has_value());
    EXPECT_FALSE(paths::app_support_dir(m.sources(), id).has_value());
    // An empty passwd home counts as no home at all.
    FakeMachine empty_entry{{}, std::string()};
    EXPECT_FALSE(paths::home_dir(empty_entry.sources()).has_value());
}

TEST(Paths, LogAndSupportFoldersDefaultBelowHome) {
    FakeMachine m{{{"HOME", "/home/ana"}}, std::nullopt};
    EXPECT_EQ(paths::log_dir(m.sources(), id), fs::path("/home/ana/.local/state/com.quillmoor.lumexa"));
    EXPECT_EQ(paths::app_support_dir(m.sources(), id), fs::path("/home/ana/.local/share/com.quillmoor.lumexa"));
}

TEST(Paths, AbsoluteXdgVariablesAreUsedWithoutAHome) {
    FakeMachine m{{{"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d/"}}, std::nullopt};
    EXPECT_EQ(paths::log_dir(m.sources(), id), fs::path("/s/com.quillmoor.lumexa"));
    EXPECT_EQ(paths::app_support_dir(m.sources(), id), fs::path("/d/com.quillmoor.lumexa"));
}

TEST(Paths, RelativeOrEmptyXdgVariablesAreIgnored) {
    // Any value that does not start with '/' falls back to home, "~/state" included, since '~' is
    // not expanded.
    for (const char* value : {"", "state", "./state", "../x", "~/state"}) {
        FakeMachine m{{{"HOME", "/home/ana"}, {"XDG_STATE_HOME", value}, {"XDG_DATA_HOME", value}}, std::nullopt};
        EXPECT_EQ(paths::log_dir(m.sources(), id), fs::path("/home/ana/.local/state/com.quillmoor.lumexa"))
            << "XDG_STATE_HOME=" << value;
        EXPECT_EQ(paths::app_support_dir(m.sources(), id), fs::path("/home/ana/.local/share/com.quillmoor.lumexa"))
            << "XDG_DATA_HOME=" << value;
    }
}

TEST(Paths, TempFolderIsTmpdirWhenSetAndNotEmpty) {
    EXPECT_EQ(paths::temp_dir(FakeMachine{{{"TMPDIR", "/var/t"}}, {}}.sources()), fs::path("/var/t"));
    EXPECT_EQ(paths::temp_dir(FakeMachine{{{"TMPDIR", ""}}, {}}.sources()), fs::path("/tmp"));
    EXPECT_EQ(paths::temp_dir(FakeMachine{{}, {}}.sources()), fs::path("/tmp"));
}

TEST(Paths, SystemSourcesReadTheProcessEnvironment) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/srv/data-for-test", 1);
    EXPECT_EQ(paths::app_support_dir(paths::system_sources(), id), fs::path("/srv/data-for-test/com.quillmoor.lumexa"));
    if (keep)
        ::setenv("XDG_DATA_HOME", keep->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    // The passwd entry of the account running the tests exists on any sane machine.
    auto passwd = paths::system_sources().passwd_home();
    ASSERT_TRUE(passwd.has_value());
    EXPECT_TRUE(fs::path(*passwd).is_absolute());
}

TEST(Paths, ExecutablePathIsThisTestProgram) {
    auto exe = paths::executable_path();
    ASSERT_TRUE(exe.has_value()) << exe.error();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*exe));
    // The file name must be the test binary's own name.
    EXPECT_EQ(exe->filename(), fs::path("lumexa_unit_tests"));
}

}  // namespace

// When no place can be made, the error names each place and why.
TEST(Paths, AWorkFolderNoPlaceCanTakeNamesEveryPlaceTried) {
    testing::TempDir root;
    std::vector<std::filesystem::path> places{root.path() / "a", root.path() / "b"};
    // A regular file at each place makes creating a folder there fail.
    for (const auto& place : places) std::ofstream(place) << "a file in the way";
    auto made = paths::make_work_folder(places);
    ASSERT_FALSE(made.has_value());
    for (const auto& place : places)
        EXPECT_NE(made.error().find(place.native() + ": "), std::string::npos) << made.error();
}

TEST(Paths, WorkFolderPlacesFollowTmpdirThenTheRuntimeFolderThenTmp) {
    // TMPDIR comes first with an id-pid name, then the runtime folder with the bare id, then /tmp
    // with id-pid. When TMPDIR is /tmp it is not tried first, so "/tmp" and "/run/u" give
    // /run/u/id followed by /tmp/id-7.
    EXPECT_EQ(paths::work_dir_places("/t", std::filesystem::path("/run/u"), "id", 7),
              (std::vector<std::filesystem::path>{"/t/id-7", "/run/u/id", "/tmp/id-7"}));
    EXPECT_EQ(paths::work_dir_places("/tmp", std::filesystem::path("/run/u"), "id", 7),
              (std::vector<std::filesystem::path>{"/run/u/id", "/tmp/id-7"}));
    EXPECT_EQ(paths::work_dir_places("/tmp", std::nullopt, "id", 7), (std::vector<std::filesystem::path>{"/tmp/id-7"}));
}

}  // namespace lumexa
