// The platform step of the start-up against the stand-in platform tool, real install
// scripts and the HTTPS distribution server with manifests signed at test time.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/prctl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/library.hpp"
#include "children/shutdown.hpp"
#include "dist/dist_server.hpp"
#include "fixtures/child_checks.hpp"
#include "lifecycle/ensure.hpp"
#include "support/https_server.hpp"
#include "support/shell_fixture.hpp"

namespace lumexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EnvOverride;

// Dereferences the parse result unchecked, so it is only used with version literals the test knows
// are valid.
Version v(std::string_view text) { return *parse_version(text); }

// What the install script of a case does.
struct Installs {
    std::string version;  // leaves a tool that reports this version
};
// The script just exits with `code`; 75 is the code the table pairs with the busy refusal and
// warning.
struct Exits {
    int code;  // 0 leaves the tool as it was
};
// The script prints a failure row and exits 1; the row's text is what the refusal and the warning
// quote.
struct FailsWithRow {};
struct BreaksTheTool {};  // exits 0, but the tool it leaves cannot say its version
using ScriptAct = std::variant<Installs, Exits, FailsWithRow, BreaksTheTool>;

// The version the call must return and record, and whether it reports fresh_install.
struct Ok {
    std::string version;
    bool fresh;
};
// `prefix` is for messages whose tail comes from a download or loader error and so is not fixed.
struct Refused {
    std::string problem;  // the whole text, or its beginning when prefix is set
    bool prefix = false;
};
using Expect = std::variant<Ok, Refused>;

// Set as the splash status before each case; still seeing it afterwards means the step never
// showed a status.
constexpr const char* unchanged = "(unchanged)";

