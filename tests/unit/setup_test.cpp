/*
 * These tests cover how the shell is set up from the environment and the desktop: reading the
 * distribution base, placing the platform home and command-line tool, choosing and securing the
 * work folder, and building the Shell record, window, clients and start log line. SetupShell
 * clears the three variables around each test and points the desktop's folders at a temporary
 * root, so every expected path is under that root. RunEvents runs the setup first, then drives
 * close, reopen, second-launch and exit events through ShellEvents, and waits for the
 * application's tasks before teardown. Several exit tests start real processes and check that the
 * exit steps end them.
 */
#include <cstdlib>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/config.hpp"
#include "record/app.hpp"
#include "record/shell.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "record/state.hpp"
#include "record/window.hpp"
#include "support/lock_holder.hpp"
#include "support/poll.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "entry/setup.hpp"
#include "fixtures/child_checks.hpp"
#include "entry/run.hpp"
#include "children/serve.hpp"
#include "children/monitor.hpp"

namespace lumexa {
namespace {

using ::testing::ElementsAre;

// The base as it is logged and remembered.
Result<std::string> href_of(const DistBase& base) {
    // The error text is passed on unchanged, so a case can compare a whole Result<std::string>.
    if (!base) return std::unexpected(base.error());
    return base->href();
}

struct DistCase {
    const char* name;
    std::optional<std::string> value;
    Result<std::string> expected;  // the base's href
};

TEST(DistBase, FromTheEnvironment) {
    const DistCase cases[] = {
        {"unset gives the default with one slash", std::nullopt, "https://dist.quillmoor.com/orvanelab/dist/"},
        {"no final slash gains one", "https://example.com/dist", "https://example.com/dist/"},
        {"every final slash but one goes", "https://example.com/dist///", "https://example.com/dist/"},
        {"a bare host", "https://example.com", "https://example.com/"},
        {"scheme in capitals is accepted in lower case", "HTTPS://example.com/d", "https://example.com/d/"},
        {"http is refused", "http://example.com/d//",
         std::unexpected(std::string("ORVANE_DIST 只认 https，这里是 http：http://example.com/d"))},
        {"a bare word is no address", "word",
         std::unexpected(std::string("ORVANE_DIST 不是地址：word（relative URL without a base）"))},
        {"another scheme is refused", "ftp://example.com",
         std::unexpected(std::string("ORVANE_DIST 只认 https，这里是 ftp：ftp://example.com"))},
        {"https without a host is no address", "https://",
         std::unexpected(std::string("ORVANE_DIST 不是地址：https:（empty host）"))},
        {"a NUL in the host is no address, not the host before it", "https://x.test%00ü.attacker.net/d/",
         std::unexpected(
             std::string("ORVANE_DIST 不是地址：https://x.test%00ü.attacker.net/d（domain-invalid-code-point）"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(href_of(dist_base_from(c.value)), c.expected);
    }
}

// Values a browser takes as they are, and which the shell refused or kept as written.
TEST(DistBase, ReadAsABrowserReadsIt) {
    // Each value follows browser URL parsing. Surrounding whitespace is dropped, missing slashes
    // are added, backslashes become slashes, internationalised hosts turn into xn-- labels, port
    // 443 (even written 0443) is dropped, and brackets in the path stay.
    const DistCase cases[] = {
        {"a leading space", " https://example.com/d", "https://example.com/d/"},
        {"spaces and a newline around it", "\t https://example.com/d/ \n", "https://example.com/d/"},
        {"no slashes after the scheme", "https:example.com/d", "https://example.com/d/"},
        {"an internationalised host", "https://例子.测试/d", "https://xn--fsqu00a.xn--0zwm56d/d/"},
        {"the default port is not kept", "https://example.com:443/d", "https://example.com/d/"},
        {"the default port with a zero", "https://example.com:0443/d/", "https://example.com/d/"},
        {"a backslash is a slash", "https:\\\\example.com\\d", "https://example.com/d/"},
        {"brackets in the path", "https://example.com/d[1]", "https://example.com/d[1]/"},
        {"a symbol in the host", "https://☃.example/d", "https://xn--n3h.example/d/"},
        {"a hyphen first in a label", "https://-a.bücher.example/d", "https://-a.xn--bcher-kva.example/d/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(href_of(dist_base_from(c.value)), c.expected);
    }
}

// Whatever the text is, the result keeps one rule. Either it is an https base ending in "/", or an
// error that starts with the variable's name. The texts include invalid UTF-8, a port out of
// range, and a query and fragment.
TEST(DistBase, AnyTextGivesABaseOrAnExplanation) {
    const char* texts[] = {"",
                           "/",
                           ":::",
                           "https://[::1",
                           "https://exa mple.com",
                           "https://例子.测试/路径",
                           "\xff\xfe",
                           "https://host:99999/",
                           "javascript:alert(1)",
                           "https://a/b?c#d"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        Result<std::string> base = href_of(dist_base_from(std::string(t)));
        if (base) {
            EXPECT_TRUE(base->starts_with("https://"));
            EXPECT_TRUE(base->ends_with("/"));
        } else {
            EXPECT_TRUE(base.error().starts_with("ORVANE_DIST "));
        }
    }
}

TEST(PlatformPlaces, FromTheEnvironment) {
    // A fixed home makes the expected paths literal.
    const std::filesystem::path home = "/home/ada";
    struct Case {
        const char* name;
        std::optional<std::string> orvane_home, cli;
        std::string platform_home, cli_path;
        bool from_source;
    } cases[] = {
        {"defaults", std::nullopt, std::nullopt, "/home/ada/.orvane", "/home/ada/.orvane/bin/orvane", false},
        {"home set", "/opt/orv", std::nullopt, "/opt/orv", "/opt/orv/bin/orvane", false},
        {"cli set wins whatever home says", "/opt/orv", "/src/orvane/run", "/opt/orv", "/src/orvane/run", true},
        {"cli set alone", std::nullopt, "relative/cli", "/home/ada/.orvane", "relative/cli", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformPlaces p = platform_places(home, c.orvane_home, c.cli);
        EXPECT_EQ(p.platform_home, c.platform_home);
        EXPECT_EQ(p.cli_path, c.cli_path);
        EXPECT_EQ(p.cli_from_source, c.from_source);
    }
}

// Each test sets the three variables it cares about and clears them again.
class SetupShell : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the variables keeps the host environment out of the test.
        for (const char* v : {"ORVANE_HOME", "ORVANE_DESKTOP_CLI", "ORVANE_DIST"}) unsetenv(v);
        // use_root places every folder of the desktop under the temporary root.
        desktop.use_root(root.path());
        // Logs are cleared so that count_logs sees only this test's lines.
        testing::clear_logs();
    }
    void TearDown() override {
        for (const char* v : {"ORVANE_HOME", "ORVANE_DESKTOP_CLI", "ORVANE_DIST"}) unsetenv(v);
    }

    testing::TempDir root;
    FakeDesktop desktop;
    AppContext context = build_app_context(embedded_asset_table());
};

TEST_F(SetupShell, BuildsTheRecordAndShowsMainOnTheSplashPage) {
    // An empty home value falls back to the default place under the home folder.
    setenv("ORVANE_HOME", "", 1);  // empty counts as unset
    App app(desktop, context);
    app.startup_at_setup = false;
    ASSERT_TRUE(setup_shell(app).has_value());

    Shell& shell = app.shell();
    const auto home = root.path() / "home";
    EXPECT_EQ(shell.platform_home, home / ".orvane");
    EXPECT_EQ(shell.cli_path, home / ".orvane" / "bin" / "orvane");
    EXPECT_FALSE(shell.cli_from_source);
    // The work folder's name ends in the effective uid, so users who share one temporary folder
    // get separate names.
    EXPECT_EQ(shell.work_dir, root.path() / "tmp" / fmt::format("com.quillmoor.lumexa-{}", ::geteuid()));
    EXPECT_TRUE(std::filesystem::is_directory(shell.work_dir));
    EXPECT_EQ(shell.log_path, root.path() / "state" / "com.quillmoor.lumexa" / "shell.log");
    EXPECT_EQ(shell.state_file.path, root.path() / "data" / "com.quillmoor.lumexa" / "shell.json");
    // The state file's path is known after setup, but setup does not create the file.
    EXPECT_FALSE(std::filesystem::exists(shell.state_file.path));
    EXPECT_EQ(shell.home_url, "lumexa://localhost/index.html");
    EXPECT_EQ(shell.home_origin, (Origin{"lumexa", "localhost", std::nullopt}));
    EXPECT_EQ(href_of(shell.dist_base), Result<std::string>("https://dist.quillmoor.com/orvanelab/dist/"));
    // The updater's key, read once here.
    ASSERT_TRUE(shell.update_key.has_value()) << shell.update_key.error().text;
    EXPECT_EQ(shell.update_key->key, read_shipped_key(context.config.updater.pubkey)->key);
    // The navigation gate lets the home page through once and has no current service yet.
    EXPECT_TRUE(nav_gate_now(app).allow_home_once);
    EXPECT_FALSE(nav_gate_now(app).current);
    EXPECT_FALSE(current_service(app));
    EXPECT_FALSE(shell.installed.copy());
    EXPECT_FALSE(shell.starting.load());
    EXPECT_FALSE(shell.quitting.load());
    // There are two clients. The outward one sends the user agent, connects within 10 s and may
    // use a proxy; the local one uses neither a proxy nor a user agent.
    ASSERT_TRUE(shell.http && shell.local_http);
    EXPECT_EQ(shell.http->options().user_agent, "LUMEXA/1.9.0");
    EXPECT_EQ(shell.http->options().connect_timeout, std::chrono::seconds(10));
    EXPECT_TRUE(shell.http->options().use_proxy);
    EXPECT_FALSE(shell.local_http->options().use_proxy);
    EXPECT_FALSE(shell.local_http->options().user_agent);

    // Setup makes these desktop calls, in this order: the menu, then main created at the home URL,
    // then main shown.
    EXPECT_THAT(desktop.calls(), ElementsAre("menu", "create main lumexa://localhost/index.html", "show main"));
    auto main = desktop.window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->visible);

    const std::string line = fmt::format(
        "shell.start version=1.9.0 cli={} from_source=false home={} dist=https://dist.quillmoor.com/orvanelab/dist/",
        (home / ".orvane" / "bin" / "orvane").string(), (home / ".orvane").string());
    // The start line is written exactly once per setup.
    EXPECT_EQ(testing::count_logs("lumexa::shell", line), 1u);
}

// A bad distribution base is kept as an error in the record and logged in the start line's dist
// field. The launch still goes on, and main is made.
TEST_F(SetupShell, LogsTheExplanationOfABadDistributionBaseAndStillStarts) {
    setenv("ORVANE_DIST", "http://example.com/x/", 1);
    setenv("ORVANE_DESKTOP_CLI", "/src/orvane", 1);
    App app(desktop, context);
    app.startup_at_setup = false;
    ASSERT_TRUE(setup_shell(app).has_value());
    EXPECT_EQ(
        href_of(app.shell().dist_base),
        Result<std::string>(std::unexpected(std::string("ORVANE_DIST 只认 https，这里是 http：http://example.com/x"))));
    EXPECT_TRUE(testing::has_log(
        "lumexa::shell",
        fmt::format("shell.start version=1.9.0 cli=/src/orvane from_source=true home={} dist=ORVANE_DIST 只认 https",
                    (root.path() / "home" / ".orvane").string())));
    EXPECT_TRUE(desktop.window("main"));
}

// The work folder goes where TMPDIR says, else in the user's runtime folder, else in /tmp; a
// place that cannot be made is passed over for the next, and the one made is 0700.
TEST_F(SetupShell, TheWorkFolderIsInTheFirstPlaceThatCanBeMade) {
    // This is the name TMPDIR's folder would hold, with the uid at the end.
    const std::string shared_name = fmt::format("com.quillmoor.lumexa-{}", ::geteuid());
    struct Case {
        const char* name;
        bool tmpdir_set;
        bool tmpdir_blocked;
        std::string expected;  // below the test's root
    } cases[] = {
        {"TMPDIR first", true, false, "tmp/" + shared_name},
        {"the runtime folder without TMPDIR", false, false, "run/com.quillmoor.lumexa"},
        {"the runtime folder when TMPDIR's place is taken by a file", true, true, "run/com.quillmoor.lumexa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "tmp");
        std::filesystem::remove_all(root.path() / "run");
        FakeDesktop d;
        d.use_root(root.path());
        d.runtime = root.path() / "run";
        std::filesystem::create_directories(*d.runtime);
        // Setting temp to "/tmp" is the case with no TMPDIR. The runtime folder is then chosen
        // ahead of it.
        if (!c.tmpdir_set) d.temp = "/tmp";
        if (c.tmpdir_blocked) {
            std::filesystem::create_directories(root.path() / "tmp");
            // A regular file with the folder's name makes creating the folder fail, so the next
            // place is used. The file itself is left as it was.
            std::ofstream(root.path() / "tmp" / shared_name) << "a file in the way";
        }
        App app(d, context);
        app.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(app).has_value());
        EXPECT_EQ(app.shell().work_dir, root.path() / c.expected);
        struct stat info {};
        ASSERT_EQ(::lstat(app.shell().work_dir.c_str(), &info), 0);
        // The mode must be exactly 0700, with no setuid, setgid or sticky bits, and lstat reads it
        // without following links.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        if (c.tmpdir_blocked) {
            EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "tmp" / shared_name));
        }
    }
}

// A name in the shared temporary folder can be taken first by anyone; the shell then uses a
// fresh folder of its own and leaves the other one alone.
TEST_F(SetupShell, AWorkFolderTakenFirstBySomeoneElseIsLeftAlone) {
    const auto place = root.path() / "tmp" / fmt::format("com.quillmoor.lumexa-{}", ::geteuid());
    const auto target = root.path() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a folder of another user",
         [&] {
             std::filesystem::create_directories(place);
             std::filesystem::permissions(place, std::filesystem::perms::all);
             ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
         }},
        {"a link to a folder of this user",
         [&] {
             std::filesystem::create_directories(target);
             std::filesystem::permissions(target, std::filesystem::perms::owner_all);
             std::filesystem::create_directories(place.parent_path());
             std::filesystem::create_directory_symlink(target, place);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "tmp");
        std::filesystem::remove_all(target);
        c.arrange();
        FakeDesktop d;
        d.use_root(root.path());
        App app(d, context);
        app.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(app).has_value());
        const auto used = app.shell().work_dir;
        // The next launch takes the same folder rather than making one more.
        FakeDesktop next;
        next.use_root(root.path());
        App again(next, context);
        again.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(again).has_value());
        EXPECT_EQ(again.shell().work_dir, used);
        EXPECT_NE(used, place);
        // The folder used is the expected name with "-" and a suffix added.
        EXPECT_TRUE(used.native().starts_with(place.native() + "-")) << used;
        struct stat info {};
        ASSERT_EQ(::lstat(used.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // An empty target shows nothing was written through the link.
        if (std::filesystem::exists(target)) {
            EXPECT_TRUE(std::filesystem::is_empty(target));
        }
    }
}

