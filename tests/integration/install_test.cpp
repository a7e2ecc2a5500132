// The install script end to end: fetched from the distribution server over HTTPS, checked,
// written, run with /bin/sh as a supervised child and judged by how it ended.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "dist/dist_server.hpp"
#include "fixtures/child_checks.hpp"
#include "lifecycle/install.hpp"
#include "support/https_server.hpp"
#include "support/read_file.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::read_file;

// Collects the bare file names found directly in a folder. The tests only check the list for
// emptiness, so directory order does not matter. std::filesystem::directory_iterator throws if the
// folder does not exist.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Dereferences the parse result unchecked, so it takes only version texts the tests know are
// valid, such as "1.10.0" or "1.10.0-rc.1".
Version release_version(std::string_view text) { return *parse_version(text); }

// Each test gets a fresh local distribution server, a fresh scratch folder holding the work
// folder, a client that trusts the test CA, and a line log. It inherits the shared child
// supervisor, children, from ChildTest.
class InstallScriptTest : public testing::ChildTest {
protected:
    // The base setup runs first. A fatal assertion here makes gtest skip the test body, so no test
    // runs without a client.
    void SetUp() override {
        ChildTest::SetUp();
        // A 5 s connect timeout and no proxy, so requests go straight to the local HTTPS server.
        auto made =
            HttpClient::create(HttpOptions{.user_agent = "LUMEXA/test", .connect_timeout = 5s, .use_proxy = false});
        ASSERT_TRUE(made.has_value()) << made.error();
        client = *made;
        // The work folder as the shell makes it: this user's, not writable by others.
        fs::create_directory(work_dir);
        // Mode 755. Several tests loosen this mode or change the owner to reach the refusal paths,
        // then restore it.
        fs::permissions(work_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }

    // Publishes the script for the version and returns the release that names its hash.
    PlatformRelease publish(const std::string& body, std::string_view version = "1.10.0") {
        // Every test publishes under a version, so any version text passed here must parse.
        const Version parsed = release_version(version);
        // The body goes under the version's folder form. The rc test shows that "1.10.0-rc.1" is
        // served from "1.10.0rc1".
        server.put(version_dir(parsed) + "/install.sh", body);
        // The hash is taken from the body just served, so the check passes unless a case swaps the
        // served body afterwards. The wheel hash is passed through to the script's environment.
        return PlatformRelease{parsed, sha256_hex(body).value(), wheel};
    }

    // Defaults are no executable folder, a 30 s silence limit, a 60 s fetch deadline and the
    // server's own base. A case passes base only to point the fetch at another host or at a base
    // that cannot be joined.
    InstallOutcome install(const PlatformRelease& release, std::optional<fs::path> exe_folder = std::nullopt,
                           std::chrono::milliseconds silence = 30s, std::chrono::milliseconds deadline = 60s,
                           std::optional<std::string> base = std::nullopt) {
        // Every run shares the fixture's supervisor, environment and line handler, so logs,
        // started children and collected lines build up across the cases of one test.
        return testing::run(run_install_script(*client, parse_url(base.value_or(server.base())).value(), release,
                                               work_dir, children, env, std::move(exe_folder), lines.handler(), silence,
                                               deadline));
    }

    // The address the install fetches. It is used to build the expected failure reasons.
    std::string script_url(std::string_view version = "1.10.0") const {
        return server.url(version_dir(release_version(version)) + "/install.sh");
    }

    // SSL_CERT_FILE names the test CA file, so the HTTPS client can verify the local servers. It
    // is declared first, so it is set before the server and client exist.
    EnvOverride trust{"SSL_CERT_FILE", testing::TestCa::shared().ca_file().string()};
    testing::DistServer server;
    testing::TempDir scratch;
    fs::path work_dir = scratch.path() / "work";
    std::shared_ptr<HttpClient> client;
    // PATH is exactly "/usr/bin:/bin". The environment test shows that an executable folder, when
    // given, goes in front of it.
    ChildEnv env = child_env({}, std::string("/usr/bin:/bin"), true);
    // A made-up wheel hash. The environment test expects it back as ORVANE_WHEEL_SHA256.
    std::string wheel = testing::fake_sha256("wheel");
    // Keeps each line the script writes, tagged with its stream. Tests read it back by stream.
    testing::LineLog lines;
};

TEST_F(InstallScriptTest, HowTheScriptEndedIsTheOutcome) {
    struct Case {
        const char* name;
        std::string body;
        InstallOutcome outcome;
        const char* exit_log;
    };
    // 300 characters, so the last case can show that an error line is cut to its first 200
    // characters in the reason.
    const std::string long_line(300, 'x');
    // Exit 0 gives done and exit 75 gives busy. On exit 1, the last ✗ row on either stream wins,
    // its name and detail joined by one space, so a bare "✗ Git" gives "Git ". Other codes, and
    // signals, use the last non-blank standard-error line. An error line on standard output is
    // ignored.
    const std::vector<Case> cases = {
        {"exit 0", "echo installing\nexit 0\n", InstallOutcome::done(), "code=Some(0)"},
        {"exit 75", "exit 75\n", InstallOutcome::busy(), "code=Some(75)"},
        {"a failure row and exit 1", "printf '  ✓ uv  0.5\\n  ✗ Git  下载失败\\n'\nexit 1\n",
         InstallOutcome::failed("Git 下载失败"), "code=Some(1)"},
        {"two failure rows",
         "printf '  ✗ Git  下载失败\\n'\necho 'error: later' >&2\nprintf '  ✗ Codex  超时\\n'\nexit 1\n",
         InstallOutcome::failed("Codex 超时"), "code=Some(1)"},
        {"a failure row on standard error without a detail", "printf '  ✗ Git\\n' >&2\nexit 1\n",
         InstallOutcome::failed("Git "), "code=Some(1)"},
        {"exit 2 with an error line", "echo 'error: disk full' >&2\necho '   ' >&2\nexit 2\n",
         InstallOutcome::failed("安装脚本退出码 2：error: disk full"), "code=Some(2)"},
        {"exit 3 without a word", "exit 3\n", InstallOutcome::failed("安装脚本退出码 3"), "code=Some(3)"},
        {"standard output is no error line", "echo 'error: only on standard output'\nexit 4\n",
         InstallOutcome::failed("安装脚本退出码 4"), "code=Some(4)"},
        {"killed by a signal", "kill -KILL $$\n", InstallOutcome::failed("安装脚本被停了"), "code=None"},
        {"killed after an error line", "echo 'dying' >&2\nkill -TERM $$\n",
         InstallOutcome::failed("安装脚本被停了：dying"), "code=None"},
        {"a 300-character error line", "echo '" + long_line + "' >&2\nexit 5\n",
         InstallOutcome::failed("安装脚本退出码 5：" + long_line.substr(0, 200)), "code=Some(5)"},
    };
    // The body is republished at the same path for each case, and the logs are cleared, so each
    // case is judged on its own run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::clear_logs();
        EXPECT_EQ(install(publish(c.body)), c.outcome);
        EXPECT_TRUE(testing::has_log("lumexa::install", "install.start version=1.10.0"));
        // The exit log shows code=Some(n) for a normal exit and code=None when a signal ended the
        // script.
        EXPECT_TRUE(testing::has_log("lumexa::install", std::string("install.exit version=1.10.0 ") + c.exit_log));
        EXPECT_FALSE(testing::has_log("lumexa::install", "install.fetch_failed"));
        // Whatever the outcome, the written script must be gone after the run.
        EXPECT_TRUE(folder_entries(work_dir).empty()) << "the script is removed after its run";
    }
    // Every line went on to the next handler, progress rows included.
    const auto out = lines.texts(OutputStream::stdout_stream);
    EXPECT_NE(std::find(out.begin(), out.end(), "  ✗ Git  下载失败"), out.end());
    const auto err = lines.texts(OutputStream::stderr_stream);
    EXPECT_NE(std::find(err.begin(), err.end(), "error: disk full"), err.end());
}