class EnsureTest : public testing::ShellTest {
protected:
    // Makes this process the reaper of orphaned descendants, so processes an install script leaves
    // behind become its children rather than init's; done first so it holds for everything started
    // later.
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ShellTest::SetUp();
        // The shell verifies manifests with the public half of `key`, so only manifests signed
        // with `key` are accepted unless a case passes another signer.
        shell().update_key = read_shipped_key(key_text);
        // The shell downloads from this test server; a bad URL would surface as a parse error
        // here.
        shell().dist_base = parse_url(server.base());
        shell().cli_path = cli;
    }
    // Waits, bounded by kill_guard, until no children are registered with the app, then checks
    // that nothing was left running.
    void TearDown() override {
        ShellTest::TearDown();
        EXPECT_TRUE(testing::eventually([&] { return children_of(app).registered() == 0; }, testing::kill_guard));
        EXPECT_TRUE(testing::nothing_left_behind());
    }

    // A shell script that runs the program named by LUMEXA_ORVANE_FAKE with ORVANE_FAKE_VERSION
    // set to `version` and passes its arguments on; running it reports that version.
    static std::string wrapper(std::string_view version) {
        return fmt::format("#!/bin/sh\nORVANE_FAKE_VERSION={} exec '{}' \"$@\"\n", version, LUMEXA_ORVANE_FAKE);
    }
    // Creates the parent folders, replaces any earlier content and leaves the file readable,
    // writable and executable by its owner only.
    static void write_executable(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc) << text;
        fs::permissions(file, fs::perms::owner_all);
    }
    // Always removes the old tool first, so an empty `version` leaves no tool at `cli`.
    void place_tool(const std::optional<std::string>& version) {
        std::error_code ignored;
        fs::remove(cli, ignored);
        if (version) write_executable(cli, wrapper(*version));
    }

    // Installs and BreaksTheTool write the staged file now, but the script is what copies it to
    // `cli`, so the tool only changes if the shell really runs the script.
    std::string script_for(const ScriptAct& act) {
        struct Writer {
            EnsureTest& t;
            std::string operator()(const Installs& i) const {
                write_executable(t.staged, wrapper(i.version));
                // The printed ✓ row is the one TheScriptsProgressRowsReachTheSplashPage expects as
                // the three fields ✓, orvane and the version.
                return fmt::format(
                    "printf '  ✓ orvane  {0}\\n'\nmkdir -p '{1}'\ncp '{2}' '{3}'\nchmod 700 '{3}'\nexit 0\n", i.version,
                    t.cli.parent_path().string(), t.staged.string(), t.cli.string());
            }
            std::string operator()(const Exits& e) const { return fmt::format("exit {}\n", e.code); }
            std::string operator()(const FailsWithRow&) const { return "printf '  ✗ Git  下载失败\\n'\nexit 1\n"; }
            std::string operator()(const BreaksTheTool&) const {
                write_executable(t.staged, "#!/bin/sh\nexit 1\n");
                return fmt::format("cp '{0}' '{1}'\nexit 0\n", t.staged.string(), t.cli.string());
            }
        };
        return std::visit(Writer{*this}, act);
    }

    // Only the install.sh hash is computed, from the exact script text, so any other script fails
    // the check; the other hashes are fixed values, and value() throws if the hash cannot be
    // computed.
    Manifest manifest(std::string_view version, const std::string& script) const {
        return Manifest{
            .install_sh_sha256 = sha256_hex(script).value(),
            .install_ps1_sha256 = testing::fake_sha256("ps1"),
            .wheel_sha256 = testing::fake_sha256("wheel"),
            .version = v(version),
            .min_desktop = v("1.9.0"),
        };
    }

    // The script in the version's folder, and that folder's own manifest naming `names`.
    void serve(std::string_view version, const std::string& script, std::optional<std::string> names = std::nullopt,
               const testing::DistKey* signer = nullptr) {
        // version_dir gives the folder name; per the table, 1.9.0-rc.1 lives under 1.9.0rc1/.
        const std::string folder = version_dir(v(version)) + "/";
        server.put(folder + "install.sh", script);
        // `names` lets the manifest claim a version other than its folder's, and `signer` lets it
        // be signed with a key the shell does not trust.
        server.put_manifest(
            folder,
            testing::manifest_json(names.value_or(std::string(version)), "1.9.0", sha256_hex(script).value(),
                                   testing::fake_sha256("ps1"), testing::fake_sha256("wheel")),
            signer ? *signer : key);
    }

    // The desktop version is parsed here, and the call runs to completion on the test thread.
    std::expected<EnsuredPlatform, Problem> ensure(std::optional<Manifest> planning, std::optional<std::string> desktop,
                                                   bool required_update = false) {
        std::optional<Version> desktop_v = desktop ? std::optional<Version>(v(*desktop)) : std::nullopt;
        return rt::block_on(ensure_platform(app, shell(), env, std::move(planning), desktop_v, required_update));
    }

    // Read under the splash state's own access, as the page would see it.
    std::string status() {
        return shell().splash.with([](SplashState& s) { return s.status; });
    }
    std::vector<SplashRow> rows() {
        return shell().splash.with([](SplashState& s) { return s.rows; });
    }
    // Only warnings from the lumexa::startup target are collected, in logged order.
    std::vector<std::string> startup_warnings() {
        std::vector<std::string> found;
        for (const auto& r : testing::logged())
            if (r.target == "lumexa::startup" && r.level == log::Level::Warn) found.push_back(r.message);
        return found;
    }
    // Sorted so the comparison does not depend on the order in which requests arrive; the table
    // lists them in sorted order.
    std::vector<std::string> requests_sorted() {
        auto got = server.requests();
        std::sort(got.begin(), got.end());
        return got;
    }

    EnvOverride trust{"SSL_CERT_FILE", testing::TestCa::shared().ca_file().string()};
    // The machine's proxy settings must not take the loopback requests elsewhere.
    EnvOverride p1{"http_proxy", std::nullopt}, p2{"https_proxy", std::nullopt}, p3{"HTTPS_PROXY", std::nullopt},
        p4{"all_proxy", std::nullopt}, p5{"ALL_PROXY", std::nullopt};
    // `key` is declared before `key_text`, which is computed from it, and before SetUp reads
    // `key_text`.
    testing::DistKey key = testing::make_dist_key();
    std::string key_text = key.public_base64();
    testing::DistServer server;
    testing::TempDir scratch;
    fs::path cli = scratch.path() / "home" / "bin" / "orvane";
    fs::path staged = scratch.path() / "staged-orvane";
    // The PATH given to children; the path test expects the executable's folder put in front of
    // exactly this.
    ChildEnv env = child_env({}, std::string("/usr/bin:/bin"), true);
};

