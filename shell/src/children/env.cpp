/*
 * Builds the environment the platform's child commands run with, and finds the PATH of the user's
 * login shell. child_env merges extra folders with the login PATH's entries, removes a fixed list
 * of variables and sets fixed output options; plain_env, cli_env and the with_ helpers only choose
 * or prepend folders. capture_login_path runs the user's shell and reads PATH between markers with
 * parse_login_path_output. find_login_path falls back to the remembered value, then the shell's
 * own PATH, and resolve_login_path lets its cell run that once.
 */
#include "children/env.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "record/state.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

constexpr std::array<std::string_view, 7> removed_names{
    "ORVANE_JOB_ID", "ORVANE_CHAT_ID", "ORVANE_PROJECT", "PYTHONHOME", "PYTHONPATH", "VIRTUAL_ENV", "CONDA_PREFIX",
};

rt::Task<std::optional<std::string>> find_login_path(StateFile& state) {
    // A probed PATH is stored in the remembered state before it is returned, so a later run whose
    // probe fails still finds it below.
    if (auto found = co_await capture_login_path()) {
        update_remembered(state, [&](Remembered& r) { r.login_path = *found; });
        co_return found;
    }
    Remembered remembered = read_remembered(state);
    if (remembered.login_path) {
        LOG_INFO(log_target::startup, "login_path.cached len={}", remembered.login_path->size());
        co_return remembered.login_path;
    }
    // The shell's own PATH is the last fallback; the result is absent only when even that is
    // unset.
    if (const char* own = std::getenv("PATH")) co_return std::string(own);
    co_return std::nullopt;
}

}  // namespace

std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& paths) {
    std::string joined;
    bool first = true;
    for (const auto& path : paths) {
        if (!first) joined.push_back(':');
        first = false;
        // A ':' inside one path would read back as two entries, so the whole list is refused:
        // {"/a","/b"} gives "/a:/b", {"/a:b"} gives nothing, and an empty list gives "".
        if (path.native().find(':') != std::string::npos) return std::nullopt;
        joined += path.native();
    }
    return joined;
}

ChildEnv child_env(const std::vector<std::filesystem::path>& extra_dirs, std::optional<std::string> login_path,
                   bool lang_set) {
    std::vector<std::filesystem::path> folders = extra_dirs;
    if (login_path) {
        for (auto piece : split_on(*login_path, ':'))
            if (!piece.empty()) folders.emplace_back(piece);
    }
    // When joining fails, extra_dirs alone is tried; if that fails too, PATH is still set, to the
    // empty string.
    std::string path_value = join_path_list(folders).or_else([&] { return join_path_list(extra_dirs); }).value_or("");

    ChildEnv env;
    env.remove.assign(removed_names.begin(), removed_names.end());
    env.set = {{"PYTHONUTF8", "1"},
               {"PYTHONUNBUFFERED", "1"},
               {"NO_COLOR", "1"},
               {"UV_NO_PROGRESS", "1"},
               {"PATH", std::move(path_value)}};
    // LANG is added only when the shell has none, so a user's own locale reaches children by
    // inheritance.
    if (!lang_set) env.set.emplace_back("LANG", "en_US.UTF-8");
    return env;
}

ChildEnv with_path_prepended(const ChildEnv& env, const std::filesystem::path& folder) {
    ChildEnv copy = env;
    for (auto& [name, value] : copy.set) {
        // Only the first PATH pair changes; an environment without one comes back without PATH.
        if (name != "PATH") continue;
        std::vector<std::filesystem::path> entries{folder};
        for (auto piece : split_on(value, ':')) entries.emplace_back(piece);
        // If the folder or an entry holds ':', PATH stays as it was.
        if (auto joined = join_path_list(entries)) value = std::move(*joined);
        break;
    }
    return copy;
}

ChildEnv plain_env(const std::optional<std::string>& login_path, bool lang_set) {
    return child_env({}, login_path, lang_set);
}

ChildEnv cli_env(const std::filesystem::path& cli_path, const std::optional<std::string>& login_path, bool lang_set) {
    std::vector<std::filesystem::path> extra;
    // "/opt/x/bin/tool" puts "/opt/x/bin" first; a bare file name yields the empty path, an empty
    // first entry.
    if (auto folder = parent_folder(cli_path)) extra.push_back(std::move(*folder));
    return child_env(extra, login_path, lang_set);
}