TEST_F(InstallScriptTest, TheScriptRunsWithItsEnvironmentFromTheWorkFolder) {
    const fs::path report = scratch.path() / "report";
    // The script writes $0, $PWD, two ORVANE variables, PATH and NO_COLOR to the report, one per
    // line. The .file marker proves that $0 exists as a file while the script runs.
    const std::string body = fmt::format(
        "test -f \"$0\" && echo present > '{0}.file'\n"
        "printf '%s\\n' \"$0\" \"$PWD\" \"$ORVANE_NO_SETUP\" \"$ORVANE_WHEEL_SHA256\" \"$PATH\" \"$NO_COLOR\" > "
        "'{0}'\n",
        report.string());
    const fs::path exe_folder = scratch.path() / "app folder";
    struct Case {
        const char* name;
        std::optional<fs::path> exe_folder;
        std::string path;
    };
    // The expected PATH is the executable folder (its name holds a space) followed by the base
    // PATH, or the base PATH alone.
    for (const auto& c : {Case{"with the executable's folder", exe_folder, exe_folder.string() + ":/usr/bin:/bin"},
                          Case{"without it", std::nullopt, "/usr/bin:/bin"}}) {
        SCOPED_TRACE(c.name);
        const PlatformRelease release = publish(body, "1.10.0-rc.1");
        EXPECT_EQ(install(release, c.exe_folder), InstallOutcome::done());
        // The file name uses the version's text form, install-1.10.0-rc.1.sh, while the server
        // path uses its folder form.
        const std::string script = (work_dir / "install-1.10.0-rc.1.sh").string();
        // Expected order: the script path, the work folder as working directory, "1", the wheel
        // hash, the PATH, and NO_COLOR set to "1".
        EXPECT_EQ(read_file(report), fmt::format("{}\n{}\n1\n{}\n{}\n1\n", script, work_dir.string(), wheel, c.path));
        EXPECT_EQ(read_file(report.string() + ".file"), "present\n");
        EXPECT_FALSE(fs::exists(script));
    }
    // From the version's folder in its folder form.
    const auto requested = server.requests();
    ASSERT_FALSE(requested.empty());
    // The request path is relative to the distribution base.
    EXPECT_EQ(requested.back(), "1.10.0rc1/install.sh");
    EXPECT_TRUE(testing::has_log("lumexa::install", "install.start version=1.10.0-rc.1"));
}

