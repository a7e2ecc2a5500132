#include "record/log.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
namespace lumexa {
namespace {

void put_digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Written with one call so that messages from several threads stay whole on the stream.
void report(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void report_write_failure(std::FILE* stream, const std::filesystem::path& path, const std::error_code& error) {
    report(stream, fmt::format("lumexa: 写不进日志 {}：{}\n", path.string(), error.message()));
}

LogTime system_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Appends the time text straight into the line, sparing the line a second allocation.
void append_time_text(std::string& out, LogTime time) {
    using namespace std::chrono;
    const auto seconds_part = floor<seconds>(time);
    const auto day = floor<days>(seconds_part);
    // Checked before converting: year_month_day cannot hold every day a LogTime can.
    if (day < sys_days{year{0} / January / 1} || day >= sys_days{year{10000} / January / 1}) return;
    const year_month_day date{day};
    const hh_mm_ss clock{seconds_part - day};

    const std::size_t start = out.size();
    out.resize(start + 19);
    char* p = out.data() + start;
    put_digits(p, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    p[4] = '-';
    put_digits(p + 5, static_cast<unsigned>(date.month()), 2);
    p[7] = '-';
    put_digits(p + 8, static_cast<unsigned>(date.day()), 2);
    p[10] = 'T';
    put_digits(p + 11, static_cast<unsigned>(clock.hours().count()), 2);
    p[13] = ':';
    put_digits(p + 14, static_cast<unsigned>(clock.minutes().count()), 2);
    p[16] = ':';
    put_digits(p + 17, static_cast<unsigned>(clock.seconds().count()), 2);
}

}  // namespace

std::expected<std::pair<proc::Fd, std::uint64_t>, std::error_code> open_log_file(const std::filesystem::path& path) {
    proc::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(last_os_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error());
    return std::pair{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::filesystem::path log_backup_path(const std::filesystem::path& path) {
    return std::filesystem::path(path).replace_extension("log.1");
}

std::string log_time_text(LogTime time) {
    std::string text;
    append_time_text(text, time);
    return text;
}

std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message) {
    const std::string_view word = log::level_word(level);
    std::string line;
    line.reserve(19 + 2 + word.size() + 1 + target.size() + 1 + message.size() + 1);
    append_time_text(line, time);
    line.append("Z ").append(word).append(" ");
    line.append(target).append(" ").append(message).append("\n");
    return line;
}

ShellLogger::ShellLogger(std::filesystem::path path, proc::Fd descriptor, std::uint64_t written, LogClock clock,
                         std::FILE* errors)
    : path_(std::move(path)),
      backup_(log_backup_path(path_)),
      clock_(clock ? std::move(clock) : LogClock(system_now)),
      errors_(errors),
      descriptor_(std::move(descriptor)),
      written_(written) {}

ShellLogger::~ShellLogger() = default;

bool ShellLogger::enabled(log::Level level, std::string_view target) const {
    switch (level) {
        case log::Level::Error:
        case log::Level::Warn: return true;
        case log::Level::Info:
            return target.starts_with("lumexa") || target.starts_with("child.") ||
                   target.starts_with(updater_log_target);
        case log::Level::Debug:
        case log::Level::Trace: return false;
    }
    return false;
}

void ShellLogger::log(const log::Record& record) {
    if (!enabled(record.level, record.target)) return;
    const std::string line = format_log_line(clock_(), record.level, record.target, record.message);

    std::error_code failure;
    {
        std::lock_guard lock(mutex_);
        failure = write_line_locked(line);
    }
    if (failure) report_write_failure(errors_, path_, failure);
}

std::error_code ShellLogger::write_line_locked(std::string_view line) {
    // Another shell on the same home (one without a session bus runs alone) appends to the same
    // file, so the size that counts is the file's own.
    struct stat info {};
    if (descriptor_ && ::fstat(descriptor_.get(), &info) == 0 && S_ISREG(info.st_mode))
        written_ = static_cast<std::uint64_t>(info.st_size);
    // Decided on what is already written, so the line that crosses the threshold still
    // lands in the old file.
    if (descriptor_ && written_ >= log_rotation_threshold) {
        if (auto failure = rotate_locked()) return failure;
    }
    if (!descriptor_) {
        auto opened = open_log_file(path_);
        if (!opened) return opened.error();
        descriptor_ = std::move(opened->first);
        written_ = opened->second;
    }

    // A line cut short (a full disk) is not finished later; the next one starts on a line of
    // its own, so no two records are ever glued together.
    if (broken_line_) {
        if (auto failure = write_all_locked("\n")) return failure;
        broken_line_ = false;
    }
    return write_all_locked(line);
}

// Renames the file into the backup, unless another shell has done so since this one opened it:
// renaming that shell's fresh file would put it over the backup that holds the lines of both.
// The shells take turns through the file's lock, held until the rename is done; this one then
// goes on in whatever file the name now holds. Lines written meanwhile to the renamed file stay
// in the backup.
std::error_code ShellLogger::rotate_locked() {
    (void)::flock(descriptor_.get(), LOCK_EX);
    struct stat open_file {
    }, named{};
    const bool still_named = ::fstat(descriptor_.get(), &open_file) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                             open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
    std::error_code failure;
    if (still_named && ::rename(path_.c_str(), backup_.c_str()) != 0) failure = last_os_error();
    descriptor_.reset();  // and with it the lock
    written_ = 0;
    if (!failure) broken_line_ = false;
    return failure;
}

std::error_code ShellLogger::write_all_locked(std::string_view line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(descriptor_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code failure = n < 0 ? last_os_error() : std::make_error_code(std::errc::io_error);
            const std::size_t put = line.size() - rest.size();
            written_ += put;
            if (put > 0) broken_line_ = true;
            return failure;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written_ += line.size();
    return {};
}

void ShellLogger::flush() { std::lock_guard lock(mutex_); }

std::filesystem::path install_shell_logger(const std::filesystem::path& log_dir, std::FILE* errors,
                                           const SinkInstaller& install) {
    const auto log_path = log_dir / "shell.log";
    const auto fail = [&](const std::string& reason) {
        report(errors, fmt::format("lumexa: 日志开不了 {}：{}\n", log_dir.string(), reason));
        return log_path;
    };

    // create_directories creates with 0777, the umask applies.
    std::error_code error;
    std::filesystem::create_directories(log_dir, error);
    if (error) return fail(error.message());
    auto opened = open_log_file(log_path);
    if (!opened) return fail(opened.error().message());

    auto sink = std::make_unique<ShellLogger>(log_path, std::move(opened->first), opened->second, LogClock{}, errors);
    if (!install(std::move(sink))) return fail("a log sink is already installed");
    log::set_max_level(log::Level::Info);
    return log_path;
}

void shell_logger_flush() { log::flush(); }

}  // namespace lumexa
