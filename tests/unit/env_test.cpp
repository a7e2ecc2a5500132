// The children's environment: PATH building, prepending, and reading the login shell's
// output.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "children/env.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;

// Scans env.set for the first pair named PATH and returns its value. When there is none it records
// a non-fatal failure and returns an empty string, so a case expecting "" still fails if PATH is
// missing entirely.
std::string path_of(const ChildEnv& env) {
    for (const auto& [name, value] : env.set)
        if (name == "PATH") return value;
    ADD_FAILURE() << "no PATH";
    return {};
}

// A false third argument means the caller has no LANG of its own, so LANG is added. Both lists are
// compared as whole vectors, so the order of the seven removed names and the six set pairs
// matters, with PATH fifth and LANG last.
TEST(ChildEnvTest, SetsAndRemovesTheFixedVariablesInOrder) {
    const ChildEnv env = child_env({}, std::string("/usr/bin"), false);
    EXPECT_EQ(env.remove, (std::vector<std::string>{"ORVANE_JOB_ID", "ORVANE_CHAT_ID", "ORVANE_PROJECT", "PYTHONHOME",
                                                    "PYTHONPATH", "VIRTUAL_ENV", "CONDA_PREFIX"}));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // PATH here is the login path unchanged, since no extra folders are given. With true as the
    // third argument LANG is left out, giving five pairs.
    EXPECT_EQ(env.set, (Pairs{{"PYTHONUTF8", "1"},
                              {"PYTHONUNBUFFERED", "1"},
                              {"NO_COLOR", "1"},
                              {"UV_NO_PROGRESS", "1"},
                              {"PATH", "/usr/bin"},
                              {"LANG", "en_US.UTF-8"}}));
    // With a LANG of its own (even an empty one) the shell passes that on instead.
    EXPECT_EQ(child_env({}, std::string("/usr/bin"), true).set.size(), 5u);
}

// Extra folders come first, then the pieces of the login path, and empty login pieces are dropped.
// An empty extra folder still yields an empty entry. A colon inside any extra folder makes the
// whole PATH empty rather than splitting it.
TEST(ChildEnvTest, BuildsPath) {
    struct Case {
        const char* name;
        std::vector<fs::path> extra;
        std::optional<std::string> login;
        std::string expected;
    };
    // Worked case: extra {""} with login "/usr/bin" gives ":/usr/bin". The empty extra entry is
    // kept while empty login pieces such as those in ":/a:/b:" are not.
    const Case cases[] = {
        {"extra first, empty pieces dropped",
         {"/Users/u/.orvane/bin"},
         "/opt/homebrew/bin::/usr/bin",
         "/Users/u/.orvane/bin:/opt/homebrew/bin:/usr/bin"},
        {"leading and trailing colons", {}, ":/a:/b:", "/a:/b"},
        {"no login path", {"/x"}, std::nullopt, "/x"},
        {"nothing at all", {}, std::nullopt, ""},
        {"extra folder with a colon empties PATH", {"/we:ird"}, "/usr/bin", ""},
        {"bare file name's folder gives an empty first entry", {""}, "/usr/bin", ":/usr/bin"},
    };
    for (const auto& c : cases) {
        // Tags any failure inside the loop with the case name.
        SCOPED_TRACE(c.name);
        // Passing true leaves LANG out, so only PATH is under test.
        EXPECT_EQ(path_of(child_env(c.extra, c.login, true)), c.expected);
    }
}

// The program path's parent folder becomes the extra entry. A bare name has the empty parent "",
// giving ":/usr/bin". "/" has no parent, so nothing is prepended. With no login path, PATH is just
// the folder.
TEST(ChildEnvTest, CliEnvPutsTheCliFolderFirst) {
    EXPECT_EQ(path_of(cli_env("/Users/u/.orvane/bin/orvane", std::string("/usr/bin"), true)),
              "/Users/u/.orvane/bin:/usr/bin");
    EXPECT_EQ(path_of(cli_env("orvane", std::string("/usr/bin"), true)), ":/usr/bin");
    EXPECT_EQ(path_of(cli_env("/", std::string("/usr/bin"), true)), "/usr/bin");
    EXPECT_EQ(path_of(cli_env("/Users/u/.orvane/bin/orvane", std::nullopt, true)), "/Users/u/.orvane/bin");
    EXPECT_EQ(path_of(plain_env(std::nullopt, true)), "");
}

// Joins with ':' and keeps empty entries, so {"/a", "", "/b"} gives "/a::/b". An empty list gives
// "" rather than nullopt. Any entry holding a colon makes the result nullopt, because it could not
// be split back apart.
TEST(ChildEnvTest, JoinPathList) {
    EXPECT_EQ(join_path_list({}), std::optional<std::string>(""));
    EXPECT_EQ(join_path_list({"/a", "", "/b"}), std::optional<std::string>("/a::/b"));
    EXPECT_EQ(join_path_list({"/a", "/b:c"}), std::nullopt);
}