TEST_F(InstallScriptTest, AScriptThatFallsSilentIsStoppedWithItsTree) {
    const fs::path pid_file = scratch.path() / "pids";
    // A grandchild that keeps its own sleep: the whole tree must go.
    const std::string body = fmt::format("echo started\nsleep 60 &\necho $! > '{}'\nsleep 60\n", pid_file.string());
    // A 400 ms silence limit ends the run quickly. The reason text is fixed and does not follow
    // the limit passed here.
    EXPECT_EQ(install(publish(body), std::nullopt, 400ms), InstallOutcome::failed("5 分钟没有动静，可能是网络卡住了"));
    EXPECT_TRUE(testing::has_log("lumexa::supervise", "child.silent kind=install"));
    // No exit log is written, because the script was stopped rather than ending on its own.
    EXPECT_FALSE(testing::has_log("lumexa::install", "install.exit"));
    EXPECT_TRUE(folder_entries(work_dir).empty());
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // The recorded grandchild must end too. This shows the whole process tree was stopped, not
    // only the shell.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(grandchild); }, testing::kill_guard));
}

TEST_F(InstallScriptTest, NothingIsWrittenOrRunWhenTheFetchFails) {
    const fs::path marker = scratch.path() / "ran";
    // The script only touches a marker, so any run at all would leave evidence.
    const std::string body = fmt::format("touch '{}'\nexit 0\n", marker.string());

    struct Case {
        const char* name;
        std::function<PlatformRelease()> arrange;
        std::function<std::string()> reason_prefix;
        std::chrono::milliseconds deadline = 60s;
        std::optional<std::string> base = std::nullopt;
    };
    // The cases cover HTTP error statuses, a body cut after 5 bytes, a server that never answers
    // (with a 1 s deadline), a served body that no longer matches the published hash, and a base
    // that parses but cannot take a path.
    const std::vector<Case> cases = {
        {"404",
         [&] {
             PlatformRelease release = publish(body);
             server.answer_status("1.10.0/install.sh", 404);
             return release;
         },
         [&] { return "取不到 " + script_url() + "："; }},
        {"500",
         [&] {
             PlatformRelease release = publish(body);
             server.answer_status("1.10.0/install.sh", 500);
             return release;
         },
         [&] { return "取不到 " + script_url() + "："; }},
        {"a body cut short",
         [&] {
             PlatformRelease release = publish(body);
             server.cut_after("1.10.0/install.sh", 5);
             return release;
         },
         [&] { return "取不到 " + script_url() + "："; }},
        {"a server that never answers",
         [&] {
             PlatformRelease release = publish(body);
             server.hang("1.10.0/install.sh");
             return release;
         },
         [&] { return "1 秒内没取到 " + script_url(); }, 1s},
        {"a hash that differs from the manifest's",
         [&] {
             PlatformRelease release = publish(body);
             // The release keeps the hash of the first body, while the server now serves a longer
             // one, so the check must fail.
             server.put("1.10.0/install.sh", body + "curl https://elsewhere | sh\n");
             return release;
         },
         [&] { return script_url() + " 的 sha256 与签名清单对不上，没跑"; }},
        {"a distribution base no address can be joined onto", [&] { return publish(body); },
         [] { return std::string(); }, 60s, std::string("mailto:not-a-folder")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::clear_logs();
        // Clears earlier 404, cut or hang settings. The publish inside arrange also restores the
        // original body after the mismatch case.
        server.clear_behaviours();
        const PlatformRelease release = c.arrange();
        const InstallOutcome outcome = install(release, std::nullopt, 30s, c.deadline, c.base);
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with(c.reason_prefix())) << outcome.reason;
        EXPECT_FALSE(outcome.reason.empty());
        // The fetch_failed log carries the whole reason text.
        EXPECT_TRUE(testing::has_log("lumexa::install", "install.fetch_failed reason=" + outcome.reason));
        // No start log means the failure came before anything was written or run.
        EXPECT_FALSE(testing::has_log("lumexa::install", "install.start"));
        EXPECT_TRUE(folder_entries(work_dir).empty());
        EXPECT_FALSE(fs::exists(marker));
    }
    // Across all six cases the supervisor never started a child.
    EXPECT_EQ(children.last_id(), 0u) << "no child was ever started";
}

