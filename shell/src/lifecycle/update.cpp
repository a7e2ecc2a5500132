/*
 * Checks for, downloads and installs desktop updates, each through one Updater built from the
 * application's settings. check_desktop_update first rules out builds without a desktop version
 * and folders this user may not replace, then asks the updater. offer_desktop_update asks the
 * user, downloads, waits until quitting is acceptable and installs. required_desktop_update does
 * the same without asking and shows download progress on the splash page. install_desktop_update
 * sets shell.quitting and stops the children before installing; it then either requests a restart
 * or reopens the registry and the shell.
 */
#include "lifecycle/update.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "record/app.hpp"
#include "lifecycle/quit.hpp"
#include "record/dialog.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "record/window.hpp"
#include "base/archive.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "children/shutdown.hpp"
#include "base/version.hpp"
#include "lifecycle/plan.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

constexpr auto install_grace = std::chrono::seconds(5);
constexpr std::string_view row_label = "LUMEXA";

}  // namespace

// Fails only when the running executable is unknown; without a shell the config gets no HTTP
// client and an empty work folder.
std::expected<Updater, UpdateError> make_updater(App& app) {
    const UpdaterSettings& settings = app.context().config.updater;
    auto executable = app.running_executable();
    if (!executable)
        return std::unexpected(UpdateError{UpdateErrorKind::settings,
                                           fmt::format("the running executable is not known: {}", executable.error())});
    auto shell = app.try_shell();
    UpdaterConfig config{
        .endpoint = std::string(settings.endpoint),
        .require_signed_version = settings.require_signed_version,
        .target = std::string(settings.target),
        .running = app.context().version.semver,
        .client = shell ? shell->http : nullptr,
        .executable = *executable,
        .app_id = std::string(app.context().config.identifier),
        .work_dir = shell ? shell->work_dir : std::filesystem::path(),
        .max_archive_bytes = settings.max_archive_bytes,
        .rate_window = settings.rate_window,
    };
    // Set only with a shell; otherwise the key keeps the config's default.
    if (shell) config.pubkey = shell->update_key;
    return Updater::build(std::move(config));
}

namespace {

// Whether this run has said why its copy offers no update.
struct NoOfferNotice {
    // Kept in module_state, so every call in the run sees the same flag, and the exchange lets
    // only the first caller log.
    std::atomic<bool> said{false};
};

// Says once per run why this copy offers no update: it would download every update only
// to fail at the install, at every start.
void log_no_offer_once(App& app, std::string_view line, const std::filesystem::path& folder) {
    if (!app.module_state<NoOfferNotice>()->said.exchange(true))
        LOG_INFO(log_target::update, "{} path={}", line, path_text(folder));
}

// A copy whose folder is not the application's own (no marker: an executable copied into
// ~/.local/bin or a build folder) is never swapped, nor is one this user cannot replace
// (installed for every user, by root).
bool replaceable_by_this_user(App& app) {
    auto executable = app.running_executable();
    // Returning true lets the check go on, so make_updater reports the unknown executable as an
    // error.
    if (!executable) return true;  // the updater's own settings check reports it
    const std::filesystem::path folder = executable->parent_path();
    if (!check_app_marker(folder, app.context().config.identifier)) {
        log_no_offer_once(app, "update.not_own_folder", folder);
        return false;
    }
    // The path returned is the one that blocks replacement, and that path is logged rather than
    // the folder.
    auto blocking = folder_blocking_replace(folder);
    if (!blocking) return true;
    log_no_offer_once(app, "update.not_writable", *blocking);
    return false;
}

}  // namespace

// An error carries the updater's text, an empty optional means nothing is offered, and otherwise
// the updater travels with its update so the same one later downloads and installs.
rt::Task<Result<std::optional<OfferedUpdate>>> check_desktop_update(App& app) {
    // A development build has no release to compare with and must never replace itself.
    if (!app.context().version.desktop) co_return std::optional<OfferedUpdate>();
    if (!replaceable_by_this_user(app)) co_return std::optional<OfferedUpdate>();
    auto updater = make_updater(app);
    if (!updater) co_return std::unexpected(updater.error().text);
    auto checked = co_await updater->check();
    if (!checked) co_return std::unexpected(checked.error().text);
    if (!*checked) co_return std::optional<OfferedUpdate>();
    co_return OfferedUpdate{.updater = std::move(*updater), .update = std::move(**checked)};
}

rt::Task<Result<void>> install_desktop_update(App& app, const Updater& updater, DesktopUpdate update,
                                              DownloadedArchive archive) {
    Shell& shell = app.shell();
    // No start-up, no report of the stopping service and no problem while the children go.
    shell.quitting.exchange(true);
    co_await shutdown_children(children_of(app), install_grace);
    LOG_INFO(log_target::update, "update.install version={}", update.version);

    std::expected<void, UpdateError> installed = updater.install(update, std::move(archive));
    // The archive is emptied before either outcome is acted on.
    archive = {};
    if (installed) {
        // The restart uses the same executable path that the updater just replaced.
        app.request_restart(updater.config().executable);
        co_return Result<void>();
    }
    // The supervisor's flag first: once the shell's flag is clear a start-up may begin, and it
    // must find the registry open.
    children_of(app).set_quitting(false);
    shell.quitting.store(false);
    // After a failed install, the window comes forward so the coming alert is seen.
    focus_main_window(app);
    co_return std::unexpected(installed.error().text);
}

