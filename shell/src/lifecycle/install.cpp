#include "lifecycle/install.hpp"

#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "lifecycle/progress.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

constexpr std::string_view script_file = "install.sh";
constexpr std::string_view failure_mark = "✗";
constexpr std::int32_t busy_code = 75;

void remove_script(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Writes the script where only this user can reach it and keeps it open: the run reads this
// very file through the descriptor, so nothing done to the name between the hash check and the
// run (a link, a rename, another file) can change what runs.
Result<proc::Fd> write_script(const std::filesystem::path& folder, const std::string& name, std::string_view body) {
    auto fd = paths::create_private_file(folder, name);
    if (!fd) return std::unexpected(fd.error());
    if (auto written = proc::write_all(fd->get(), body); !written) {
        // A part of a script (a full disk) is never left where a later run could find it.
        remove_script(folder / name);
        return std::unexpected(written.error());
    }
    return std::move(*fd);
}

// The checked file as a child of this process can open it again: the kernel's name for this
// process's descriptor, which leads to the open file itself whatever became of its name.
std::string checked_file_path(int fd) { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd); }

// The script of the release from its version's folder, only when its hash is the one the
// signed manifest names. (The coroutine frame warning: see run_install_script.)
rt::Task<Result<std::string>> fetch_checked_script(const HttpClient& client, const Url& dist_base,
                                                   const PlatformRelease& release, std::chrono::milliseconds deadline) {
    auto address = join_url(dist_base, fmt::format("{}/{}", version_dir(release.version), script_file));
    if (!address) co_return std::unexpected(address.error());
    const std::string url(address->buffer());

    // The one deadline is the fetch's whole rule: neither the client's stall limit nor its
    // rate floor cuts a slow server short. A named local, not a temporary in the co_await
    // (GCC 12: see rt::Task).
    HttpRequestOptions options{.timeout = deadline, .max_body = install_script_size_cap, .deadline_only = true};
    auto got = co_await http_get(client, url, std::move(options));
    if (!got) {
        if (got.error().kind == HttpErrorKind::timeout)
            co_return std::unexpected(fmt::format(
                "{} 秒内没取到 {}", std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), url));
        co_return std::unexpected(fmt::format("取不到 {}：{}", url, got.error().text));
    }
    auto hash = sha256_hex(got->body);
    if (!hash) co_return std::unexpected(fmt::format("{} 的 sha256 算不出：{}", url, hash.error()));
    if (*hash != release.install_sh_sha256)
        co_return std::unexpected(fmt::format("{} 的 sha256 与签名清单对不上，没跑", url));
    co_return std::move(got->body);
}

}  // namespace

std::string debug_outcome(const InstallOutcome& outcome) {
    switch (outcome.kind) {
        case InstallOutcome::Kind::Done: return "Done";
        case InstallOutcome::Kind::Busy: return "Busy";
        case InstallOutcome::Kind::Failed: break;
    }
    return "Failed(" + debug_quoted(outcome.reason) + ")";
}

std::optional<std::string> InstallLineState::take_failure_reason() {
    return failure_reason.with([](std::optional<std::string>& reason) { return std::exchange(reason, std::nullopt); });
}

std::optional<std::string> InstallLineState::take_last_error_line() {
    return last_error_line.with([](std::optional<std::string>& line) { return std::exchange(line, std::nullopt); });
}

LineHandler install_line_handler(std::shared_ptr<InstallLineState> state, LineHandler next) {
    return LineHandler(
        [state = std::move(state), next = std::move(next)](ChildKind kind, OutputStream stream, std::string_view line) {
            auto row = parse_progress_line(line);
            if (row && row->mark == failure_mark) {
                std::string reason = fmt::format("{} {}", row->label, row->note);
                state->failure_reason.with([&](std::optional<std::string>& last) { last = std::move(reason); });
            } else if (stream == OutputStream::stderr_stream) {
                const std::string_view trimmed = utf8::trim_space(line);
                if (!trimmed.empty()) {
                    std::string kept(utf8::first_chars(trimmed, install_error_line_chars));
                    state->last_error_line.with([&](std::optional<std::string>& last) { last = std::move(kept); });
                }
            }
            next(kind, stream, line);
        });
}

CommandSpec sh_command(const std::filesystem::path& script, std::string_view source) {
    CommandSpec spec;
    spec.program = "/bin/sh";
    // The shell reads the open file, not the name; the name is still the script's $0.
    spec.args = {"-c", fmt::format(". {}", source), script.native()};
    spec.extra_env = {};
    return spec;
}

std::string install_failure_text(std::optional<std::int32_t> code, const std::optional<std::string>& last_line) {
    std::string first = code ? fmt::format("安装脚本退出码 {}", *code) : std::string("安装脚本被停了");
    if (!last_line) return first;
    return fmt::format("{}：{}", first, *last_line);
}

rt::Task<InstallOutcome> run_install_script(const HttpClient& client, Url dist_base, PlatformRelease release,
                                            std::filesystem::path work_dir, Supervisor supervisor, ChildEnv plain_env,
                                            std::optional<std::filesystem::path> exe_folder, LineHandler next,
                                            std::chrono::milliseconds silence_limit,
                                            std::chrono::milliseconds fetch_deadline) {
    const std::string version = fmt_version(release.version);

    // Nothing is written before the hash matched.
    auto body = co_await fetch_checked_script(client, dist_base, release, fetch_deadline);
    if (!body) {
        LOG_WARN(log_target::install, "install.fetch_failed reason={}", body.error());
        co_return InstallOutcome::failed(body.error());
    }

    const std::string name = fmt::format("install-{}.{}", version, "sh");
    const std::filesystem::path script = work_dir / name;
    auto written = write_script(work_dir, name, *body);
    if (!written)
        co_return InstallOutcome::failed(fmt::format("安装脚本写不下：{} {}", path_text(script), written.error()));
    // Held open until the script has ended: the child reaches the file through it.
    const proc::Fd checked = std::move(*written);

    CommandSpec spec = sh_command(script, checked_file_path(checked.get()));
    spec.env = exe_folder ? with_path_prepended(plain_env, *exe_folder) : std::move(plain_env);
    spec.extra_env = {{"ORVANE_NO_SETUP", "1"}, {"ORVANE_WHEEL_SHA256", release.wheel_sha256}};
    spec.cwd = work_dir;
    spec.kind = ChildKind::install;
    auto state = std::make_shared<InstallLineState>();

    LOG_INFO(log_target::install, "install.start version={}", version);
    auto started = spawn_child(supervisor, std::move(spec), install_line_handler(state, std::move(next)));
    if (!started) {
        // Nothing ran; the checked copy is not left lying about.
        remove_script(script);
        co_return InstallOutcome::failed(fmt::format("安装脚本起不来：{}", started.error().text));
    }

    const WaitOutcome waited = co_await wait_with_silence_limit(std::move(*started), silence_limit);
    remove_script(script);

    if (waited.silenced)
        co_return InstallOutcome::failed(
            fmt::format("{} 分钟没有动静，可能是网络卡住了",
                        std::chrono::duration_cast<std::chrono::minutes>(install_silence_limit).count()));

    LOG_INFO(log_target::install, "install.exit version={} code={}", version, log::some_or_none(waited.code));
    if (waited.code == 0) co_return InstallOutcome::done();
    if (waited.code == busy_code) co_return InstallOutcome::busy();
    auto failure = state->take_failure_reason();
    auto last_line = state->take_last_error_line();
    if (failure) co_return InstallOutcome::failed(std::move(*failure));
    co_return InstallOutcome::failed(install_failure_text(waited.code, last_line));
}

}  // namespace lumexa