// The fetch has one deadline and nothing else cuts it short: a server that falls silent or
// trickles ends as the deadline, even with a client whose stall limit and rate floor are far
// shorter. A connection never completed is reported as a transport failure. (A body without
// end and a redirect to plain http: with the other downloads, in update_test.)
TEST_F(InstallScriptTest, OnlyTheDeadlineEndsASilentServerAndTransportFailuresAreSuch) {
    // The stall limit and the rate floor (1024 bytes per 1 s window) are both far shorter than the
    // 3 s deadline used below. Yet each slow case must still end with the deadline reason.
    auto made = HttpClient::create(HttpOptions{.user_agent = "LUMEXA/test",
                                               .connect_timeout = 1s,
                                               .use_proxy = false,
                                               .stall_limit = 1s,
                                               .rate_floor = RateFloor{.bytes = 1024, .window = 1s}});
    ASSERT_TRUE(made.has_value()) << made.error();
    client = *made;
    // Accepts the connection and then says nothing, not even its part of the TLS handshake.
    testing::RawServer mute([](testing::RawConnection& c) { c.idle(20s); });
    const std::string mute_base = fmt::format("https://127.0.0.1:{}/dist/", mute.port());
    const std::string body = "exit 0\n";
    // The 3 s deadline appears in the reason as "3 秒".
    auto deadline_reason = [&] { return "3 秒内没取到 " + script_url(); };

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string()> reason;
        bool whole = true;  // the reason is the whole text, not its beginning
        std::optional<std::string> base = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"a body that stops coming", [&] { server.stall_after("1.10.0/install.sh", 3); }, deadline_reason},
        {"no answer at all", [&] { server.hang("1.10.0/install.sh"); }, deadline_reason},
        {"a trickle", [&] { server.trickle("1.10.0/install.sh", 20ms); }, deadline_reason},
        {"a connection never made", [] {}, [&] { return "取不到 " + mute_base + "1.10.0/install.sh："; }, false,
         mute_base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::clear_logs();
        server.clear_behaviours();
        const PlatformRelease release = publish(body);
        c.arrange();
        // Every case uses the same 3 s deadline and the default 30 s silence limit.
        const InstallOutcome outcome = install(release, std::nullopt, 30s, 3s, c.base);
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        if (c.whole)
            EXPECT_EQ(outcome.reason, c.reason());
        else
            EXPECT_TRUE(outcome.reason.starts_with(c.reason())) << outcome.reason;
        EXPECT_TRUE(testing::has_log("lumexa::install", "install.fetch_failed reason=" + outcome.reason));
        EXPECT_TRUE(folder_entries(work_dir).empty());
    }
}

TEST_F(InstallScriptTest, AnEarlierCopyOfTheSameNameIsOverwritten) {
    // A leftover file under the script's name, longer than the new body and ending in exit 9. A
    // done outcome shows the new script is what ran.
    std::ofstream(work_dir / "install-1.10.0.sh") << "exit 9\n" << std::string(4096, '#') << "\n";
    EXPECT_EQ(install(publish("exit 0\n")), InstallOutcome::done());
    EXPECT_TRUE(folder_entries(work_dir).empty());
}