TEST_F(EnsureTest, EveryPlanAndOutcomeEndsInTheRightVersionOrProblem) {
    struct Case {
        const char* name;
        std::optional<std::string> installed{};  // the tool's version before; none: no tool
        std::optional<std::string> planning{};   // the newest manifest's version; its script is the case's
        std::optional<std::string> desktop{};
        bool required_update = false;
        ScriptAct act;
        std::optional<std::string> own_folder{};  // served with the script and its own manifest
        std::optional<std::string> own_names{};   // what that manifest says its version is
        Expect expect;
        std::string status;  // or `unchanged`
        std::vector<std::string> requests{};
        std::vector<std::string> warnings{};
    };
    // Taken once because the expected message of the other-version case quotes the full URL.
    const std::string base = server.base();
    // A case with no planning and no own folder has nothing served, so its requests stay empty;
    // "1.9.0rc1" installed comes back as "1.9.0-rc.1", so both spellings parse to the same
    // version.
    const std::vector<Case> cases = {
        // Nothing to install.
        {.name = "usable and newest",
         .installed = "1.10.0",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Ok{"1.10.0", false},
         .status = unchanged},
        {.name = "usable without a manifest, release equal to the minimum",
         .installed = "1.9.0rc1",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Ok{"1.9.0-rc.1", false},
         .status = unchanged},
        {.name = "an older newest manifest is no downgrade",
         .installed = "1.10.0",
         .planning = "1.9.5",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Ok{"1.10.0", false},
         .status = unchanged},
        {.name = "no platform and nothing to install",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Refused{"取不到平台的最新版本：连上网再点重试"},
         .status = unchanged},
        {.name = "no platform and a post-release desktop",
         .desktop = "1.9.0-post.1",
         .act = Exits{0},
         .expect = Refused{"取不到平台的最新版本：连上网再点重试"},
         .status = unchanged},
        {.name = "too old a platform and no manifest",
         .installed = "1.8.9",
         .act = Exits{0},
         .expect = Refused{"取不到平台的最新版本：连上网再点重试"},
         .status = unchanged},
        {.name = "no platform after a required desktop update",
         .desktop = "1.9.0",
         .required_update = true,
         .act = Exits{0},
         .expect = Refused{"桌面 App 要先更新到新版，更新没装上：连上网再点重试"},
         .status = unchanged},

        // Installs that work.
        {.name = "first install from the newest manifest",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Installs{"1.10.0"},
         .expect = Ok{"1.10.0", true},
         .status = "第一次打开：装平台",
         .requests = {"1.10.0/install.sh"}},
        {.name = "optional upgrade from the newest manifest, no second fetch",
         .installed = "1.9.0",
         .planning = "1.9.1",
         .desktop = "1.9.0",
         .act = Installs{"1.9.1"},
         .expect = Ok{"1.9.1", true},
         .status = "升级平台到 1.9.1",
         .requests = {"1.9.1/install.sh"}},
        {.name = "required upgrade of a platform below the minimum",
         .installed = "1.8.0",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Installs{"1.10.0"},
         .expect = Ok{"1.10.0", true},
         .status = "升级平台到 1.10.0",
         .requests = {"1.10.0/install.sh"}},
        {.name = "a pre-release desktop installs its own version from its own manifest",
         .desktop = "1.9.0-rc.1",
         .act = Installs{"1.9.0rc1"},
         .own_folder = "1.9.0-rc.1",
         .expect = Ok{"1.9.0-rc.1", true},
         .status = "第一次打开：装平台",
         .requests = {"1.9.0rc1/install.sh", "1.9.0rc1/platform.json", "1.9.0rc1/platform.json.sig"}},
        {.name = "a pre-release desktop wins over the newest manifest",
         .planning = "1.10.0",
         .desktop = "1.9.0-rc.1",
         .act = Installs{"1.9.0rc1"},
         .own_folder = "1.9.0-rc.1",
         .expect = Ok{"1.9.0-rc.1", true},
         .status = "第一次打开：装平台",
         .requests = {"1.9.0rc1/install.sh", "1.9.0rc1/platform.json", "1.9.0rc1/platform.json.sig"}},

        // The target's own manifest.
        {.name = "the own manifest names another version",
         .desktop = "1.9.1-rc.1",
         .act = Installs{"1.9.1rc1"},
         .own_folder = "1.9.1-rc.1",
         .own_names = "1.9.2",
         .expect = Refused{fmt::format(
             "取不到 1.9.1-rc.1 的签名清单：{}1.9.1rc1/platform.json 写的是 1.9.2，不是 1.9.1-rc.1", base)},
         .status = unchanged,
         .requests = {"1.9.1rc1/platform.json", "1.9.1rc1/platform.json.sig"}},

        // Installs that do not work: required.
        {.name = "required install, platform busy",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Exits{75},
         .expect = Refused{"平台在后台还开着（网页版服务或实验）：关掉网页版服务的窗口，或等实验跑完再点重试"},
         .status = "第一次打开：装平台",
         .requests = {"1.10.0/install.sh"}},
        {.name = "required install fails with a row",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = FailsWithRow{},
         .expect = Refused{"平台没装上：Git 下载失败"},
         .status = "第一次打开：装平台",
         .requests = {"1.10.0/install.sh"}},
        {.name = "required install done, tool still too old",
         .installed = "1.8.0",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Refused{"装完还是跑不起来：点重试，或打开日志看看"},
         .status = "升级平台到 1.10.0",
         .requests = {"1.10.0/install.sh"}},
        {.name = "required install done, still no tool",
         .planning = "1.10.0",
         .desktop = "1.9.0",
         .act = Exits{0},
         .expect = Refused{"装完还是跑不起来：点重试，或打开日志看看"},
         .status = "第一次打开：装平台",
         .requests = {"1.10.0/install.sh"}},

        // Installs that do not work: optional, the installed platform is used.
        {.name = "optional upgrade, platform busy",
         .installed = "1.9.0",
         .planning = "1.9.1",
         .desktop = "1.9.0",
         .act = Exits{75},
         .expect = Ok{"1.9.0", false},
         .status = "升级平台到 1.9.1",
         .requests = {"1.9.1/install.sh"},
         .warnings = {"platform.upgrade_skipped outcome=Busy"}},
        {.name = "optional upgrade fails with a row",
         .installed = "1.9.0",
         .planning = "1.9.1",
         .desktop = "1.9.0",
         .act = FailsWithRow{},
         .expect = Ok{"1.9.0", false},
         .status = "升级平台到 1.9.1",
         .requests = {"1.9.1/install.sh"},
         .warnings = {"platform.upgrade_skipped outcome=Failed(\"Git 下载失败\")"}},
        {.name = "optional upgrade done, then --version fails",
         .installed = "1.9.0",
         .planning = "1.9.1",
         .desktop = "1.9.0",
         .act = BreaksTheTool{},
         .expect = Ok{"1.9.0", true},
         .status = "升级平台到 1.9.1",
         .requests = {"1.9.1/install.sh"}},
        {.name = "optional upgrade done, then a tool below the minimum",
         .installed = "1.9.0",
         .planning = "1.9.1",
         .desktop = "1.9.0",
         .act = Installs{"1.8.0"},
         .expect = Ok{"1.9.0", true},
         .status = "升级平台到 1.9.1",
         .requests = {"1.9.1/install.sh"}},
    };

    // Each case resets the tool, request log, served files, recorded version, splash status and
    // logs, so nothing carries over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place_tool(c.installed);
        server.clear_requests();
        // Removing the whole served folder stops a previous case's manifest or script from
        // answering this one.
        fs::remove_all(server.root());
        shell().installed.with([](std::optional<Version>& slot) { slot.reset(); });
        splash_set_status(shell().splash, unchanged);
        testing::clear_logs();

        const std::string script = script_for(c.act);
        std::optional<Manifest> planning;
        // The planning manifest is passed in directly, not downloaded, so only its install.sh is
        // requested; own-folder cases also fetch platform.json and its signature.
        if (c.planning) {
            planning = manifest(*c.planning, script);
            server.put(version_dir(v(*c.planning)) + "/install.sh", script);
        }
        if (c.own_folder) serve(*c.own_folder, script, c.own_names);

        const auto got = ensure(planning, c.desktop, c.required_update);
        if (const auto* ok = std::get_if<Ok>(&c.expect)) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(got->version, v(ok->version));
            EXPECT_EQ(got->fresh_install, ok->fresh);
            EXPECT_EQ(shell().installed.copy(), v(ok->version));
        } else {
            const auto& refused = std::get<Refused>(c.expect);
            // The streamed version is only evaluated when the assertion fails, that is, when `got`
            // holds a value.
            ASSERT_FALSE(got.has_value()) << fmt_version(got->version);
            if (refused.prefix) {
                EXPECT_TRUE(got.error().text.starts_with(refused.problem)) << got.error().text;
            } else {
                EXPECT_EQ(got.error().text, refused.problem);
            }
            // Every refusal in the table offers a retry and none is the webview2 kind.
            EXPECT_TRUE(got.error().retry);
            EXPECT_FALSE(got.error().webview2);
            // A refusal never records an installed version.
            EXPECT_EQ(shell().installed.copy(), std::nullopt);
        }
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(requests_sorted(), c.requests);
        EXPECT_EQ(startup_warnings(), c.warnings);
        // The plan is logged exactly once per call, whatever the outcome.
        EXPECT_EQ(testing::count_logs("lumexa::startup", "platform.plan installed="), 1u);
    }
}

