// The environment of the platform's commands, and the PATH of the user's login shell:
// an application started from the desktop does not inherit the PATH a terminal has.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "record/state.hpp"

namespace lumexa {

// What a child's environment differs in from the shell's own: names taken out, then pairs
// set (a set pair wins over a removal of the same name).
struct ChildEnv {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> set;

    bool operator==(const ChildEnv&) const = default;
};

// The paths joined with ":"; absent when one of them contains ":".
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& paths);

// The environment with PATH made of extra_dirs, then the non-empty entries of login_path.
// lang_set: whether the shell itself has a LANG (else the children get "en_US.UTF-8").
ChildEnv child_env(const std::vector<std::filesystem::path>& extra_dirs, std::optional<std::string> login_path,
                   bool lang_set);

// A copy whose PATH has the folder as its first entry.
ChildEnv with_path_prepended(const ChildEnv& env, const std::filesystem::path& folder);

// For "--version" and (with the executable's folder prepended) the install script.
ChildEnv plain_env(const std::optional<std::string>& login_path, bool lang_set);
// For "setup" and "serve": the CLI's folder first on PATH.
ChildEnv cli_env(const std::filesystem::path& cli_path, const std::optional<std::string>& login_path, bool lang_set);

// The folder of the shell's own xdg-open, "opener" beside the executable, when it is there.
// First on a child's PATH, it hands what the platform asks to have opened to the desktop's
// opener outside the platform's process tree and without the run mark, so that the browser or
// editor it opens is the user's and outlives the shell.
std::optional<std::filesystem::path> opener_dir();

// A copy with the opener's folder first on PATH, when there is one.
ChildEnv with_opener(const ChildEnv& env);

// Whether the shell process has the variable at all (an empty value counts).
bool env_has(const char* name);

// The folder of a path the way the platform tool's paths are split: absent for the empty
// path and for a root; the empty path for a bare file name.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The folder of the running executable.
std::optional<std::filesystem::path> exe_dir();

inline constexpr std::string_view login_path_begin = "__ORVANE_PATH_BEGIN__";
inline constexpr std::string_view login_path_end = "__ORVANE_PATH_END__";
inline constexpr auto login_probe_limit = std::chrono::seconds(3);

// The PATH between the markers of the probe's output, if there is a usable one.
std::optional<std::string> parse_login_path_output(std::string_view output);

// Runs the user's login shell once and gives the PATH it printed.
rt::Task<std::optional<std::string>> capture_login_path();

// The login PATH of this run: probed by the first caller (and remembered in the state
// file when found), else the remembered one, else the shell's own PATH. Every caller gets
// a copy of the same value.
rt::Task<std::optional<std::string>> resolve_login_path(StateFile& state, LoginPathCell& cell);

}  // namespace lumexa