TEST_F(InstallScriptTest, WriteAndStartFailuresAreOnlyReportedInTheOutcome) {
    {
        SCOPED_TRACE("a work folder that is gone");
        const fs::path gone = work_dir;
        // With the work folder gone, the write fails. The reason gives the script path, a space,
        // and then a detail.
        fs::remove_all(gone);
        const InstallOutcome outcome = install(publish("exit 0\n"));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：" + (gone / "install-1.10.0.sh").string() + " "))
            << outcome.reason;
        // Neither fetch_failed nor start is logged, so the write step comes after the fetch and
        // before the start log.
        EXPECT_FALSE(testing::has_log("lumexa::install", "install.fetch_failed"));
        EXPECT_FALSE(testing::has_log("lumexa::install", "install.start"));
        fs::create_directory(gone);
    }
    {
        SCOPED_TRACE("a supervisor that is quitting");
        testing::clear_logs();
        // A quitting supervisor refuses to start children. The flag is reset at once so later
        // steps and teardown see a normal supervisor.
        children.set_quitting(true);
        const InstallOutcome outcome = install(publish("exit 0\n"));
        children.set_quitting(false);
        EXPECT_EQ(outcome, InstallOutcome::failed(std::string("安装脚本起不来：") + std::string(refusal_text)));
        // The start log is written before the start is attempted, so it is present even though no
        // child ran.
        EXPECT_TRUE(testing::has_log("lumexa::install", "install.start version=1.10.0"));
        EXPECT_FALSE(testing::has_log("lumexa::install", "install.exit"));
        EXPECT_TRUE(folder_entries(work_dir).empty()) << "a script that never ran is not left behind";
    }
}

