/*
 * Brings the platform to a usable version during start-up and records it in the shell. It probes
 * the installed version and plans against the planning manifest's version, the desktop's
 * requirement and the context minimum. Then it either keeps what is there or fetches the target
 * release's manifest and runs the install script. After a completed install it probes again. When
 * the plan marks the install as required, any failure along the way becomes a retry problem.
 * Otherwise failures are logged and the installed version is kept. Every success passes through
 * keep, which writes the version into shell.installed.
 */
#include "lifecycle/ensure.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "record/app.hpp"
#include "record/shell.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "lifecycle/install.hpp"
#include "lifecycle/limits.hpp"
#include "lifecycle/plan.hpp"
#include "lifecycle/probe.hpp"
#include "lifecycle/progress.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

constexpr std::string_view desktop_update_missing = "桌面 App 要先更新到新版，更新没装上：连上网再点重试";
constexpr std::string_view no_latest = "取不到平台的最新版本：连上网再点重试";
constexpr std::string_view platform_busy =
    "平台在后台还开着（网页版服务或实验）：关掉网页版服务的窗口，或等实验跑完再点重试";
constexpr std::string_view still_unusable = "装完还是跑不起来：点重试，或打开日志看看";

using Ensured = std::expected<EnsuredPlatform, Problem>;

// Every problem produced here is a retry problem, so the user is always offered the retry button.
Ensured unexpected_problem(std::string_view text) { return std::unexpected(problem_retry(std::string(text))); }

// The installed platform, as it was before this step touched anything.
Ensured keep(Shell& shell, const std::optional<Version>& installed, bool fresh_install) {
    // Even a fallback fails here when nothing was installed. record_installed turns a missing
    // version into the "no runnable platform" problem, so a skipped optional upgrade over no
    // install still ends in an error.
    auto recorded = record_installed(shell, installed);
    if (!recorded) return std::unexpected(recorded.error());
    return EnsuredPlatform{*recorded, fresh_install};
}

// The release of the target version: from the planning manifest when it is that version,
// else from the version's own signed manifest.
rt::Task<Result<PlatformRelease>> release_of(Shell& shell, const Url& base, const std::optional<Manifest>& planning,
                                             const Version& wanted) {
    // Reuses the planning manifest only when it names exactly the wanted version, which avoids a
    // second fetch.
    if (planning && planning->version == wanted) co_return platform_release(*planning);

    // The trailing slash makes the version directory resolve as a folder under base.
    // folder_address is only used to name the manifest in the mismatch message.
    const std::string reference = fmt::format("{}/", version_dir(wanted));
    auto folder_address = join_url(base, reference);
    if (!folder_address) co_return std::unexpected(folder_address.error());
    const std::string folder_text(folder_address->buffer());
    auto folder = parse_url(reference, &base);
    if (!folder) co_return std::unexpected(folder.error());

    auto manifest = co_await fetch_manifest(*shell.http, *folder, shell.update_key);
    if (!manifest) co_return std::unexpected(manifest.error());
    // Guards against a manifest served from another version's folder. A signed manifest whose
    // version differs from the wanted one is refused.
    if (manifest->version != wanted)
        co_return std::unexpected(fmt::format("{}{} 写的是 {}，不是 {}", folder_text, manifest_file,
                                              fmt_version(manifest->version), fmt_version(wanted)));
    co_return platform_release(*manifest);
}

}  // namespace

std::expected<Version, Problem> record_installed(Shell& shell, std::optional<Version> version) {
    if (!version) return std::unexpected(problem_retry("没有能跑的平台：点重试"));
    // The slot is written under the guard, so readers on other threads see either the old version
    // or the new one.
    shell.installed.with([&](std::optional<Version>& slot) { slot = *version; });
    return *version;
}

rt::Task<std::expected<EnsuredPlatform, Problem>> ensure_platform(App& app, Shell& shell, ChildEnv plain_env,
                                                                  std::optional<Manifest> planning,
                                                                  std::optional<Version> desktop,
                                                                  bool required_update) {
    const Version minimum = app.context().min_platform;
    const std::optional<Version> installed = co_await installed_platform_version(
        shell.cli_path, shell.work_dir, children_of(app), plain_env, startup_limits.version_probe);
    // Without a planning manifest there is no known latest version. The plan then may come back
    // with no target.
    const std::optional<Version> latest = planning ? std::optional<Version>(planning->version) : std::nullopt;
    const PlatformPlan plan = plan_platform(installed, latest, desktop, minimum);
    LOG_INFO(log_target::startup, "platform.plan installed={} plan={}", debug_version(installed), debug_plan(plan));

    if (std::holds_alternative<PlanReady>(plan)) co_return keep(shell, installed, false);
    if (std::holds_alternative<PlanNoTarget>(plan))
        co_return unexpected_problem(required_update ? desktop_update_missing : no_latest);

    const auto [wanted, required] = std::get<PlanInstall>(plan);

    // dist_base holds either a URL or the text explaining why ORVANE_DIST was bad. That text
    // becomes the problem only when the install is required.
    if (!shell.dist_base) {
        if (required) co_return unexpected_problem(shell.dist_base.error());
        co_return keep(shell, installed, false);
    }
    const Url base = *shell.dist_base;

    auto release = co_await release_of(shell, base, planning, wanted);
    if (!release) {
        if (required)
            co_return unexpected_problem(fmt::format("取不到 {} 的签名清单：{}", fmt_version(wanted), release.error()));
        LOG_WARN(log_target::startup, "platform.upgrade_skipped reason={}", release.error());
        co_return keep(shell, installed, false);
    }

    splash_set_status(shell.splash, installed ? fmt::format("升级平台到 {}", fmt_version(wanted))
                                              : std::string("第一次打开：装平台"));

    const InstallOutcome outcome =
        co_await run_install_script(*shell.http, base, *release, shell.work_dir, children_of(app), plain_env, exe_dir(),
                                    progress_line_handler(app));
    // A Busy or Failed result that is not required falls through to the warning below and keeps
    // the old version with fresh_install false.
    switch (outcome.kind) {
        case InstallOutcome::Kind::Busy:
            if (required) co_return unexpected_problem(platform_busy);
            break;
        case InstallOutcome::Kind::Failed:
            if (required) co_return unexpected_problem(fmt::format("平台没装上：{}", outcome.reason));
            break;
        case InstallOutcome::Kind::Done: {
            const std::optional<Version> now = co_await installed_platform_version(
                shell.cli_path, shell.work_dir, children_of(app), plain_env, startup_limits.version_probe);
            // The new version counts only if the probe finds one that release_below does not put
            // under the minimum. For example, with minimum 2.0 a probe of 1.9 fails a required
            // install. When the install is not required, the old version is kept, yet
            // fresh_install is still true because the script did run.
            if (now && !release_below(*now, minimum)) co_return keep(shell, now, true);
            if (required) co_return unexpected_problem(still_unusable);
            co_return keep(shell, installed, true);
        }
    }
    LOG_WARN(log_target::startup, "platform.upgrade_skipped outcome={}", debug_outcome(outcome));
    co_return keep(shell, installed, false);
}

}  // namespace lumexa
