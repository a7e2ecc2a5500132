/*
 * Tests ShellLogger, the shell's file sink, which turns each accepted record into one line of the
 * form "time Z LEVEL target message" and appends it through a file descriptor. When the size it
 * counts has reached log_rotation_threshold, the next record first renames shell.log to
 * shell.log.1 and then writes to a fresh file. open_log_file supplies the descriptor and the
 * starting size. install_shell_logger creates the folder, builds the sink, offers it to an install
 * callback and only then raises the level. Failures are reported to a FILE standing in for
 * standard error. Forked children carry file-size limits, and threads drive rotation races and
 * signal-interrupted writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.hpp"
#include "record/log.hpp"
#include "support/poll.hpp"
#include "support/read_file.hpp"

namespace lumexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;

// The size at or past which the next record rotates the file; tests build files of exactly this
// size, or one byte short of it.
constexpr std::uint64_t threshold = log_rotation_threshold;

// Builds a UTC time point from a date and a time of day; for example, at(2024y / May / 6, 8h,
// 15min, 2s, 999'999us) is 08:15:02.999999 on that day.
LogTime at(year_month_day date, hours h, minutes m, seconds s, microseconds us = {}) {
    return LogTime{sys_days{date} + h + m + s + us};
}

// The fraction just short of a whole second shows truncation: fixed_text reads :02, not :03.
const LogTime fixed_time = at(2024y / May / 6, 8h, 15min, 2s, 999'999us);
constexpr std::string_view fixed_text = "2024-05-06T08:15:02";

// Truncates and writes in binary, so the file holds exactly content; the temporary stream closes
// at the end of the statement.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Compares a file with what it should hold without printing megabytes when they differ.
::testing::AssertionResult file_is(const fs::path& path, const std::string& expected) {
    const std::string actual = testing::read_file(path);
    if (actual == expected) return ::testing::AssertionSuccess();
    // at stops at the first differing index or at the shorter length; for example, "abcX" against
    // "abcY" gives 3.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const auto around = [&](const std::string& text) {
        // Shows up to 20 bytes before the difference and 60 bytes in all; the min keeps substr
        // from throwing when at lies past the shorter text's end.
        const std::size_t from = at < 20 ? 0 : at - 20;
        return fmt::format("'{}'", text.substr(std::min(from, text.size()), 60));
    };
    return ::testing::AssertionFailure() << path.filename() << " holds " << actual.size() << " bytes, expected "
                                         << expected.size() << "; first difference at " << at << ": " << around(actual)
                                         << " instead of " << around(expected);
}

// The system's message for an errno value, which is how the logger words its reports.
std::string error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// A fresh folder per test and a real file standing in for standard error.
class ShellLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so templ names the new folder afterwards.
        std::string templ = (fs::temp_directory_path() / "shell-logger-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        log_path = dir / "shell.log";
        backup_path = dir / "shell.log.1";
        // An anonymous temporary file stands in for standard error, so each test can read back
        // what the logger reported.
        errors = std::tmpfile();
        ASSERT_NE(errors, nullptr);
    }
    void TearDown() override {
        std::fclose(errors);
        fs::remove_all(dir);
    }

    std::string errors_text() {
        // Flushes and rewinds so the read starts at offset 0 and sees everything written through
        // the FILE.
        std::fflush(errors);
        std::rewind(errors);
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, errors)) > 0) text.append(buf, n);
        return text;
    }

    std::string write_failure(int code) {
        // The exact report the logger writes when it cannot write to shell.log, carrying the
        // system's text for code.
        return "lumexa: 写不进日志 " + log_path.string() + "：" + error_text(code) + "\n";
    }

    // A logger on log_path as the set-up hook would build it.
    std::unique_ptr<ShellLogger> open_logger(LogClock clock = [] { return fixed_time; }) {
        // The pair holds the descriptor and the file's current size, from which the logger counts
        // toward rotation.
        auto opened = open_log_file(log_path);
        EXPECT_TRUE(opened.has_value());
        if (!opened) return nullptr;
        return std::make_unique<ShellLogger>(log_path, std::move(opened->first), opened->second, std::move(clock),
                                             errors);
    }

    std::unique_ptr<ShellLogger> closed_logger() {
        // No descriptor and size 0, so the first record has to open log_path itself.
        return std::make_unique<ShellLogger>(
            log_path, proc::Fd{}, 0, [] { return fixed_time; }, errors);
    }

    static std::string line(std::string_view message, std::string_view target = "lumexa::test",
                            std::string_view word = "INFO") {
        // The expected file line for a record at fixed_time; for example, line("m") is
        // "2024-05-06T08:15:02Z INFO lumexa::test m\n".
        return std::string(fixed_text) + "Z " + std::string(word) + " " + std::string(target) + " " +
               std::string(message) + "\n";
    }

    static void info(ShellLogger& logger, std::string_view message, std::string_view target = "lumexa::test") {
        logger.log({Level::Info, target, message});
    }

    // One test reassigns log_path to move the log into a subfolder.
    fs::path dir, log_path, backup_path;
    std::FILE* errors = nullptr;
};

TEST_F(ShellLoggerTest, FilterByLevelAndTarget) {
    struct Case {
        Level level;
        std::string target;
        bool accepted;
    };
    // By this table, Info passes for "lumexa" and its "lumexa::" targets, for targets starting
    // "child.", and for the updater target with or without a suffix. Near misses such as "lumex",
    // "Lumexa" or "child" are refused. Warn and Error pass for any target, even an empty one, and
    // Debug and Trace pass for none here.
    const Case cases[] = {
        {Level::Info, "lumexa::supervise", true},
        {Level::Info, "lumexa", true},
        {Level::Info, "child.serve", true},
        {Level::Info, "child.", true},
        {Level::Info, "child", false},
        {Level::Info, "childserve", false},
        {Level::Info, "lumex", false},
        {Level::Info, "Lumexa::supervise", false},
        {Level::Info, "tao::runtime", false},
        {Level::Info, "reqwest::connect", false},
        {Level::Info, "", false},
        {Level::Info, std::string(updater_log_target), true},
        {Level::Info, std::string(updater_log_target) + "::install", true},
        {Level::Info, std::string(updater_log_target.substr(0, updater_log_target.size() - 1)), false},
        {Level::Warn, "tao::runtime", true},
        {Level::Warn, "", true},
        {Level::Error, "reqwest::connect", true},
        {Level::Debug, "lumexa::supervise", false},
        {Level::Debug, "child.serve", false},
        {Level::Trace, "lumexa", false},
        {Level::Trace, "tao::runtime", false},
    };
    // The updater's target must not be one the "lumexa" prefix already covers.
    EXPECT_FALSE(updater_log_target.starts_with("lumexa"));

    auto logger = open_logger();
    std::uint64_t size = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} '{}'", log::level_word(c.level), c.target));
        // Judges each case on its own: the file grows only if log() wrote, and size keeps the
        // previous length for the next comparison.
        EXPECT_EQ(logger->enabled(c.level, c.target), c.accepted);
        // log() filters on its own too, whoever calls it.
        logger->log({c.level, c.target, "m"});
        const auto now = fs::file_size(log_path);
        EXPECT_EQ(now > size, c.accepted);
        size = now;
    }
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, LineFormat) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        std::string expected;
    };
    // Messages are written verbatim, so spaces, braces and percent signs come out unchanged.
    const Case cases[] = {
        {Level::Info, "lumexa::supervise", "child.started pid=7",
         "2024-05-06T08:15:02Z INFO lumexa::supervise child.started pid=7\n"},
        {Level::Warn, "tao::runtime", "w", "2024-05-06T08:15:02Z WARN tao::runtime w\n"},
        {Level::Error, "lumexa", "e", "2024-05-06T08:15:02Z ERROR lumexa e\n"},
        {Level::Info, "child.serve", "", "2024-05-06T08:15:02Z INFO child.serve \n"},
        {Level::Warn, "lumexa::x", "  spaced  {} 100%  ", "2024-05-06T08:15:02Z WARN lumexa::x   spaced  {} 100%  \n"},
        // A line break in the message is kept, so the next file line does not start with a time.
        {Level::Warn, "lumexa::x", "first\nsecond", "2024-05-06T08:15:02Z WARN lumexa::x first\nsecond\n"},
    };
    auto logger = open_logger();
    // expected grows with each case, so every check covers all lines so far in the order they were
    // logged.
    std::string expected;
    for (const auto& c : cases) {
        logger->log({c.level, c.target, c.message});
        expected += c.expected;
        EXPECT_TRUE(file_is(log_path, expected));
    }
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, TimeIsUtcCutToSecondsNeverRounded) {
    struct Case {
        LogTime time;
        std::string_view prefix;
    };
    const Case cases[] = {
        {at(2024y / May / 6, 8h, 15min, 2s, 999'000us), "2024-05-06T08:15:02Z "},
        {at(2024y / May / 6, 8h, 15min, 2s, 999'999us), "2024-05-06T08:15:02Z "},
        {at(1999y / December / 31, 23h, 59min, 59s, 999'999us), "1999-12-31T23:59:59Z "},
        {at(2024y / February / 29, 0h, 0min, 0s), "2024-02-29T00:00:00Z "},
        {at(0y / January / 1, 0h, 0min, 0s), "0000-01-01T00:00:00Z "},
        {at(9999y / December / 31, 23h, 59min, 59s, 999'999us), "9999-12-31T23:59:59Z "},
        // Outside 0..9999 there is no RFC 3339 text: the line starts with the "Z".
        {at(10000y / January / 1, 0h, 0min, 0s), "Z "},
        {at(-1y / December / 31, 23h, 59min, 59s), "Z "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix));
        // Removes the file so each fresh logger writes exactly one line for its case.
        fs::remove(log_path);
        auto logger = open_logger([&] { return c.time; });
        info(*logger, "m");
        EXPECT_TRUE(file_is(log_path, std::string(c.prefix) + "INFO lumexa::test m\n"));
    }
}

TEST_F(ShellLoggerTest, SystemClockIsUtc) {
    const auto before = floor<seconds>(system_clock::now());
    // An empty LogClock makes the logger read the system clock; proc::Fd{} makes it open log_path
    // on the first record.
    auto logger = std::make_unique<ShellLogger>(log_path, proc::Fd{}, 0, LogClock{}, errors);
    info(*logger, "m");
    const auto after = floor<seconds>(system_clock::now());
    // The first 19 characters are the date and time before the "Z".
    const std::string text = testing::read_file(log_path).substr(0, 19);
    // Either second is accepted, since the clock may tick over between the two readings.
    EXPECT_TRUE(text == log_time_text(LogTime{before}) || text == log_time_text(LogTime{after})) << text;
}

TEST_F(ShellLoggerTest, LineThatReachesTheThresholdStaysInTheOldFile) {
    // At threshold - 1 bytes the file is still below the threshold, so "first" goes into it even
    // though it carries the file past; only "second" triggers rotation.
    const std::string filler(threshold - 1, 'f');
    write_file(log_path, filler);
    auto logger = open_logger();

    info(*logger, "first");
    EXPECT_TRUE(file_is(log_path, filler + line("first")));
    EXPECT_FALSE(fs::exists(backup_path));

    info(*logger, "second");
    // The backup receives the whole old file, and shell.log restarts with the new line.
    EXPECT_TRUE(file_is(backup_path, filler + line("first")));
    EXPECT_TRUE(file_is(log_path, line("second")));

    info(*logger, "third");
    EXPECT_TRUE(file_is(log_path, line("second") + line("third")));
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, FileAtOrOverThresholdRotatesAtFirstRecordReplacingTheBackup) {
    struct Case {
        std::uint64_t size;
        bool old_backup;
    };
    // Covers a file exactly at the threshold and one past it, plus a stale backup that the
    // rotation must overwrite.
    const Case cases[] = {{threshold, false}, {threshold, true}, {threshold + 12'345, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("size={} old_backup={}", c.size, c.old_backup));
        // Empties the folder between cases so the name check sees only what this case made.
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
        const std::string old(c.size, 'o');
        write_file(log_path, old);
        if (c.old_backup) write_file(backup_path, "old backup\n");
        auto logger = open_logger();

        info(*logger, "new");
        EXPECT_TRUE(file_is(backup_path, old));
        EXPECT_TRUE(file_is(log_path, line("new")));
        std::set<fs::path> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
        // Exactly two names: the rotation leaves the log and one backup, no more.
        EXPECT_EQ(names, (std::set<fs::path>{"shell.log", "shell.log.1"}));
    }
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, FailedRenameLosesEverySecondRecord) {
    const std::string old(threshold, 'o');
    write_file(log_path, old);
    // A non-empty folder at the backup name makes the rename of shell.log onto it fail with
    // EISDIR.
    fs::create_directory(backup_path);
    write_file(backup_path / "keep", "x");
    auto logger = open_logger();

    info(*logger, "one");  // rotation fails: lost, file closed
    EXPECT_EQ(errors_text(), write_failure(EISDIR));
    // The failed record leaves the old content untouched.
    EXPECT_TRUE(file_is(log_path, old));

    info(*logger, "two");  // reopens shell.log for appending, no rotation attempt
    EXPECT_TRUE(file_is(log_path, old + line("two")));
    EXPECT_EQ(errors_text(), write_failure(EISDIR));

    info(*logger, "three");  // the reopened file is over the threshold: rotation fails again
    EXPECT_TRUE(file_is(log_path, old + line("two")));
    EXPECT_EQ(errors_text(), write_failure(EISDIR) + write_failure(EISDIR));

    // Once the obstacle is gone the sink carries on by itself.
    fs::remove_all(backup_path);
    // Like "two", "four" goes into the reopened file without a rotation attempt. "five" then finds
    // the file over the threshold and rotates, successfully this time.
    info(*logger, "four");
    info(*logger, "five");
    EXPECT_TRUE(file_is(backup_path, old + line("two") + line("four")));
    EXPECT_TRUE(file_is(log_path, line("five")));
    // No new reports, because every record after the obstacle went through.
    EXPECT_EQ(errors_text(), write_failure(EISDIR) + write_failure(EISDIR));
}

TEST_F(ShellLoggerTest, FileThatCannotBeOpenedDropsTheRecordUntilItCan) {
    struct Case {
        std::string_view name;
        int error;
        // block makes the log path unopenable with the given error, and unblock restores it.
        std::function<void(const fs::path&dir, const fs::path&log)> block, unblock;
    };
    const Case cases[] = {
        {"shell.log is a folder", EISDIR, [](const fs::path&, const fs::path& log) { fs::create_directory(log); },
         [](const fs::path&, const fs::path& log) { fs::remove(log); }},
        {"log folder removed", ENOENT, [](const fs::path& d, const fs::path&) { fs::remove(d); },
         [](const fs::path& d, const fs::path&) { fs::create_directory(d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const fs::path sub = dir / "logs";
        // Each case logs inside its own subfolder, so removing the folder in the ENOENT case
        // leaves the fixture's folder intact.
        fs::create_directory(sub);
        log_path = sub / "shell.log";
        std::rewind(errors);
        ASSERT_EQ(::ftruncate(::fileno(errors), 0), 0);

        c.block(sub, log_path);
        // With no descriptor, the logger tries to open the path at every record until one
        // succeeds.
        auto logger = closed_logger();
        info(*logger, "lost");
        EXPECT_EQ(errors_text(), write_failure(c.error));

        c.unblock(sub, log_path);
        info(*logger, "kept");
        EXPECT_TRUE(file_is(log_path, line("kept")));
        // Still only the one report, because "kept" was written without error.
        EXPECT_EQ(errors_text(), write_failure(c.error));
        fs::remove_all(sub);
    }
}

TEST_F(ShellLoggerTest, FailedWriteKeepsTheDescriptorAndNamesShellLog) {
    // Every write to /dev/full fails with ENOSPC, standing in for a full disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ShellLogger logger(
        log_path, proc::Fd(full), 0, [] { return fixed_time; }, errors);
    info(logger, "one");
    logger.log({Level::Error, "x", "two"});
    // Each failed record is reported on its own, with shell.log's path even though the descriptor
    // points elsewhere.
    EXPECT_EQ(errors_text(), write_failure(ENOSPC) + write_failure(ENOSPC));
    // Not reopened on the path after a failed write.
    EXPECT_FALSE(fs::exists(log_path));
}

// Under a file-size limit (prlimit --fsize) a write past it raises SIGXFSZ, which would end the
// shell; with the signals the shell ignores for itself the write fails (EFBIG) and the process
// goes on. In a child process, so that the limit stays there.
TEST_F(ShellLoggerTest, AWritePastTheFileSizeLimitFailsWithoutEndingTheProcess) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The call under test: without it, SIGXFSZ would end the child and the parent would see a
        // signal death.
        proc::ignore_write_failure_signals();
        rlimit small{};
        ::getrlimit(RLIMIT_FSIZE, &small);
        // The limit is exactly the first line's length, so "first" fits and the next write goes
        // past it.
        small.rlim_cur = line("first").size();
        // Exit code 3 marks a failed setrlimit, which the parent's status check then catches.
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
        auto logger = open_logger();
        info(*logger, "first");
        info(*logger, "second, past the limit");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal death here would mean SIGXFSZ was not ignored.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused write left nothing behind after the first line.
    EXPECT_TRUE(file_is(log_path, line("first")));
}

// A real short write: a file size limit stands in for a disk that fills up part way through a
// line. In a child process, so that the limit stays there.
TEST_F(ShellLoggerTest, TheLineAfterACutOneStartsOnALineOfItsOwn) {
    // Computed before the fork, so parent and child agree on the size.
    const std::size_t first = line("first").size();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ turns writes past the limit into short writes or EFBIG failures.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        rlimit small = limit;
        // The limit falls 10 bytes into the second line, so only those 10 bytes of it land.
        small.rlim_cur = first + 10;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
        auto logger = open_logger();
        info(*logger, "first");
        info(*logger, "second, cut off by the full disk");
        info(*logger, "third, lost while the disk is full");
        // Space again.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
        // The limit has been lifted, so this line is written in full.
        info(*logger, "fourth");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string second = line("second, cut off by the full disk");
    // The expected file is first, then the 10 bytes that fit, then a newline the logger adds
    // before its next line, then fourth; the third record is absent.
    EXPECT_TRUE(file_is(log_path, line("first") + second.substr(0, 10) + "\n" + line("fourth")));
}

// Counts SIGUSR1 deliveries; it is atomic because the signal handler and the test's threads both
// touch it.
std::atomic<int> signals_handled{0};

// The scheduler state letter of one of this process's threads ('S': asleep in the kernel).
char thread_state(pid_t tid) {
    const std::string stat = testing::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The state field follows the ") " that closes the command name; rfind copes with a name that
    // itself contains ')'.
    const auto close = stat.rfind(')');
    // For example, "123 (x) S ..." has close at 6 and the state at index 8, 'S'; a text too short
    // for that gives '?'.
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A writer blocked on a full pipe is hit by signals: first while nothing of its write has
// gone through (EINTR), then while it is part way (a short write). The line must still
// arrive whole, right after what was in the pipe before.
TEST_F(ShellLoggerTest, InterruptedAndPartialWritesCompleteTheLine) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = [](int) { ++signals_handled; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the write must see the interruption
    // previous keeps the old handler, which is restored once the writer is done.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signals_handled = 0;

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Fill the pipe so that the logger's first write blocks before it moves a byte.
    std::string before;
    // Non-blocking while filling, so the loop stops when the pipe is full instead of hanging; then
    // the descriptor goes back to blocking for the logger.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    for (ssize_t n; (n = ::write(fds[1], "b", 1)) == 1;) before += 'b';
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);

    // 2 << 20 is 2 MiB, far more than a pipe holds, so the line can only get through in pieces as
    // the reader drains it.
    const std::string message(2 << 20, 'p');
    const std::string expected = before + line(message);
    // Starting size 0 keeps rotation out of the way of the pipe.
    ShellLogger logger(
        log_path, proc::Fd(fds[1]), 0, [] { return fixed_time; }, errors);

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        writer_tid = ::gettid();
        info(logger, message);
        done = true;
    });
    // 'S' means the writer sleeps in its blocked write, so the first signal arrives before any
    // byte of the line has moved, giving EINTR.
    ASSERT_TRUE(testing::eventually([&] { return writer_tid != 0 && thread_state(writer_tid) == 'S'; }));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    // The first interruption has been handled.
    EXPECT_TRUE(testing::eventually([&] { return signals_handled == 1; }));
    // Back to sleep in a new write, not returned with the line lost.
    EXPECT_TRUE(testing::eventually([&] { return done || thread_state(writer_tid) == 'S'; }));
    // The interrupted write was retried, not abandoned.
    EXPECT_FALSE(done);

    std::string received;
    const auto deadline = steady_clock::now() + testing::hang_guard;
    std::vector<char> buf(16 * 1024);
    while (received.size() < expected.size() && steady_clock::now() < deadline) {
        // Signals the writer again on every round, so later interruptions land after part of a
        // write, giving short writes.
        if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
        // done is read before polling: if the writer had already finished and nothing more
        // arrives, the line came up short and the loop stops.
        const bool finished = done;
        pollfd p{fds[0], POLLIN, 0};
        // A 100 ms timeout lets the loop re-signal and check the deadline even while nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) {
            if (finished) break;  // the writer gave up short of the whole line
            continue;
        }
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n > 0) received.append(buf.data(), static_cast<std::size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(fds[0]);

    // More than two handled signals show that interruptions came during the transfer, not just
    // before it.
    EXPECT_GT(signals_handled, 2);
    EXPECT_EQ(received.size(), expected.size());
    // Plain == instead of EXPECT_EQ, so a mismatch does not print megabytes.
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(errors_text(), "");
}

// Many threads reach the rotation at the same moment; exactly one of them may rotate.
TEST_F(ShellLoggerTest, RotationIsNeverRaced) {
    constexpr int threads = 8, rounds = 40;
    // threshold - 2 bytes plus a newline is threshold - 1 bytes, so "reaches" stays in this file
    // and takes it past the threshold; the next record from any thread must rotate.
    const std::string filler = std::string(threshold - 2, 'f') + "\n";
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove(backup_path);
        write_file(log_path, filler);
        auto logger = open_logger();
        info(*logger, "reaches");

        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // A start barrier: every thread spins until all eight have arrived, so they log at
                // nearly the same moment.
                ++ready;
                while (ready < threads) std::this_thread::yield();
                info(*logger, fmt::format("t{}", t));
            });
        for (auto& w : workers) w.join();

        // The backup is exactly the filler plus "reaches"; a second rotation would have moved some
        // thread's line into it.
        ASSERT_EQ(fs::file_size(backup_path), filler.size() + line("reaches").size());
        std::multiset<std::string> lines;
        std::istringstream in(testing::read_file(log_path));
        for (std::string l; std::getline(in, l);) lines.insert(l + "\n");
        std::multiset<std::string> wanted;
        for (int t = 0; t < threads; ++t) wanted.insert(line(fmt::format("t{}", t)));
        // Each thread's line appears exactly once in the new file, in any order.
        ASSERT_EQ(lines, wanted);
    }
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, ConcurrentWritersNeverInterleaveAndRotateOnce) {
    // Start one byte short so that the rotation happens while the threads race.
    const std::string filler = std::string(threshold - 2, 'f') + "\n";
    write_file(log_path, filler);
    // An empty LogClock means real times, which is why the line check skips the time text itself.
    auto logger = open_logger(LogClock{});
    // Varying lengths up to a few KiB, so a split write would show.
    const auto padding = [](int t, int i) {
        // Lengths run from 100 to 3099, and 'a' + t marks the thread; for example, t = 1 and i = 2
        // give (74 + 11) % 3000 = 85, so 185 'b's.
        return std::string(static_cast<std::size_t>(100 + (i * 37 + t * 11) % 3000), static_cast<char>('a' + t));
    };

    constexpr int threads = 8, per_thread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string message = fmt::format("t{}-{} {}", t, i, padding(t, i));
                logger->log({Level::Info, "child.serve", message});
            }
        });
    for (auto& w : workers) w.join();
    logger->flush();

    std::string backup = testing::read_file(backup_path);
    // The backup must begin with the filler, leaving after it only the lines logged before
    // rotation.
    ASSERT_TRUE(backup.starts_with(filler));
    backup.erase(0, filler.size());

    std::map<std::string, int> seen;
    // Every line whole: the fixed head, then an id and the padding that id was given.
    const auto check_lines = [&](const std::string& text, std::size_t& lines) {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            ++lines;
            SCOPED_TRACE(l.substr(0, 80));
            // 40 bytes covers the time, the "Z " and the head, so the substrings below stay in
            // range.
            ASSERT_GT(l.size(), 40u);
            // The 19-character time text is followed by "Z ".
            EXPECT_EQ(l.substr(19, 2), "Z ");
            const std::string_view rest = std::string_view(l).substr(21);
            ASSERT_TRUE(rest.starts_with("INFO child.serve t"));
            const std::string_view body = rest.substr(std::string_view("INFO child.serve ").size());
            const auto space = body.find(' ');
            ASSERT_NE(space, std::string_view::npos);
            const std::string id(body.substr(0, space));
            int t = 0, i = 0;
            ASSERT_EQ(std::sscanf(id.c_str(), "t%d-%d", &t, &i), 2);
            // The padding must match what padding computes for that id, so a line spliced from two
            // writes fails here.
            EXPECT_EQ(body.substr(space + 1), padding(t, i));
            ++seen[id];
        }
    };
    std::size_t backup_lines = 0, log_lines = 0;
    check_lines(backup, backup_lines);
    check_lines(testing::read_file(log_path), log_lines);
    EXPECT_EQ(backup_lines, 1u);  // the line that reached the threshold
    // All 2,400 ids are present, and the loop below shows each once.
    EXPECT_EQ(seen.size(), std::size_t{threads * per_thread});
    for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(errors_text(), "");
}

// Two shells on one home (without a session bus each runs alone) write to the same file. Each
// rotation takes the file both wrote to, never the other's fresh one over the backup: what is
// kept of each writer is all of its lines from some point on, up to its last, in no more than
// the file and one backup.
TEST_F(ShellLoggerTest, TwoShellsOnOneFileLoseNoLineAtRotation) {
    // Enough lines that the shared file rotates, which the backup size check below confirms.
    constexpr int writers = 2, per_writer = 24'000;
    const std::string padding(200, 'p');
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens the file itself, as a separate shell would, getting its own
            // descriptor and starting size.
            auto logger = open_logger();
            // {:05} zero-pads the index, so every line has the same length, line_size.
            for (int i = 0; i < per_writer; ++i) info(*logger, fmt::format("w{} {:05} {}", w, i, padding));
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::size_t line_size = line(fmt::format("w0 00000 {}", padding)).size();
    // shell.log may pass the threshold by one line; the backup may pass it by up to one line from
    // each writer.
    EXPECT_LE(fs::file_size(log_path), threshold + line_size);
    EXPECT_LE(fs::file_size(backup_path), threshold + writers * line_size);
    EXPECT_GE(fs::file_size(backup_path), threshold);

    std::vector<std::set<int>> kept(writers);
    for (const auto& file : {backup_path, log_path}) {
        std::istringstream in(testing::read_file(file));
        for (std::string l; std::getline(in, l);) {
            int w = -1, i = -1;
            const auto at = l.find("lumexa::test w");
            ASSERT_NE(at, std::string::npos) << l.substr(0, 80);
            ASSERT_EQ(std::sscanf(l.c_str() + at, "lumexa::test w%d %d", &w, &i), 2);
            ASSERT_TRUE(w >= 0 && w < writers);
            // A duplicate index would mean one line survived in both files or twice in one.
            EXPECT_TRUE(kept[w].insert(i).second) << "twice: " << w << " " << i;
        }
    }
    for (int w = 0; w < writers; ++w) {
        SCOPED_TRACE(w);
        ASSERT_FALSE(kept[w].empty());
        EXPECT_EQ(*kept[w].rbegin(), per_writer - 1);
        // Kept indices must form one unbroken run up to the last; for example, a first kept index
        // of 20,000 requires 4,000 lines.
        EXPECT_EQ(kept[w].size(), static_cast<std::size_t>(per_writer - *kept[w].begin())) << "lines lost in between";
    }
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, OpenLogFile) {
    // Appends to what is there and reports its size.
    write_file(log_path, "abc\n");
    auto opened = open_log_file(log_path);
    ASSERT_TRUE(opened.has_value());
    auto& [fd, size] = *opened;
    EXPECT_EQ(size, 4u);
    // The descriptor is close-on-exec, so child processes do not inherit the log.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Seeking to 0 before writing shows the descriptor appends: the bytes still land after
    // "abc\n".
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(::write(fd.get(), "de\n", 3), 3);
    fd.reset();
    EXPECT_TRUE(file_is(log_path, "abc\nde\n"));

    // Creates a missing file with 0666 less the umask.
    const mode_t mask = ::umask(022);
    const fs::path fresh = dir / "fresh.log";
    opened = open_log_file(fresh);
    ::umask(mask);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->second, 0u);
    opened->first.reset();
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    const auto missing = open_log_file(dir / "no" / "shell.log");
    // Missing parent folders are not created; the failure comes back as ENOENT in a
    // std::error_code.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(LogBackupPath, ReplacesTheLogExtension) {
    // The backup path adds ".1" to the log name, so /a/b/shell.log gives /a/b/shell.log.1.
    EXPECT_EQ(log_backup_path("/a/b/shell.log"), fs::path("/a/b/shell.log.1"));
}

std::size_t open_descriptors() {
    // Counts entries in /proc/self/fd; the iterator's own descriptor is open during each count, so
    // two counts stay comparable.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(ShellLoggerTest, InstallFailuresLeaveNothingInstalled) {
    struct Case {
        std::string_view name;
        std::function<fs::path(const fs::path& dir)> prepare;  // gives the log folder
        bool reaches_install;
        std::string reason;
    };
    const Case cases[] = {
        {"folder under a regular file",
         [](const fs::path& d) {
             write_file(d / "plain", "x");
             return d / "plain" / "logs" / "lumexa";
         },
         false, error_text(ENOTDIR)},
        {"shell.log is a folder",
         [](const fs::path& d) {
             fs::create_directories(d / "logs" / "shell.log");
             return d / "logs";
         },
         false, error_text(EISDIR)},
        {"a sink is already installed", [](const fs::path& d) { return d / "new" / "logs"; }, true,
         "a log sink is already installed"},
    };
    // Recorded so each case can show that a failed install leaves the level where it was.
    const int level_before = log::max_level();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::rewind(errors);
        ASSERT_EQ(::ftruncate(::fileno(errors), 0), 0);
        const fs::path folder = c.prepare(dir);
        const std::size_t fds_before = open_descriptors();

        int installs = 0;
        // The callback refuses the sink, as an install would when a sink is already in place; only
        // the third case gets this far.
        const auto result = install_shell_logger(folder, errors, [&](std::unique_ptr<log::Sink>) {
            ++installs;
            return false;
        });

        // Even on failure, the log file's path is returned.
        EXPECT_EQ(result, folder / "shell.log");
        EXPECT_EQ(installs, c.reaches_install ? 1 : 0);
        // The report names the folder and the system's reason.
        EXPECT_EQ(errors_text(), "lumexa: 日志开不了 " + folder.string() + "：" + c.reason + "\n");
        EXPECT_EQ(log::max_level(), level_before);
        EXPECT_EQ(open_descriptors(), fds_before);  // the refused sink closed its file
    }
}

TEST_F(ShellLoggerTest, InstallCreatesTheFolderAndRaisesTheLevelAfterInstalling) {
    const int level_before = log::max_level();
    const fs::path folder = dir / "state" / "com.quillmoor.lumexa";
    std::unique_ptr<log::Sink> installed;
    int level_at_install = -1;
    const auto result = install_shell_logger(folder, errors, [&](std::unique_ptr<log::Sink> sink) {
        // Read inside the callback, the level must still be the old one: the level is raised only
        // after the install.
        level_at_install = log::max_level();
        installed = std::move(sink);
        return true;
    });
    const int level_after = log::max_level();
    // Restores the level before the checks, so a failing assertion does not leave Info set for
    // later tests.
    log::set_max_level(level_before);

    EXPECT_EQ(result, folder / "shell.log");
    EXPECT_EQ(level_at_install, level_before);
    // After a successful install, the level is raised to Info.
    EXPECT_EQ(level_after, static_cast<int>(Level::Info));
    ASSERT_NE(installed, nullptr);
    EXPECT_TRUE(fs::is_regular_file(folder / "shell.log"));
    installed->log({Level::Warn, "lumexa::test", "hello"});
    installed->flush();
    const std::string content = testing::read_file(folder / "shell.log");
    EXPECT_TRUE(content.ends_with("Z WARN lumexa::test hello\n")) << content;
    EXPECT_EQ(errors_text(), "");
}

TEST_F(ShellLoggerTest, InstalledSinkCountsTheExistingFile) {
    const int level_before = log::max_level();
    // An existing file exactly at the threshold.
    write_file(log_path, std::string(threshold, 'o'));
    std::unique_ptr<log::Sink> installed;
    install_shell_logger(dir, errors, [&](std::unique_ptr<log::Sink> sink) {
        installed = std::move(sink);
        return true;
    });
    log::set_max_level(level_before);
    ASSERT_NE(installed, nullptr);
    installed->log({Level::Warn, "lumexa::test", "new"});
    // The first record rotated, so the installed sink started counting from the file's real size
    // rather than 0.
    EXPECT_EQ(fs::file_size(backup_path), threshold);
    EXPECT_TRUE(testing::read_file(log_path).ends_with("Z WARN lumexa::test new\n"));
}

}  // namespace
}  // namespace lumexa