// TMPDIR names (through a link) a folder that another user can change: they could move the
// work folder away and put one of their own in its place, and every platform command would run
// in it. The work folder goes to the next place instead, and nothing is made there. A sticky
// folder of root's that anyone may write to (as /tmp is) is safe.
TEST_F(SetupShell, TheWorkFolderIsNeverMadeWhereAnotherUserCanChangeTheWay) {
    // TMPDIR is reached through "tmplink". Only a sticky folder owned by root is used; for every
    // other owner and mode, setup falls back to the runtime folder and leaves the shared folder
    // empty.
    const auto shared = root.path() / "shared";
    const auto runtime_place = root.path() / "run" / "com.quillmoor.lumexa";
    struct Case {
        const char* name;
        uid_t owner;
        std::filesystem::perms mode;
        bool used;
    } cases[] = {
        {"another user's folder anyone may write to", 65534, std::filesystem::perms(0777), false},
        {"another user's sticky folder", 65534, std::filesystem::perms(01777), false},
        {"this user's folder anyone may write to", ::geteuid(), std::filesystem::perms(0777), false},
        {"root's sticky folder anyone may write to", 0, std::filesystem::perms(01777), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(shared);
        std::filesystem::remove_all(root.path() / "run");
        std::filesystem::remove(root.path() / "tmplink");
        std::filesystem::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0);
        std::filesystem::permissions(shared, c.mode);
        std::filesystem::create_directory_symlink(shared, root.path() / "tmplink");
        FakeDesktop d;
        d.use_root(root.path());
        d.temp = root.path() / "tmplink";
        d.runtime = root.path() / "run";
        std::filesystem::create_directories(*d.runtime);
        // The runtime folder is made private, so it is a place the shell can use.
        std::filesystem::permissions(*d.runtime, std::filesystem::perms::owner_all);
        App app(d, context);
        app.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(app).has_value());
        if (c.used) {
            EXPECT_EQ(app.shell().work_dir, shared / fmt::format("com.quillmoor.lumexa-{}", ::geteuid()));
        } else {
            EXPECT_EQ(app.shell().work_dir, runtime_place);
            EXPECT_TRUE(std::filesystem::is_empty(shared));
        }
    }
}

