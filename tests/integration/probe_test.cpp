// The installed-version probe against the stand-in platform tool.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/child_checks.hpp"
#include "lifecycle/probe.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
using testing::ChildTest;
using testing::run;

// Each probe runs installed_platform_version against the given tool with the fixture's work folder
// and supervisor, and blocks on its result through run.
class ProbeTest : public ChildTest {
protected:
    std::optional<Version> probe(std::vector<std::pair<std::string, std::string>> fake,
                                 std::filesystem::path cli = LUMEXA_ORVANE_FAKE,
                                 std::chrono::milliseconds limit = 10s) {
        ChildEnv env;
        env.set = std::move(fake);
        return run(installed_platform_version(std::move(cli), work.path(), children, env, limit));
    }

    // Passed to the probe as its working folder, and also holds the folders, links and files the
    // tests make.
    testing::TempDir work;
};

// Dereferences parse_version's result unchecked, so it is only given texts expected to parse.
Version v(std::string_view text) { return *parse_version(text); }

TEST_F(ProbeTest, ReadsTheFirstVersionLineOfAToolThatExitedWell) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fake;
        std::optional<Version> version;
        const char* log;
    };
    // A version is returned only when one was read and the tool exited with code 0: "exit code 2"
    // and "ended by a signal" both log 1.10.0 yet give nothing. The log writes the version in its
    // own form, so 1.10.0rc2 logs as 1.10.0-rc.2.
    const std::vector<Case> cases = {
        {"the built-in version", {}, v("1.9.0"), "version.read code=Some(0) version=1.9.0"},
        {"one line", {{"ORVANE_FAKE_VERSION", "1.10.0"}}, v("1.10.0"), "version.read code=Some(0) version=1.10.0"},
        {"pre-release",
         {{"ORVANE_FAKE_VERSION", "1.10.0rc2"}},
         v("1.10.0rc2"),
         "version.read code=Some(0) version=1.10.0-rc.2"},
        {"carriage return",
         {{"ORVANE_FAKE_VERSION", "1.10.0\r"}},
         v("1.10.0"),
         "version.read code=Some(0) version=1.10.0"},
        {"two spaces after the name",
         {{"ORVANE_FAKE_VERSION", " 1.10.0"}},
         v("1.10.0"),
         "version.read code=Some(0) version=1.10.0"},
        {"banner and warnings first",
         {{"ORVANE_FAKE_PRINT", "Orvane platform\nwarning: orvane is old\n"}, {"ORVANE_FAKE_VERSION", "1.10.0"}},
         v("1.10.0"),
         "version.read code=Some(0) version=1.10.0"},
        {"only on standard error",
         {{"ORVANE_FAKE_PRINT_ERR", "orvane 1.10.0\n"}, {"ORVANE_FAKE_VERSION", ""}},
         std::nullopt,
         "version.read code=Some(0) version=-"},
        {"upper-case name",
         {{"ORVANE_FAKE_PRINT", "ORVANE 1.10.0\n"}, {"ORVANE_FAKE_VERSION", ""}},
         std::nullopt,
         "version.read code=Some(0) version=-"},
        {"leading space",
         {{"ORVANE_FAKE_PRINT", " orvane 1.10.0\n"}, {"ORVANE_FAKE_VERSION", ""}},
         std::nullopt,
         "version.read code=Some(0) version=-"},
        {"only the first matching line counts",
         {{"ORVANE_FAKE_PRINT", "orvane version 1.10.0\n"}, {"ORVANE_FAKE_VERSION", "1.10.0"}},
         std::nullopt,
         "version.read code=Some(0) version=-"},
        {"control characters",
         {{"ORVANE_FAKE_VERSION", "1.10.0\x01\x1b[31m"}},
         std::nullopt,
         "version.read code=Some(0) version=-"},
        {"no output", {{"ORVANE_FAKE_SILENT", "1"}}, std::nullopt, "version.read code=Some(0) version=-"},
        {"exit code 2",
         {{"ORVANE_FAKE_PRINT", "orvane 1.10.0\n"}, {"ORVANE_FAKE_EXIT", "2"}},
         std::nullopt,
         "version.read code=Some(2) version=1.10.0"},
        {"ended by a signal",
         {{"ORVANE_FAKE_PRINT", "orvane 1.10.0\n"}, {"ORVANE_FAKE_CRASH", "1"}},
         std::nullopt,
         "version.read code=None version=1.10.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the lines gathered below are this case's only.
        testing::clear_logs();
        EXPECT_EQ(probe(c.fake), c.version);
        const auto records = testing::logged();
        std::vector<std::string> probe_lines;
        for (const auto& r : records)
            if (r.target == "lumexa::install") probe_lines.push_back(r.message);
        // Exactly one line under the target, so the probe neither logs twice nor stays silent.
        EXPECT_EQ(probe_lines, std::vector<std::string>{c.log});
    }
}