// with_path_prepended returns a new ChildEnv. Only PATH changes: the remove list is equal, and the
// input stays as it was.
TEST(ChildEnvTest, WithPathPrepended) {
    const ChildEnv env = child_env({}, std::string("/usr/bin:/bin"), true);
    const ChildEnv prepended = with_path_prepended(env, "/Applications/LUMEXA.app/Contents/MacOS");
    EXPECT_EQ(path_of(prepended), "/Applications/LUMEXA.app/Contents/MacOS:/usr/bin:/bin");
    EXPECT_EQ(path_of(env), "/usr/bin:/bin");  // the original is unchanged
    EXPECT_EQ(prepended.remove, env.remove);

    // With no login path PATH is "", so prepending gives the folder, the separator and the empty
    // old value: "/exe:".
    EXPECT_EQ(path_of(with_path_prepended(child_env({}, std::nullopt, true), "/exe")), "/exe:");
    // A folder holding a colon cannot be joined in, so PATH keeps its old value.
    EXPECT_EQ(path_of(with_path_prepended(env, "/with:colon")), "/usr/bin:/bin");
    // Here empty entries of the old value stay.
    EXPECT_EQ(path_of(with_path_prepended(ChildEnv{{}, {{"PATH", "/a::/b"}}}, "/exe")), "/exe:/a::/b");
    // Without a PATH pair there is nothing to change.
    const ChildEnv no_path{{}, {{"NO_COLOR", "1"}}};
    // No PATH pair is added when none existed; the result compares equal to the input.
    EXPECT_EQ(with_path_prepended(no_path, "/exe"), no_path);
}

// Unlike std::filesystem::path::parent_path, a trailing slash is skipped: "/a/b/" gives "/a", not
// "/a/b". "/" and "" have no parent at all, while a bare name has the empty path as its parent.
TEST(ChildEnvTest, ParentFolder) {
    struct Case {
        const char* path;
        std::optional<fs::path> parent;
    };
    const Case cases[] = {
        {"/a/b/orvane", fs::path("/a/b")}, {"/orvane", fs::path("/")}, {"orvane", fs::path("")},
        {"/a/b/", fs::path("/a")},         {"/", std::nullopt},        {"", std::nullopt},
    };
    // Appends the input path to any failure message.
    for (const auto& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

// Depends on the test executable's own file name, since it expects that file inside the folder
// exe_dir returns.
TEST(ChildEnvTest, ExeDirHoldsTheRunningProgram) {
    auto dir = exe_dir();
    // ASSERT stops the test before an empty result is dereferenced.
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::exists(*dir / "lumexa_unit_tests"));
}

// The text between the first begin marker and the first end marker after it is trimmed, including
// the ideographic space. It is refused if nothing is left or if it holds a line feed. An end
// marker before the begin marker does not count. Invalid bytes are replaced rather than refused.
TEST(LoginPathOutputTest, TakesTheTextBetweenTheFirstMarkers) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "\n__ORVANE_PATH_BEGIN__/usr/bin:/bin__ORVANE_PATH_END__\n", "/usr/bin:/bin"},
        {"greeting around", "Welcome!\nmotd __ORVANE_PATH_BEGIN__/a:/b__ORVANE_PATH_END__\nbye __ORVANE_PATH_END__\n",
         "/a:/b"},
        {"second begin marker ignored", "__ORVANE_PATH_BEGIN__/a__ORVANE_PATH_END__ __ORVANE_PATH_BEGIN__/b", "/a"},
        {"white space trimmed", "__ORVANE_PATH_BEGIN__ \t/a:/b\u3000 __ORVANE_PATH_END__", "/a:/b"},
        {"no begin marker", "/usr/bin__ORVANE_PATH_END__", std::nullopt},
        {"no end marker", "__ORVANE_PATH_BEGIN__/usr/bin\n", std::nullopt},
        {"end marker only before the begin", "__ORVANE_PATH_END____ORVANE_PATH_BEGIN__/a", std::nullopt},
        {"only white space", "__ORVANE_PATH_BEGIN__ \n\t __ORVANE_PATH_END__", std::nullopt},
        {"line feed inside", "__ORVANE_PATH_BEGIN__/a\n/b__ORVANE_PATH_END__", std::nullopt},
        {"invalid bytes replaced", "__ORVANE_PATH_BEGIN__/a\xFF__ORVANE_PATH_END__", "/a\xEF\xBF\xBD"},
        {"empty output", "", std::nullopt},
    };
    // Appends the case name to any failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_login_path_output(c.output), c.expected) << c.name;
}

}  // namespace
}  // namespace lumexa