TEST_F(EnsureTest, ThePlanIsLoggedInItsDebugForm) {
    place_tool("1.9.0");
    const std::string script = script_for(Installs{"1.9.1"});
    server.put("1.9.1/install.sh", script);
    ASSERT_TRUE(ensure(manifest("1.9.1", script), "1.9.0").has_value());
    EXPECT_TRUE(testing::has_log(
        "lumexa::startup",
        "platform.plan installed=Some(Version { release: [1, 9, 0], stage: Final, number: 0 }) plan=Install { "
        "version: Version { release: [1, 9, 1], stage: Final, number: 0 }, required: false }"));

    // With no tool and no manifest, the logged plan is NoTarget and the call fails.
    place_tool(std::nullopt);
    testing::clear_logs();
    EXPECT_FALSE(ensure(std::nullopt, "1.9.0").has_value());
    EXPECT_TRUE(testing::has_log("lumexa::startup", "platform.plan installed=None plan=NoTarget"));
}

TEST_F(EnsureTest, TheScriptsProgressRowsReachTheSplashPage) {
    place_tool("1.9.0");
    const std::string script = script_for(Installs{"1.9.1"});
    server.put("1.9.1/install.sh", script);
    ASSERT_TRUE(ensure(manifest("1.9.1", script), "1.9.0").has_value());
    const auto shown = rows();
    EXPECT_NE(std::find(shown.begin(), shown.end(), SplashRow{"✓", "orvane", "1.9.1"}), shown.end());
}