std::optional<std::filesystem::path> opener_dir() {
    auto exe = exe_dir();
    if (!exe) return std::nullopt;
    std::filesystem::path folder = *exe / "opener";
    // The folder is offered only when xdg-open in it is executable by this process.
    if (::access((folder / "xdg-open").c_str(), X_OK) != 0) return std::nullopt;
    return folder;
}

ChildEnv with_opener(const ChildEnv& env) {
    auto folder = opener_dir();
    return folder ? with_path_prepended(env, *folder) : env;
}

bool env_has(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::size_t end = s.size();
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // empty, or only the root
    std::size_t slash = s.rfind('/', end - 1);
    if (slash == std::string::npos) return std::filesystem::path();
    std::size_t parent_end = slash;
    while (parent_end > 0 && s[parent_end - 1] == '/') --parent_end;
    if (parent_end == 0) return std::filesystem::path("/");
    return std::filesystem::path(s.substr(0, parent_end));
}

std::optional<std::filesystem::path> exe_dir() {
    std::error_code ec;
    // On Linux, /proc/self/exe links to the running executable's file.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return parent_folder(exe);
}

std::optional<std::string> parse_login_path_output(std::string_view output) {
    const std::string text = utf8_lossy(output);
    const std::string_view view = text;
    std::size_t begin = view.find(login_path_begin);
    if (begin == std::string_view::npos) return std::nullopt;
    std::string_view after = view.substr(begin + login_path_begin.size());
    std::size_t end = after.find(login_path_end);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = utf8::trim_space(after.substr(0, end));
    // Whatever the startup files printed around the markers is ignored; an empty or multi-line
    // value between them is refused.
    if (value.empty() || value.find('\n') != std::string_view::npos) return std::nullopt;
    return std::string(value);
}

rt::Task<std::optional<std::string>> capture_login_path() {
    const char* shell_var = std::getenv("SHELL");
    // With SHELL unset, /bin/zsh is run.
    const std::string program = shell_var != nullptr ? shell_var : "/bin/zsh";
    // The leading newline keeps the begin marker apart from startup output without a final
    // newline; PATH goes in as a %s argument, so printf does not interpret its characters.
    const std::string command = fmt::format("printf '\\n{}%s{}\\n' \"$PATH\"", login_path_begin, login_path_end);

    proc::SpawnOptions options{
        .program = program,
        .args = {"-ilc", command},
        .env = std::nullopt,
        .cwd = std::nullopt,
        .in = proc::Stdio::null,
        .out = proc::Stdio::pipe,
        .err = proc::Stdio::null,
        // An interactive login shell takes the terminal it was started from, if any: a
        // group that is not the terminal's foreground one is stopped there.
        .new_session = true,
    };
    auto child = proc::ProcessGroup::spawn(options);
    if (!child) {
        LOG_WARN(log_target::env, "login_path.spawn_failed shell={} error={}", program, child.error().message());
        co_return std::nullopt;
    }

    // The outer optional is empty on timeout; the inner expected holds a read failure.
    const auto output = co_await rt::within(login_probe_limit, proc::read_stdout(*child));
    std::optional<std::string> result;
    if (!output) {
        LOG_WARN(log_target::env, "login_path.timeout shell={} after_ms={}", program,
                 std::chrono::duration_cast<std::chrono::milliseconds>(login_probe_limit).count());
    } else if (!*output) {
        LOG_WARN(log_target::env, "login_path.read_failed error={}", output->error().message());
    } else {
        result = parse_login_path_output(**output);
    }

    // The login shell may have left something behind in its group, or still be running.
    (void)child->kill_group();
    (void)co_await child->wait();
    child->reap();

    LOG_INFO(log_target::env, "login_path.done found={} len={}", result.has_value(), result ? result->size() : 0);
    co_return result;
}

rt::Task<std::optional<std::string>> resolve_login_path(StateFile& state, LoginPathCell& cell) {
    // Only the first caller's factory runs find_login_path; state is captured by reference and
    // must stay alive until that probe ends.
    co_return co_await cell.get_or_init([&state] { return find_login_path(state); });
}

}  // namespace lumexa
