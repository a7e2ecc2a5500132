/*
 * Finds the installed platform version by running the tool with --version as a supervised child.
 * Standard-output lines are collected into shared storage, and the first line carrying the version
 * prefix is parsed once the child has exited. A missing file, a failed spawn, a timeout, a
 * non-zero exit or a missing or unparsable line each give no version.
 */
#include "lifecycle/probe.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
LineHandler collect_stdout_lines(std::shared_ptr<CollectedLines> collected) {
    return LineHandler([collected = std::move(collected)](ChildKind, OutputStream stream, std::string_view line) {
        // Standard-error lines are dropped; only standard output can carry the version.
        if (stream != OutputStream::stdout_stream) return;
        collected->with([&](std::vector<std::string>& lines) { lines.emplace_back(line); });
    });
}

std::optional<Version> version_from_lines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        // Only the first prefixed line counts: if it does not parse, the result is no version and
        // later lines are not tried.
        if (!std::string_view(line).starts_with(version_line_prefix)) continue;
        auto parsed = parse_version(std::string_view(line).substr(version_line_prefix.size()));
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    return std::nullopt;
}

rt::Task<std::optional<Version>> installed_platform_version(std::filesystem::path cli, std::filesystem::path work_dir,
                                                            Supervisor supervisor, ChildEnv env,
                                                            std::chrono::milliseconds limit) {
    std::error_code ec;
    // Follows links; a path that cannot be looked at counts as missing too.
    if (!std::filesystem::is_regular_file(cli, ec)) {
        LOG_INFO(log_target::install, "version.missing cli={}", path_text(cli));
        co_return std::nullopt;
    }

    auto collected = std::make_shared<CollectedLines>();
    CommandSpec spec{
        .program = cli.native(),
        .args = {"--version"},
        .env = std::move(env),
        .extra_env = {},
        .cwd = std::move(work_dir),
        .kind = ChildKind::version,
    };
    auto started = spawn_child(supervisor, std::move(spec), collect_stdout_lines(collected));
    if (!started) co_return std::nullopt;  // the supervisor has said why
    ChildHandle handle = std::move(*started);

    auto exited = co_await wait_exit_within(handle, limit);
    if (!exited) {
        LOG_WARN(log_target::install, "version.timeout cli={}", path_text(cli));
        // The monitor kills the tree; nothing here waits for it to die.
        stop_child(handle.supervisor, handle.id);
        co_return std::nullopt;
    }
    const std::optional<std::int32_t> code = *exited;
    (void)co_await wait_exit_and_join_readers(std::move(handle));

    const std::optional<Version> version = version_from_lines(collected->copy());
    LOG_INFO(log_target::install, "version.read code={} version={}", log::some_or_none(code),
             version ? fmt_version(*version) : std::string("-"));
    // A version printed alongside a non-zero exit is logged but still counts as no version.
    if (code != 0) co_return std::nullopt;
    co_return version;
}

}  // namespace lumexa
