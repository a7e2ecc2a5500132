// The shell's one log sink: every accepted record becomes one line of "shell.log", written
// straight to the file so that a line survives the process dying right after the call.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"

namespace lumexa {

// The self-updater logs under this target; the sink's Info filter lets it through, so the
// updater module must use exactly this text (or a target that begins with it).
inline constexpr std::string_view updater_log_target = "updater";

inline constexpr std::uint64_t log_rotation_threshold = 5'242'880;

// Microseconds rather than the system clock's nanoseconds: the range then covers years
// outside 0..9999, which the line format has to handle.
using LogTime = std::chrono::sys_time<std::chrono::microseconds>;
using LogClock = std::function<LogTime()>;

// Appending, created with 0666 (umask applies), close-on-exec so no child inherits it.
// Gives the descriptor and the file's current size.
std::expected<std::pair<proc::Fd, std::uint64_t>, std::error_code> open_log_file(const std::filesystem::path& path);

// "shell.log" -> "shell.log.1".
std::filesystem::path log_backup_path(const std::filesystem::path& path);

// The UTC time as "YYYY-MM-DDTHH:MM:SS", fractions cut; empty when the year is outside 0..9999.
std::string log_time_text(LogTime time);

// One complete line, "\n" included.
std::string format_log_line(LogTime time, log::Level level, std::string_view target, std::string_view message);

class ShellLogger final : public log::Sink {
public:
    // An empty descriptor means "closed"; written is the file's size at open. An empty clock
    // means the system clock. errors receives the sink's own failures.
    ShellLogger(std::filesystem::path path, proc::Fd descriptor, std::uint64_t written, LogClock clock = {},
                std::FILE* errors = stderr);
    ~ShellLogger() override;

    ShellLogger(const ShellLogger&) = delete;
    ShellLogger& operator=(const ShellLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override;
    void log(const log::Record& record) override;
    // Lines are never buffered: this only waits for a write under way.
    void flush() override;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::error_code write_line_locked(std::string_view line);
    std::error_code rotate_locked();
    std::error_code write_all_locked(std::string_view bytes);

    const std::filesystem::path path_;
    const std::filesystem::path backup_;
    const LogClock clock_;
    std::FILE* const errors_;

    // Innermost lock of the process: nothing else is taken while it is held.
    std::mutex mutex_;
    proc::Fd descriptor_;
    // The size of the open file as last seen: this shell's lines and those of another shell
    // that writes to the same file.
    std::uint64_t written_;
    // The last write stopped inside a line.
    bool broken_line_ = false;
};

// Installs the process-wide sink, as the set-up hook does once per process.
using SinkInstaller = std::function<bool(std::unique_ptr<log::Sink>)>;

// Creates log_dir with its parents, opens "shell.log" in it, installs a ShellLogger and
// raises the facade's maximum level to Info. On any failure one message goes to errors and
// nothing is installed, so the maximum level stays where it was. Gives log_dir/"shell.log"
// either way, since the shell still points the user at that file.
std::filesystem::path install_shell_logger(const std::filesystem::path& log_dir, std::FILE* errors = stderr,
                                           const SinkInstaller& install = log::set_sink);

void shell_logger_flush();

}  // namespace lumexa