// The script first writes its PATH and ORVANE_NO_SETUP into a report file, then installs as usual,
// so success also shows the prepended lines did not break it.
TEST_F(EnsureTest, TheScriptFindsTheExecutablesFolderFirstOnItsPath) {
    place_tool(std::nullopt);
    const fs::path report = scratch.path() / "path";
    const std::string script = fmt::format("printf '%s\\n' \"$PATH\" \"$ORVANE_NO_SETUP\" > '{}'\n{}", report.string(),
                                           script_for(Installs{"1.10.0"}));
    server.put("1.10.0/install.sh", script);
    ASSERT_TRUE(ensure(manifest("1.10.0", script), "1.9.0").has_value());
    const auto folder = exe_dir();
    ASSERT_TRUE(folder.has_value());
    std::ifstream in(report);
    std::string path_line, no_setup;
    std::getline(in, path_line);
    std::getline(in, no_setup);
    // The executable's folder comes first, ahead of the PATH from `env`.
    EXPECT_EQ(path_line, folder->string() + ":/usr/bin:/bin");
    EXPECT_EQ(no_setup, "1");
}

// The base error alone is the refusal for a required install; an optional one keeps 1.9.0 without
// a warning, and neither case sets a status or sends a request.
TEST_F(EnsureTest, AnUnusableDistributionBaseStopsOnlyARequiredInstall) {
    const std::string error = "ORVANE_DIST 不是 https 地址：ftp://example.invalid";
    // The base is set to an error value, so the shell has no usable URL to download from.
    shell().dist_base = std::unexpected(error);
    const std::string script = script_for(Installs{"1.10.0"});
    splash_set_status(shell().splash, unchanged);
    {
        SCOPED_TRACE("required");
        place_tool(std::nullopt);
        const auto got = ensure(manifest("1.10.0", script), "1.9.0");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), problem_retry(error));
    }
    {
        SCOPED_TRACE("optional");
        place_tool("1.9.0");
        testing::clear_logs();
        const auto got = ensure(manifest("1.10.0", script), "1.9.0");
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->version, v("1.9.0"));
        EXPECT_FALSE(got->fresh_install);
        EXPECT_TRUE(startup_warnings().empty());
    }
    EXPECT_EQ(status(), unchanged);
    EXPECT_TRUE(server.requests().empty());
}