rt::Task<void> tidy_update_leftovers(App& app) {
    auto executable = app.running_executable();
    // With no known executable or no parent folder, there is nothing to tidy.
    if (!executable || !executable->has_parent_path()) co_return;
    const Leftovers found =
        tidy_update_leftovers(executable->parent_path(), std::string(app.context().config.identifier));
    if (found.restored) LOG_INFO(log_target::update, "update.restored from={}", path_text(*found.restored));
    for (const auto& removed : found.removed)
        LOG_INFO(log_target::update, "update.leftover_removed path={}", path_text(removed));
    for (const auto& failure : found.failures) LOG_WARN(log_target::update, "update.leftover_stays reason={}", failure);
}

// The shift by 20 rounds down to whole MiB: received 5,500,000 and total 104,857,600 give "已下 5 MB
// / 共 100 MB".
std::string download_note(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (total) return fmt::format("已下 {} MB / 共 {} MB", received >> 20, *total >> 20);
    return fmt::format("已下 {} MB", received >> 20);
}

// True only when the install failed after the children were stopped, so the caller starts a new
// start-up; a declined offer, a failed download or a successful install, which has already
// requested a restart, all give false.
rt::Task<bool> offer_desktop_update(App& app) {
    auto checked = co_await check_desktop_update(app);
    if (!checked) {
        LOG_WARN(log_target::update, "update.check_failed reason={}", checked.error());
        co_return false;
    }
    if (!*checked) co_return false;
    // One updater for the whole update: its check, its download and its install.
    const Updater updater = std::move((*checked)->updater);
    DesktopUpdate update = std::move((*checked)->update);
    LOG_INFO(log_target::update, "update.available version={}", update.version);

    // update_question is a runtime format string that receives the version.
    bool now = co_await ask_dialog(app, fmt::format(fmt::runtime(update_question), update.version),
                                   std::string(update_now_button), std::string(update_later_button));
    if (!now) co_return false;

    auto downloaded = co_await updater.download(update, app.context().config.updater.background_bound);
    if (!downloaded) {
        LOG_WARN(log_target::update, "update.download_failed error={}", downloaded.error().text);
        co_await alert(app, std::string(refused_for_signature(downloaded.error().kind) ? update_signature_alert
                                                                                       : update_download_alert));
        co_return false;
    }

    // Returns once no turn is running or the user chose to quit anyway; the downloaded archive
    // waits meanwhile.
    co_await confirm_quit_or_wait(app);
    Shell& shell = app.shell();
    splash_reset(shell.splash, std::string(update_installing_status));
    navigate_home(app);

    auto installed = co_await install_desktop_update(app, updater, update, std::move(*downloaded));
    // Success has already requested the restart, so no new start-up is wanted.
    if (installed) co_return false;
    LOG_WARN(log_target::update, "update.install_failed reason={}", installed.error());
    co_await alert(app, std::string(update_install_alert));
    co_return true;
}

// Finding no update is itself an error here, because the caller needs a newer desktop to go on.
rt::Task<Result<void>> required_desktop_update(App& app) {
    auto checked = co_await check_desktop_update(app);
    if (!checked) co_return std::unexpected(checked.error());
    if (!*checked) co_return std::unexpected(std::string(no_update_reason));
    const Updater updater = std::move((*checked)->updater);
    DesktopUpdate update = std::move((*checked)->update);

    auto shell = app.try_shell();
    // Shared, so every copy of on_chunk adds to the same running total across chunks.
    auto received = std::make_shared<std::uint64_t>(0);
    auto on_chunk = [shell, received](std::size_t length, std::optional<std::uint64_t> total) {
        *received += length;
        splash_upsert_row(
            shell->splash,
            SplashRow{.mark = "↓", .label = std::string(row_label), .note = download_note(*received, total)});
    };
    // The version is captured by value because update is moved into the install below.
    auto on_finish = [shell, version = update.version] {
        splash_upsert_row(
            shell->splash,
            SplashRow{.mark = "✓", .label = std::string(row_label), .note = fmt::format("{}，下载完成", version)});
    };
    auto downloaded =
        co_await updater.download(update, app.context().config.updater.required_bound, on_chunk, on_finish);
    if (!downloaded) co_return std::unexpected(downloaded.error().text);
    // Unlike the offer, nothing here asks about running turns before the install stops the
    // children.
    co_return co_await install_desktop_update(app, updater, std::move(update), std::move(*downloaded));
}

}  // namespace lumexa
