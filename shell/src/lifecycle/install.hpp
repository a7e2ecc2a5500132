// The platform's install script: fetched from the version's folder, checked against the
// signed manifest's hash before anything is written, run with /bin/sh as a supervised
// child, and reduced to one of three outcomes.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "children/env.hpp"
#include "children/supervise.hpp"
#include "lifecycle/manifest.hpp"

namespace lumexa {

struct InstallOutcome {
    enum class Kind { Done, Busy, Failed };
    Kind kind = Kind::Failed;
    std::string reason;  // Failed only

    static InstallOutcome done() { return {Kind::Done, {}}; }
    static InstallOutcome busy() { return {Kind::Busy, {}}; }
    static InstallOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
    bool operator==(const InstallOutcome&) const = default;
};

// "Done", "Busy" or Failed("...") with the reason quoted and escaped.
std::string debug_outcome(const InstallOutcome& outcome);

inline constexpr auto install_fetch_deadline = std::chrono::seconds(60);
// The script is a few KiB; a body past this is not it.
inline constexpr std::uint64_t install_script_size_cap = 8 * 1024 * 1024;
inline constexpr auto install_silence_limit = std::chrono::seconds(300);
inline constexpr std::size_t install_error_line_chars = 200;

// What the script's line handler learnt, read by the run once the script has exited. The
// two readers of the script write it at the same time, so each field has its own lock.
struct InstallLineState {
    // The last "✗" row: its name, one space, its detail.
    Guarded<std::optional<std::string>> failure_reason;
    // The last non-blank standard-error line that was no "✗" row, trimmed and cut.
    Guarded<std::optional<std::string>> last_error_line;

    std::optional<std::string> take_failure_reason();
    std::optional<std::string> take_last_error_line();
};

// Notes "✗" rows and standard-error lines in the state, then hands every line on unchanged.
LineHandler install_line_handler(std::shared_ptr<InstallLineState> state, LineHandler next);

// "/bin/sh" reading the script from `source`, the checked open file, with the script's path as
// its $0 and no other argument. Environment, working folder and kind are the caller's to fill in.
CommandSpec sh_command(const std::filesystem::path& script, std::string_view source);

// The reason of a script that failed without a "✗" row: its exit code (none when a signal
// or a kill ended it) and its last standard-error line.
std::string install_failure_text(std::optional<std::int32_t> code, const std::optional<std::string>& last_line);

// Downloads, checks, writes, runs and judges the script of the release. Never fails
// otherwise. The silence limit and the download deadline are shorter only in tests.
rt::Task<InstallOutcome> run_install_script(const HttpClient& client, Url dist_base, PlatformRelease release,
                                            std::filesystem::path work_dir, Supervisor supervisor, ChildEnv plain_env,
                                            std::optional<std::filesystem::path> exe_folder, LineHandler next,
                                            std::chrono::milliseconds silence_limit = install_silence_limit,
                                            std::chrono::milliseconds fetch_deadline = install_fetch_deadline);

}  // namespace lumexa