// Names another library for the digests while it lives, and puts the one before back.
class CryptoLibraryInUse {
public:
    // use_crypto_library returns the name in use before, which the destructor puts back; copying
    // is deleted so that happens exactly once.
    explicit CryptoLibraryInUse(std::string soname) : before_(use_crypto_library(std::move(soname))) {}
    ~CryptoLibraryInUse() { use_crypto_library(before_); }
    CryptoLibraryInUse(const CryptoLibraryInUse&) = delete;
    CryptoLibraryInUse& operator=(const CryptoLibraryInUse&) = delete;

private:
    std::string before_;
};

// A script runs only once its hash is known to be the signed one: neither one that differs
// nor the signed one itself where the hash cannot be computed (no libcrypto on the system).
TEST_F(EnsureTest, AScriptThatDoesNotMatchItsSignedHashNeverRuns) {
    const fs::path marker = scratch.path() / "ran";
    const std::string url = server.url("1.10.0/install.sh");
    const std::string touching_script = fmt::format("touch '{}'\nexit 0\n", marker.string());
    // A library name that fails to load; its load error text becomes part of the expected reason.
    constexpr const char* absent_crypto = "liblumexa-absent-crypto.so.3";
    const struct Case {
        const char* name;
        std::string signed_script;
        std::optional<std::string> crypto;  // the library the digests are taken from, when not the system's
        std::string reason;
    } cases[] = {
        {"another script", "exit 0\n", std::nullopt, fmt::format("{} 的 sha256 与签名清单对不上，没跑", url)},
        {"no libcrypto", touching_script, absent_crypto,
         fmt::format("{} 的 sha256 算不出：{}", url, LoadedLibrary::open(absent_crypto).error())},
    };
    // The served script always touches the marker; case one signs a different script's hash, case
    // two signs this one but makes its hash impossible to compute.
    server.put("1.10.0/install.sh", touching_script);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Manifest signed_for = manifest("1.10.0", c.signed_script);
        // Lives only for this iteration, so the system library is back before the next case.
        std::optional<CryptoLibraryInUse> crypto;
        if (c.crypto) crypto.emplace(*c.crypto);
        {
            SCOPED_TRACE("required");
            place_tool(std::nullopt);
            const auto got = ensure(signed_for, "1.9.0");
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, "平台没装上：" + c.reason);
            EXPECT_FALSE(fs::exists(cli));
        }
        {
            SCOPED_TRACE("optional");
            place_tool("1.9.0");
            testing::clear_logs();
            const auto got = ensure(signed_for, "1.9.0");
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->version, v("1.9.0"));
            EXPECT_FALSE(got->fresh_install);
            EXPECT_EQ(startup_warnings(), std::vector<std::string>{fmt::format(
                                              "platform.upgrade_skipped outcome=Failed(\"{}\")", c.reason)});
        }
        // No marker means neither run, required or optional, executed the script.
        EXPECT_FALSE(fs::exists(marker));
        // An empty work folder means nothing downloaded for the refused script is left there.
        EXPECT_TRUE(fs::is_empty(shell().work_dir));
    }
}