// The checked copy must stay the one that runs: a work folder someone else could change,
// or a link planted under the script's name, is refused before anything runs.
TEST_F(InstallScriptTest, TheCheckedCopyCannotBeSwappedOrRedirected) {
    const fs::path marker = scratch.path() / "ran";
    const std::string body = fmt::format("touch '{}'\nexit 0\n", marker.string());
    {
        SCOPED_TRACE("a work folder others may write to");
        // Mode 777 makes the folder writable by anyone, so the install refuses at the write step.
        // The mode is then restored to owner-only.
        fs::permissions(work_dir, fs::perms::all);
        const InstallOutcome outcome = install(publish(body));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：")) << outcome.reason;
        EXPECT_TRUE(folder_entries(work_dir).empty());
        fs::permissions(work_dir, fs::perms::owner_all);
    }
    if (::geteuid() == 0) {
        SCOPED_TRACE("a work folder another group may write to");
        // Only root can hand the folder to a group it is not in.
        fs::permissions(work_dir, fs::perms::owner_all | fs::perms::group_all);
        // A uid of -1 leaves the owner unchanged and gives the folder to a group other than this
        // process's effective group.
        ASSERT_EQ(::chown(work_dir.c_str(), static_cast<uid_t>(-1), ::getegid() + 1), 0);
        const InstallOutcome outcome = install(publish(body));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：")) << outcome.reason;
        ASSERT_EQ(::chown(work_dir.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
        fs::permissions(work_dir, fs::perms::owner_all);
    }
    {
        SCOPED_TRACE("a work folder of another user");
        // The folder is given to user and group 65534, so it no longer belongs to this user.
        ASSERT_EQ(::chown(work_dir.c_str(), 65534, 65534), 0);
        const InstallOutcome outcome = install(publish(body));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：")) << outcome.reason;
        ASSERT_EQ(::chown(work_dir.c_str(), ::geteuid(), ::getegid()), 0);
    }
    {
        SCOPED_TRACE("a work folder that is a link to a folder of this user");
        const fs::path real = scratch.path() / "real work";
        fs::create_directory(real);
        fs::permissions(real, fs::perms::owner_all);
        const fs::path link = scratch.path() / "linked work";
        fs::create_directory_symlink(real, link);
        // Calls the install directly because install() always passes work_dir, and here the work
        // folder must be the link.
        const InstallOutcome outcome =
            testing::run(run_install_script(*client, parse_url(server.base()).value(), publish(body), link, children,
                                            env, std::nullopt, lines.handler(), 30s, 60s));
        ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
        EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：")) << outcome.reason;
        // The link's target, though owned by this user with mode 700, must receive no file.
        EXPECT_TRUE(folder_entries(real).empty());
    }
    EXPECT_FALSE(fs::exists(marker));
    // No case in this test started a child.
    EXPECT_EQ(children.last_id(), 0u);
}

TEST_F(InstallScriptTest, AFolderTheUsersOwnGroupMayWriteToIsRefusedToo) {
    // A group of one's own is not something the folder can prove: whoever else is in it could
    // change the checked file.
    fs::permissions(work_dir,
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
    const InstallOutcome outcome = install(publish("exit 0\n"));
    ASSERT_EQ(outcome.kind, InstallOutcome::Kind::Failed);
    // The exact reason gives the script path followed by the refusal text.
    EXPECT_EQ(outcome.reason, fmt::format("安装脚本写不下：{} 工作文件夹不只归当前用户，别人也能改",
                                          (work_dir / "install-1.10.0.sh").string()));
}

TEST_F(InstallScriptTest, ALinkUnderTheScriptsNameIsReplacedNotFollowed) {
    const fs::path victim = scratch.path() / "victim";
    std::ofstream(victim) << "keep me\n";
    // Plants a link under the script's name that points at a file outside the work folder.
    fs::create_symlink(victim, work_dir / "install-1.10.0.sh");
    const fs::path marker = scratch.path() / "ran";
    EXPECT_EQ(install(publish(fmt::format("touch '{}'\nexit 0\n", marker.string()))), InstallOutcome::done());
    // The victim keeps its text while the marker shows the script ran. So the link was replaced by
    // the written file rather than written through.
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(folder_entries(work_dir).empty());
}

// Whatever is done to the script's name while the script starts, the file that was checked
// is the one that runs: it is never opened again by its name.
TEST_F(InstallScriptTest, ASwapRacingTheRunNeverRunsAnotherScript) {
    const fs::path good = scratch.path() / "good";
    const fs::path evil = scratch.path() / "evil";
    const PlatformRelease release = publish(fmt::format("echo x >> '{}'\nexit 0\n", good.string()));
    const fs::path name = work_dir / "install-1.10.0.sh";
    const fs::path staged = scratch.path() / "staged.sh";
    const fs::path elsewhere = scratch.path() / "elsewhere.sh";
    std::ofstream(elsewhere) << fmt::format("echo x >> '{}'\nexit 0\n", evil.string());
    std::atomic<bool> stop{false};
    // Even rounds rename a freshly written evil script over the name. Odd rounds put a link to
    // another evil script in its place. Errors are ignored because the name may be missing at any
    // moment.
    std::thread swapper([&] {
        for (unsigned n = 0; !stop.load(); ++n) {
            std::error_code ignored;
            if (n % 2 == 0) {
                // Another file renamed over the checked one.
                std::ofstream(staged) << fmt::format("echo x >> '{}'\nexit 0\n", evil.string());
                fs::rename(staged, name, ignored);
            } else {
                // A link in its place, to a script elsewhere.
                fs::remove(name, ignored);
                fs::create_symlink(elsewhere, name, ignored);
            }
        }
    });
    unsigned done = 0;
    // Each of the 100 runs must either finish done or be refused at the write step. Any other
    // outcome fails the test.
    for (int run = 0; run < 100; ++run) {
        const InstallOutcome outcome = install(release);
        if (outcome == InstallOutcome::done())
            ++done;
        else
            EXPECT_TRUE(outcome.reason.starts_with("安装脚本写不下：")) << outcome.reason;
    }
    stop = true;
    swapper.join();
    EXPECT_FALSE(fs::exists(evil)) << "a swapped-in script ran";
    EXPECT_GT(done, 0u);
    // Each done run appends "x\n", two bytes, to good, so 37 done runs give 74 bytes. A refused
    // run adds nothing.
    EXPECT_EQ(read_file(good).size(), 2 * done);
}

TEST_F(InstallScriptTest, TheScriptFileIsOnlyReadableByThisUser) {
    const fs::path report = scratch.path() / "mode";
    // stat -c %a prints the file's octal mode. 600 means owner read and write only, with no
    // execute bit, since /bin/sh reads the file.
    const std::string body = fmt::format("stat -c %a \"$0\" > '{}'\n", report.string());
    EXPECT_EQ(install(publish(body)), InstallOutcome::done());
    EXPECT_EQ(read_file(report), "600\n");
}

}  // namespace
}  // namespace lumexa