TEST_F(ProbeTest, ALongVersionLineIsReadWhole) {
    // Just below the longest output line the supervisor keeps.
    EXPECT_EQ(probe({{"ORVANE_FAKE_VERSION", "1.10.0" + std::string(60000, ' ')}}), v("1.10.0"));
    // The same length of letters instead of spaces spoils the version, showing the line is read
    // whole rather than cut short.
    EXPECT_EQ(probe({{"ORVANE_FAKE_VERSION", "1.10.0" + std::string(60000, 'x')}}), std::nullopt);
}

TEST_F(ProbeTest, AToolUnderAFolderWhoseNameIsNotUtf8IsFound) {
    // The folder name holds a byte that is not valid UTF-8, so the path must reach the system as
    // bytes.
    const std::filesystem::path folder = work.path() / std::string("caf\xe9") / "bin";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(LUMEXA_ORVANE_FAKE, folder / "orvane");
    EXPECT_EQ(probe({{"ORVANE_FAKE_VERSION", "1.10.0"}}, folder / "orvane"), v("1.10.0"));
}

TEST_F(ProbeTest, AHangingToolIsKilledAtTheLimit) {
    const std::string cli = LUMEXA_ORVANE_FAKE;
    // A 300 ms limit against a tool that hangs and leaves a grandchild: the probe gives nothing
    // and logs a timeout rather than a read.
    EXPECT_EQ(probe({{"ORVANE_FAKE_HANG", "1"}, {"ORVANE_FAKE_GRANDCHILD", "1"}}, cli, 300ms), std::nullopt);
    EXPECT_TRUE(testing::has_log("lumexa::install", "version.timeout cli=" + cli));
    EXPECT_FALSE(testing::has_log("lumexa::install", "version.read"));
    // The kill request was sent; the tree goes (the checks after the test wait for it).
}

TEST_F(ProbeTest, AGrandchildHoldingTheOutputDelaysButDoesNotSpoilTheResult) {
    std::optional<Version> got = probe({{"ORVANE_FAKE_GRANDCHILD", "1"}, {"ORVANE_FAKE_VERSION", "1.10.0"}});
    EXPECT_EQ(got, v("1.10.0"));
    for (const auto& r : testing::logged()) {
        if (r.target == "child.version" && r.message.starts_with("grandchild pid="))
            ::kill(static_cast<pid_t>(std::stol(r.message.substr(15))), SIGKILL);
    }
}

TEST_F(ProbeTest, OnlyARegularFileIsRun) {
    const auto folder = work.path() / "folder";
    std::filesystem::create_directory(folder);
    const auto missing = work.path() / "missing";
    const auto dangling = work.path() / "dangling";
    std::filesystem::create_symlink(missing, dangling);
    // A folder, a missing path and a link to a missing path each give nothing with exactly one
    // version.missing line.
    for (const auto& cli : {folder, missing, dangling}) {
        SCOPED_TRACE(cli.string());
        testing::clear_logs();
        EXPECT_EQ(probe({}, cli), std::nullopt);
        EXPECT_TRUE(testing::has_log("lumexa::install", "version.missing cli=" + cli.string()));
        EXPECT_EQ(testing::count_logs("lumexa::install", ""), 1u);
    }
    // The supervisor started no child for any of them.
    EXPECT_EQ(children.last_id(), 0u);  // nothing was started

    // A link to the tool is followed.
    const auto link = work.path() / "orvane";
    std::filesystem::create_symlink(LUMEXA_ORVANE_FAKE, link);
    EXPECT_EQ(probe({{"ORVANE_FAKE_VERSION", "2.0.0"}}, link), v("2.0.0"));
}

TEST_F(ProbeTest, AToolThatCannotStartGivesNothing) {
    const auto text_file = work.path() / "orvane";
    std::ofstream(text_file) << "not a program\n";
    // Readable and writable but not executable, so starting it fails in the supervisor.
    std::filesystem::permissions(text_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(probe({}, text_file), std::nullopt);
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.spawn_failed kind=version"));
    // A failed start logs nothing under the probe's own target.
    EXPECT_EQ(testing::count_logs("lumexa::install", ""), 0u);
}

}  // namespace
}  // namespace lumexa
