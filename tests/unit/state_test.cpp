/*
 * Tests the on-disk Remembered state. It checks the exact JSON remembered_json writes, and that
 * reading returns an empty Remembered with one Warn log for any bad file, staying silent only when
 * the file is missing. It also covers saving and update_remembered's read-modify-write, across
 * threads and across forked processes. Then come file and folder modes, failed writes that keep
 * the old file, and a bounded wait on a lock file held by another process. Each StateTest gets its
 * own mkdtemp folder, removed in TearDown, with logs cleared and Trace enabled so any log at all
 * is caught.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/state.hpp"
#include "support/full_disk.hpp"
#include "support/lock_holder.hpp"
#include "support/poll.hpp"
#include "support/read_file.hpp"
#include "support/recording_sink.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;

// Writes the bytes exactly, truncating first; taking a string_view keeps the embedded NUL bytes of
// the `s` literals. A failed ASSERT here only returns from this helper.
void spill(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Another newest manifest for each round: release round.0.0.
SeenManifest seen_at(int round) {
    return {.version = Version{{static_cast<std::uint64_t>(round), 0, 0}, Stage::Final, 0}, .base = "https://d/"};
}

class StateTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place through pattern.data(), giving each test an unshared
    // folder.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumexa-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        log::set_max_level(log::Level::Trace);
        testing::clear_logs();
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The shared start of every unreadable-file warning; tests match it and then inspect the error
    // text after it.
    std::string unreadable_prefix(const fs::path& path) const {
        return "state.unreadable path=" + path.string() + " error=";
    }

    fs::path root;
};

// With only checked_at set, every other field is still written as null, in fixed order, indented
// two spaces, with no trailing newline.
TEST_F(StateTest, FileFormWithOneField) {
    EXPECT_EQ(remembered_json(Remembered{.checked_at = 1700000000}),
              "{\n"
              "  \"port\": null,\n"
              "  \"setup_ok\": null,\n"
              "  \"login_path\": null,\n"
              "  \"checked_at\": 1700000000,\n"
              "  \"newest_manifest\": null\n"
              "}");
}

TEST_F(StateTest, FileFormWithEveryFieldAndEscapes) {
    Remembered all{
        .port = 65535,
        .setup_ok = "1.2.3 /Users/me/.orvane",
        .login_path = "/bin:\"q\"\\x\n\t\x01",
        .checked_at = 18446744073709551615ull,
        .newest_manifest =
            SeenManifest{.version = *parse_version("1.10.0"), .base = "https://dist.example/\xe5\xb9\xb3\xc3\xa9/"},
    };
    EXPECT_EQ(remembered_json(all),
              "{\n"
              "  \"port\": 65535,\n"
              "  \"setup_ok\": \"1.2.3 /Users/me/.orvane\",\n"
              "  \"login_path\": \"/bin:\\\"q\\\"\\\\x\\n\\t\\u0001\",\n"
              "  \"checked_at\": 18446744073709551615,\n"
              "  \"newest_manifest\": \"1.10.0 https://dist.example/\xe5\xb9\xb3\xc3\xa9/\"\n"
              "}");

    StateFile state(root / "shell.json");
    ASSERT_TRUE(save_remembered(state, all).has_value());
    // The saved file must be byte-equal to remembered_json, load back equal, and log nothing.
    EXPECT_EQ(testing::read_file(state.path), remembered_json(all));
    EXPECT_EQ(load_remembered(state), all);
    EXPECT_TRUE(testing::logged().empty());
}

TEST_F(StateTest, MissingFileReadsAsNothingWithoutAWord) {
    StateFile state(root / "never" / "shell.json");
    EXPECT_EQ(read_remembered(state), Remembered{});
    EXPECT_TRUE(testing::logged().empty());
    // Reading never creates folders: the missing parent is still absent afterwards.
    EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(StateTest, FolderInPlaceOfTheFileIsUnreadable) {
    StateFile state(root / "shell.json");
    fs::create_directory(state.path);
    EXPECT_EQ(read_remembered(state), Remembered{});
    EXPECT_TRUE(testing::has_log("lumexa::state", unreadable_prefix(state.path)));
}

// Every case must yield an empty Remembered, even where some fields were fine, such as setup_ok
// "kept?" beside a port of 70000. Each must also give exactly one Warn whose error starts as
// listed; an empty start accepts any error. An array is read by position, so six elements is one
// too many. Text inside an unknown key must still be valid JSON.
TEST_F(StateTest, InvalidFilesAreDiscardedWhole) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string content;
        const char* error_start;
    };
    const Case cases[] = {
        {"duplicate port", R"({"port": 1, "setup_ok": "s", "port": 2})", "duplicate field `port`"},
        {"port too large", R"({"port": 70000, "setup_ok": "kept?"})", "invalid value"},
        {"negative port", R"({"port": -1})", "invalid value"},
        {"port with a fraction", R"({"port": 8080.0})", "invalid type"},
        {"port as a text", R"({"port": "8080"})", "invalid type"},
        {"negative checked_at", R"({"checked_at": -1})", "invalid value"},
        {"checked_at of 2^64", R"({"checked_at": 18446744073709551616})", "invalid type"},
        {"text of another type", R"({"setup_ok": true})", "invalid type"},
        {"empty file", "", ""},
        {"only null", "null", "invalid type: null, expected struct Remembered"},
        {"a string", R"("x")", "invalid type: string \"x\", expected struct Remembered"},
        {"trailing garbage", R"({"port": 1} x)", ""},
        {"garbage after a NUL byte", "{\"port\": 8765}\0trailing garbage {]"s, "syntax error"},
        {"a NUL byte alone after the value", "{\"port\": 8765}\0"s, "syntax error"},
        {"six elements", "[1, null, null, 2, null, null]", "too many elements"},
        {"bad JSON inside an unknown key", R"({"port": 1, "other": [1, {"a": nul}]})", ""},
    };
    StateFile state(root / "shell.json");
    for (const auto& c : cases) {
        testing::clear_logs();
        // All cases reuse one path; spill truncates, so nothing carries over from the previous
        // case.
        spill(state.path, c.content);
        EXPECT_EQ(read_remembered(state), Remembered{}) << c.what;
        auto logs = testing::logged();
        ASSERT_EQ(logs.size(), 1u) << c.what;
        EXPECT_EQ(logs[0].level, log::Level::Warn);
        EXPECT_EQ(logs[0].target, "lumexa::state");
        auto prefix = unreadable_prefix(state.path);
        ASSERT_TRUE(logs[0].message.starts_with(prefix)) << c.what << ": " << logs[0].message;
        auto error = logs[0].message.substr(prefix.size());
        EXPECT_TRUE(error.starts_with(c.error_start)) << c.what << ": " << error;
        // Every error must carry a position, so the " at line " text is required for all of them.
        EXPECT_NE(error.find(" at line "), std::string::npos) << c.what << ": " << error;
    }
}

// Unknown keys are skipped even with nested values, and an array of four fills the first four
// fields in order. A newest_manifest that cannot be parsed, or lacks a base, reads as absent
// without discarding the rest of the file. No case may log.
TEST_F(StateTest, ValidFiles) {
    struct Case {
        const char* what;
        std::string content;
        Remembered expected;
    };
    const Case cases[] = {
        {"unknown key with nested values",
         R"({"port": 51234, "extra": [1, {"port": 2, "deep": [null]}]})",
         {.port = 51234}},
        {"array of four", "[8080, null, null, 1700000000]", {.port = 8080, .checked_at = 1700000000}},
        {"whitespace around", "\n\t {\"login_path\": \"/bin\"} \r\n", {.login_path = "/bin"}},
        {"nulls and missing keys",
         R"({"port": null, "newest_manifest": "1.0.0 https://d/"})",
         {.newest_manifest = SeenManifest{.version = *parse_version("1.0.0"), .base = "https://d/"}}},
        {"a newest manifest whose version cannot be read",
         R"({"port": 1, "newest_manifest": "x.y https://d/"})",
         {.port = 1}},
        {"a newest manifest without its base", R"({"newest_manifest": "1.0.0"})", {}},
        {"empty object", "{}", {}},
        {"the file as written",
         remembered_json({.port = 1, .setup_ok = "a b", .checked_at = 0}),
         {.port = 1, .setup_ok = "a b", .checked_at = 0}},
    };
    StateFile state(root / "shell.json");
    for (const auto& c : cases) {
        spill(state.path, c.content);
        EXPECT_EQ(read_remembered(state), c.expected) << c.what;
    }
    EXPECT_TRUE(testing::logged().empty());
}

// The first update creates both missing parent folders. The second keeps the port while adding
// setup_ok, and no shell.json.tmp is left behind.
TEST_F(StateTest, FirstChangeCreatesFolderAndFileAndLaterChangesKeepTheRest) {
    StateFile state(root / "Application Support" / "app.id" / "shell.json");
    update_remembered(state, [](Remembered& r) { r.port = 51234; });
    EXPECT_EQ(testing::read_file(state.path), remembered_json({.port = 51234}));
    update_remembered(state, [](Remembered& r) { r.setup_ok = "1.0.0 /home"; });
    EXPECT_EQ(read_remembered(state), (Remembered{.port = 51234, .setup_ok = "1.0.0 /home"}));
    EXPECT_FALSE(fs::exists(root / "Application Support" / "app.id" / "shell.json.tmp"));
    EXPECT_TRUE(testing::logged().empty());
}

// The duplicate-key file is reported, then the change applies to an empty Remembered, so its port
// and setup_ok are gone.
TEST_F(StateTest, ChangeAfterACorruptFileKeepsOnlyTheChangedField) {
    StateFile state(root / "shell.json");
    spill(state.path, R"({"port": 1, "setup_ok": "s", "port": 2})");
    update_remembered(state, [](Remembered& r) { r.login_path = "/usr/bin"; });
    EXPECT_TRUE(testing::has_log("lumexa::state", unreadable_prefix(state.path) + "duplicate field `port`"));
    EXPECT_EQ(testing::read_file(state.path), remembered_json({.login_path = "/usr/bin"}));
}

// A symlink already sits at shell.json.tmp pointing at another file. The save must neither write
// through it nor leave shell.json as a link, and the victim keeps its bytes.
TEST_F(StateTest, ALinkAtTheOldTemporaryNameIsNotWrittenThrough) {
    StateFile state(root / "shell.json");
    spill(root / "victim", "keep me");
    fs::create_symlink(root / "victim", root / "shell.json.tmp");
    ASSERT_TRUE(save_remembered(state, {.port = 1}).has_value());
    EXPECT_EQ(testing::read_file(state.path), remembered_json({.port = 1}));
    EXPECT_EQ(testing::read_file(root / "victim"), "keep me");
    EXPECT_TRUE(fs::is_symlink(state.path) == false);
    // Nothing of the save is left beside the file but the lock.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The link the test planted is still listed.
    EXPECT_EQ(names, (std::vector<std::string>{"shell.json", "shell.json.tmp", "victim"}));
}

// Two shells at once, each a process of its own with its own in-process lock: only the lock
// between processes keeps their changes from losing each other or tearing the file.
TEST_F(StateTest, TwoProcessesChangingAtOnceLoseNothing) {
    StateFile seed(root / "shell.json");
    update_remembered(seed, [](Remembered& r) {
        r.setup_ok = "1.10.0 /home/u/.orvane";
        r.login_path = "/usr/local/bin:/usr/bin";
    });
    // Each child bumps its own counter 1500 times and, after every change, reads the file back.
    // Exit 1 means the seeded fields were lost; exit 2 means its own counter is not i.
    constexpr int changes = 1500;
    std::vector<pid_t> pids;
    for (int who = 0; who < 2; ++who) {
        // Children leave with _exit, so they run neither gtest's teardown nor atexit handlers in
        // the copied process.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            StateFile state(root / "shell.json");
            for (int i = 1; i <= changes; ++i) {
                update_remembered(state, [&](Remembered& r) {
                    if (who == 0)
                        r.port = static_cast<std::uint16_t>(r.port.value_or(0) + 1);
                    else
                        r.checked_at = r.checked_at.value_or(0) + 1;
                });
                const Remembered seen = read_remembered(state);
                if (!seen.setup_ok || !seen.login_path) ::_exit(1);
                if ((who == 0 ? seen.port.value_or(0) : seen.checked_at.value_or(0)) != static_cast<unsigned>(i))
                    ::_exit(2);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    // Both children must exit 0, and the final file must hold both counters at 1500 with the
    // seeded fields intact.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const Remembered last = read_remembered(seed);
    EXPECT_EQ(last.port, std::optional<std::uint16_t>(changes));
    EXPECT_EQ(last.checked_at, std::optional<std::uint64_t>(changes));
    EXPECT_EQ(last.setup_ok, std::optional<std::string>("1.10.0 /home/u/.orvane"));
    EXPECT_EQ(last.login_path, std::optional<std::string>("/usr/local/bin:/usr/bin"));
    // The prefix "state.un" matches both the unreadable and the unwritable warning.
    EXPECT_FALSE(testing::has_log("lumexa::state", "state.un"));
}

TEST_F(StateTest, ModesFollowTheUmask) {
    StateFile state(root / "made" / "shell.json");
    // With umask 022 the expected modes are 0666 and 0777 minus the mask; the old mask is put back
    // right after the save.
    auto old_mask = ::umask(022);
    auto saved = save_remembered(state, {});
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value());
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(state.path.c_str(), &file), 0);
    ASSERT_EQ(::stat((root / "made").c_str(), &folder), 0);
    // It holds nothing secret: the mode any new file of the user's gets, not the 0600 of a file
    // made for a unique name.
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
}

// With a regular file as the parent, save returns no value and logs nothing. update then logs two
// warnings: unreadable for its read, then unwritable with a non-empty error.
TEST_F(StateTest, ParentThatIsAFileMakesTheChangeFail) {
    spill(root / "plain", "not a folder");
    StateFile state(root / "plain" / "shell.json");
    EXPECT_FALSE(save_remembered(state, {.port = 1}).has_value());
    update_remembered(state, [](Remembered& r) { r.port = 1; });
    // Only a missing file reads silently; a file in place of the folder is also unreadable.
    auto logs = testing::logged();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].message.starts_with(unreadable_prefix(state.path))) << logs[0].message;
    auto unwritable = "state.unwritable path=" + state.path.string() + " error=";
    EXPECT_EQ(logs[1].level, log::Level::Warn);
    EXPECT_EQ(logs[1].target, "lumexa::state");
    EXPECT_TRUE(logs[1].message.starts_with(unwritable)) << logs[1].message;
    EXPECT_GT(logs[1].message.size(), unwritable.size());
}

TEST_F(StateTest, FailedWriteLeavesTheOldFile) {
    StateFile state(root / "shell.json");
    ASSERT_TRUE(save_remembered(state, {.port = 1}).has_value());
    {
        // No byte of the new content can be written.
        const testing::FullDisk full;
        // FullDisk is scoped so the disk is usable again before the checks, which need the old
        // file to still read port 1.
        update_remembered(state, [](Remembered& r) { r.port = 2; });
    }
    EXPECT_TRUE(testing::has_log("lumexa::state", "state.unwritable path=" + state.path.string() + " error="));
    EXPECT_EQ(read_remembered(state), Remembered{.port = 1});
}

// "1.10.0rc2" is accepted where it is read, and written back as "1.10.0-rc.2". An empty text, a
// missing base, no separating space, an unreadable version and a leading space are all rejected.
TEST(SeenManifestText, ReadWhereItEntersAndWrittenInTheDisplayForm) {
    const auto read = parse_seen_manifest("1.10.0rc2 https://d/a b");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, (Version{{1, 10, 0}, Stage::Rc, 2}));
    // The base is all after the first space, spaces included.
    EXPECT_EQ(read->base, "https://d/a b");
    EXPECT_EQ(seen_manifest_text(*read), "1.10.0-rc.2 https://d/a b");
    for (const char* unusable : {"", "1.10.0", "1.10.0https://d/", "x.y https://d/", " 1.10.0 https://d/"}) {
        SCOPED_TRACE(unusable);
        EXPECT_EQ(parse_seen_manifest(unusable), std::nullopt);
    }
}

// Five threads each set a different field 40 times. Each update is a read-modify-write, so without
// serialising them, one thread could save a stale copy of another's field.
TEST_F(StateTest, ConcurrentChangesOfDifferentFieldsLoseNothing) {
    StateFile state(root / "shell.json");
    constexpr int rounds = 40;
    std::vector<std::function<void(Remembered&, int)>> setters{
        [](Remembered& r, int i) { r.port = static_cast<std::uint16_t>(i); },
        [](Remembered& r, int i) { r.setup_ok = std::to_string(i); },
        [](Remembered& r, int i) { r.login_path = std::to_string(i); },
        [](Remembered& r, int i) { r.checked_at = static_cast<std::uint64_t>(i); },
        [](Remembered& r, int i) { r.newest_manifest = seen_at(i); },
    };
    {
        // The jthreads join as this block ends, so the check below sees every change.
        std::vector<std::jthread> threads;
        for (auto& set : setters) {
            threads.emplace_back([&state, &set] {
                for (int i = 1; i <= rounds; ++i) update_remembered(state, [&](Remembered& r) { set(r, i); });
            });
        }
    }
    auto last = std::to_string(rounds);
    EXPECT_EQ(read_remembered(state), (Remembered{.port = rounds,
                                                  .setup_ok = last,
                                                  .login_path = last,
                                                  .checked_at = rounds,
                                                  .newest_manifest = seen_at(rounds)}));
    EXPECT_TRUE(testing::logged().empty());
}

// unix_secs_at truncates to whole seconds (1999 ms gives 1) and gives 0 for any time before the
// epoch. unix_now_secs is bracketed by two clock reads.
TEST(UnixSecs, WholeSecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs_at(epoch), 0u);
    EXPECT_EQ(unix_secs_at(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_secs_at(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(unix_secs_at(epoch - hours(24 * 365)), 0u);
    EXPECT_EQ(unix_secs_at(epoch + seconds(1700000000)), 1700000000u);

    auto before = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    auto now = unix_now_secs();
    auto after = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// Another process keeps the lock (a second shell stopped with Ctrl+Z, a stuck network home):
// every read and change gives up after a short wait, logs why, and the shell goes on without
// the file, as with an unreadable one.
TEST_F(StateTest, ALockKeptByAnotherProcessIsWaitedForOnlyBriefly) {
    StateFile state(root / "shell.json");
    ASSERT_TRUE(save_remembered(state, {.port = 8080}).has_value());
    // The holder keeps shell.json.lock locked, standing in for a second shell.
    testing::LockHolder holder(state.path.native() + ".lock");
    ASSERT_TRUE(holder.held());

    // On a thread, so that a wait without end fails the test instead of hanging it.
    auto outcome = std::async(std::launch::async, [&] {
        const Remembered read = read_remembered(state);
        update_remembered(state, [](Remembered& r) { r.port = 9090; });
        return read;
    });
    const bool ended = outcome.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The lock is released before asserting, so a worker still waiting can finish, and the
    // future's destructor does not block the test.
    holder.release();
    ASSERT_TRUE(ended) << "the read and the change waited for the lock without end";
    // The read gives an empty Remembered though the file holds 8080. Both warnings name the held
    // lock file as the error.
    EXPECT_EQ(outcome.get(), Remembered{});
    EXPECT_TRUE(testing::has_log("lumexa::state", "state.unreadable path=" + state.path.string() +
                                                      " error=shell.json.lock is held by another process"));
    EXPECT_TRUE(testing::has_log("lumexa::state", "state.unwritable path=" + state.path.string() +
                                                      " error=shell.json.lock is held by another process"));
    // The change was not made over the other process's head; once it lets go, all is as it was.
    EXPECT_EQ(read_remembered(state).port, std::optional<std::uint16_t>(8080));
}

}  // namespace
}  // namespace lumexa