// Apart from the table: the first failed download of a manifest ends the other one, which
// may reach the server late or never, so only the absence of the script's request is checked.
TEST_F(EnsureTest, AnOwnManifestThatCannotBeHadIsRefused) {
    place_tool(std::nullopt);
    const std::string script = script_for(Installs{"1.9.0rc1"});
    {
        SCOPED_TRACE("missing");
        // Nothing is served, so fetching the rc's own manifest fails; only the message start is
        // fixed, since the rest comes from the download error.
        const auto got = ensure(std::nullopt, "1.9.0-rc.1");
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().text.starts_with(
            fmt::format("取不到 1.9.0-rc.1 的签名清单：取不到 {}1.9.0rc1/platform.json", server.base())))
            << got.error().text;
    }
    {
        SCOPED_TRACE("signed with another key");
        // A fresh key the shell was not given, so the signature check of an otherwise valid
        // manifest fails.
        const testing::DistKey stranger = testing::make_dist_key();
        serve("1.9.0-rc.1", script, std::nullopt, &stranger);
        const auto got = ensure(std::nullopt, "1.9.0-rc.1");
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().text.starts_with("取不到 1.9.0-rc.1 的签名清单：platform.json 的签名对不上："))
            << got.error().text;
    }
    EXPECT_FALSE(fs::exists(cli));
    EXPECT_EQ(shell().installed.copy(), std::nullopt);
    const auto asked = server.requests();
    // Only the script's absence is checked, since how many manifest requests arrive is not fixed.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "1.9.0rc1/install.sh"), 0);
}

// Recording nothing is refused with a retry problem and leaves the stored value alone; a value is
// stored and returned even when it is lower than the last, as 1.9.0 after 1.10.0.
TEST(RecordInstalledTest, StoresTheVersionOrRefusesNone) {
    testing::TempDir root;
    Shell shell(root.path() / "shell.json");
    EXPECT_EQ(record_installed(shell, std::nullopt), std::unexpected(problem_retry("没有能跑的平台：点重试")));
    EXPECT_EQ(shell.installed.copy(), std::nullopt);
    EXPECT_EQ(record_installed(shell, v("1.10.0")), v("1.10.0"));
    EXPECT_EQ(record_installed(shell, v("1.9.0")), v("1.9.0"));
    EXPECT_EQ(shell.installed.copy(), v("1.9.0"));
    EXPECT_EQ(record_installed(shell, std::nullopt).error().text, "没有能跑的平台：点重试");
    EXPECT_EQ(shell.installed.copy(), v("1.9.0")) << "a refusal leaves the stored version alone";
}

}  // namespace
}  // namespace lumexa