// A umask of 002 makes the user's folders group-writable; the user's own work folder is made
// the user's alone again rather than ending the launch.
TEST_F(SetupShell, AWorkFolderOfThisUserThatOthersMayWriteToIsMadePrivate) {
    // The folder already exists, is this user's, and is group-writable. It is kept and narrowed
    // back to 0700.
    const auto place = root.path() / "tmp" / fmt::format("com.quillmoor.lumexa-{}", ::geteuid());
    std::filesystem::create_directories(place);
    std::filesystem::permissions(place, std::filesystem::perms::owner_all | std::filesystem::perms::group_all);
    App app(desktop, context);
    app.startup_at_setup = false;
    ASSERT_TRUE(setup_shell(app).has_value());
    EXPECT_EQ(app.shell().work_dir, place);
    struct stat info {};
    ASSERT_EQ(::lstat(place.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SetupShell, FolderTheDesktopCannotNameEndsTheLaunch) {
    struct Case {
        const char* name;
        // A pointer to a FakeDesktop member picks which folder lookup fails in each case.
        Result<std::filesystem::path> FakeDesktop::*folder;
    } cases[] = {{"log folder", &FakeDesktop::logs},
                 {"home folder", &FakeDesktop::home},
                 {"application-support folder", &FakeDesktop::support}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop d;
        d.use_root(root.path());
        d.*(c.folder) = std::unexpected(std::string("named nothing"));
        App app(d, context);
        auto result = setup_shell(app);
        // The desktop's error text is returned unchanged. No desktop call is made, not even the
        // menu, so setup stops before it touches the desktop.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "named nothing");
        EXPECT_TRUE(d.calls().empty());
    }
}

TEST_F(SetupShell, NoWindowEntryMainEndsTheLaunch) {
    // The context is copied so that only this test has no window entries.
    AppContext without = context;
    without.config.windows = {};
    App app(desktop, without);
    auto result = setup_shell(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "bundle.json 里没有 main 窗口");
}

TEST_F(SetupShell, AWindowTheDesktopCannotCreateEndsTheLaunch) {
    desktop.fail_create_window = "no display";
    App app(desktop, context);
    auto result = setup_shell(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no display");
}

class RunEvents : public SetupShell {
protected:
    void SetUp() override {
        SetupShell::SetUp();
        // Setup runs once before each event test, so the events find a record and a main window.
        app.startup_at_setup = false;
        ASSERT_TRUE(setup_shell(app).has_value());
    }
    // A reopen starts the recheck as a task of the application: it must be over before the
    // application goes.
    void TearDown() override {
        // A reopen starts a task, so teardown waits for every task to end before the App is
        // destroyed.
        EXPECT_TRUE(testing::eventually([&] { return app.tasks_in_flight() == 0; }, testing::hang_guard));
        SetupShell::TearDown();
    }
    // app is declared before events, so it is built first and can be passed to ShellEvents.
    App app{desktop, context};
    ShellEvents events{app};
};

TEST_F(RunEvents, CloseHidesMainAndTheShellRunsOn) {
    // A close request is taken (true) and only hides main; the shell does not exit. Other window
    // events are not taken.
    EXPECT_TRUE(events.window_event("main", WindowEvent::CloseRequested));
    EXPECT_FALSE(desktop.window("main")->visible);
    EXPECT_FALSE(desktop.exit_requested());
    EXPECT_FALSE(events.window_event("main", WindowEvent::Other));
}

TEST_F(RunEvents, SecondLaunchLogsAndBringsMainBack) {
    (void)desktop.hide_window("main");
    testing::clear_logs();
    events.second_launch({"lumexa", "--whatever"}, "/somewhere");
    EXPECT_EQ(testing::count_logs("lumexa", "single_instance.second_launch"), 1u);
    auto main = desktop.window("main");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    auto calls = desktop.calls();
    // Only the last three calls are compared: the window is unminimized, shown and focused, in
    // that order.
    EXPECT_THAT(std::vector(calls.end() - 3, calls.end()), ElementsAre("unminimize main", "show main", "focus main"));
}

TEST_F(RunEvents, ReopenFocusesEvenAVisibleWindow) {
    // main is already visible after setup, but a reopen still makes all three calls.
    events.run_event(RunEvent::Reopen);
    auto calls = desktop.calls();
    EXPECT_THAT(std::vector(calls.end() - 3, calls.end()), ElementsAre("unminimize main", "show main", "focus main"));
}

// The main loop never waits on another process: a reopen while another shell keeps
// "shell.json.lock" (stopped with Ctrl+Z, a stuck network home) hands the recheck's read of
// the file to its task. The main loop beats on at once, before that read has given up.
TEST_F(RunEvents, AReopenLeavesTheStateFileToTheRecheckTask) {
    const StateFile& state = app.shell().state_file;
    std::filesystem::create_directories(state.path.parent_path());
    // Holding the lock makes the recheck's read wait until it gives up.
    testing::LockHolder holder(state.path.native() + ".lock");
    ASSERT_TRUE(holder.held());
    const std::string gave_up =
        "state.unreadable path=" + state.path.string() + " error=shell.json.lock is held by another process";

    events.run_event(RunEvent::Reopen);
    // The main loop's next beat: the read is still waiting for the other process.
    const bool read_before_beat = testing::has_log("lumexa::state", gave_up);
    EXPECT_FALSE(read_before_beat) << "the reopen read shell.json on the main loop";
    // The task did read it, and gave up on the held lock as any read does.
    EXPECT_TRUE(
        testing::eventually([&] { return testing::has_log("lumexa::state", gave_up); }, std::chrono::seconds(60)));
    EXPECT_TRUE(testing::eventually([&] { return app.tasks_in_flight() == 0; }, std::chrono::seconds(60)));
}

TEST_F(RunEvents, ExitSetsQuittingAndReturnsAtOnceWithNoChildren) {
    // An exit request alone does not set quitting; only the Exit event does.
    events.run_event(RunEvent::ExitRequested);
    EXPECT_FALSE(app.shell().quitting.load());
    events.run_event(RunEvent::Exit);
    EXPECT_TRUE(app.shell().quitting.load());
}

// The Exit event's steps end every child still running: the platform's commands never
// outlive the shell.
TEST_F(RunEvents, ExitStopsAChildThatWouldOutliveTheShell) {
    auto child = testing::start(children_of(app), testing::sh_spec("exec sleep 60"));
    ASSERT_TRUE(child);
    events.run_event(RunEvent::Exit);
    // The child sleeps for 60 s, so ending within 20 s shows the exit steps stopped it.
    const auto ended = testing::run(wait_exit_within(*child, std::chrono::seconds(20)));
    // If the child did not end, it is stopped here, so a failed test does not leave it running.
    if (!ended) stop_child(children_of(app), child->id);
    EXPECT_TRUE(ended.has_value()) << "the child still ran after the exit steps";
    (void)testing::exit_of(*child);
}

// The exit comes in the middle of a tree kill that the shutdown could not wait for (a lister
// slower than its last wait): the service it stopped first must not stay stopped after the
// shell, holding its port with nobody left to end it. The exit ends its group instead.
TEST_F(RunEvents, ExitLeavesNoProcessStopped) {
    // This lister waits 6 s before listing, so the shutdown cannot wait for the tree kill to
    // finish and logs shutdown.still_running.
    use_process_lister("/bin/sh", {"-c", "sleep 6; exec /bin/ps -A -o pid= -o ppid="});
    testing::LineLog lines;
    auto service = testing::start(children_of(app), testing::sh_spec("echo ready; exec sleep 60", ChildKind::serve),
                                  lines.handler());
    ASSERT_TRUE(service);
    // Waiting for "ready" makes sure the service is running before the exit.
    ASSERT_TRUE(lines.wait_for_prefix("ready"));
    events.run_event(RunEvent::Exit);
    ASSERT_TRUE(testing::has_log("lumexa::supervise", "shutdown.still_running"));
    std::ifstream stat("/proc/" + std::to_string(*service->pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // In /proc/<pid>/stat the state letter comes two characters after the last ')'. rfind is used
    // because the command name can itself contain ')'.
    const auto close = text.rfind(')');
    // A missing or short file gives '?', which counts as not stopped.
    const char state = close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    // 'T' is the stopped state.
    EXPECT_NE(state, 'T') << "the exit left the service stopped";
    // The lister is cleared again, so later tests do not get the slow one.
    use_process_lister("", {});
    (void)testing::exit_of(*service);
}

// With no record yet, focusing main and running the exit steps make no desktop calls at all.
TEST(Focus, WithoutMainNothingIsAsked) {
    FakeDesktop desktop;
    AppContext context = build_app_context(embedded_asset_table());
    App app(desktop, context);
    focus_main_window(app);
    exit_steps(app);  // no record yet: nothing to stop, nothing to flush
    EXPECT_TRUE(desktop.calls().empty());
}

}  // namespace
}  // namespace lumexa
