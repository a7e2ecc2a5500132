#include "lifecycle/recheck.hpp"

#include <variant>

#include "record/app.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "record/state.hpp"
#include "record/window.hpp"
#include "base/log.hpp"
#include "children/health.hpp"
#include "children/shutdown.hpp"
#include "lifecycle/manifest.hpp"
#include "lifecycle/startup.hpp"
#include "base/version.hpp"
#include "lifecycle/plan.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

rt::Task<bool> service_idle(Shell& shell, const ServiceRecord& service) {
    // Only a plain "no turn running" counts: a service that cannot say is not interrupted.
    // Arguments are named locals, not temporaries in the co_await (GCC 12: see rt::Task).
    std::string url(service.url.buffer());
    const std::optional<std::uint64_t> turns = co_await active_turns(*shell.local_http, std::move(url));
    co_return turns == std::uint64_t{0};
}

rt::Task<void> recheck_running_service(App& app, ServiceRecord service) {
    Shell& shell = app.shell();

    // A service busy with a turn is never interrupted; the recheck waits for the next reopen.
    // Awaited into a local, not in the condition (GCC 12: see rt::Task).
    const bool idle_before = co_await service_idle(shell, service);
    if (!idle_before) co_return;

    // The newest manifest; without one checked_at stays, so the next reopen tries again.
    auto manifest = co_await fetch_newest_manifest(shell, shell.update_key);
    if (!manifest) co_return;
    const std::uint64_t now = unix_now_secs();
    update_remembered(shell.state_file, [&](Remembered& r) { r.checked_at = now; });

    // Whether the platform or the desktop is due for an upgrade.
    const std::optional<Version> installed = shell.installed.copy();
    const std::optional<Version> desktop = app.context().version.desktop;
    const bool upgrade_due =
        !shell.cli_from_source && std::holds_alternative<PlanInstall>(
                                      plan_platform(installed, manifest->version, desktop, app.context().min_platform));
    const bool desktop_due = desktop && release_below(*desktop, manifest->min_desktop);
    if (!upgrade_due && !desktop_due) co_return;

    // A turn may have begun while the manifest came.
    const bool idle_after = co_await service_idle(shell, service);
    if (!idle_after) co_return;

    // The gentle restart. With the slot empty first, the service's own watcher ends without
    // a word.
    LOG_INFO(log_target::startup, "recheck.restart");
    service_slot(app).with([](std::shared_ptr<const ServiceRecord>& slot) { slot.reset(); });
    splash_reset(shell.splash, "正在更新");
    navigate_home(app);
    ChildRef child{.id = service.id, .pid = service.pid, .kind = service.kind, .status = service.status};
    co_await stop_gracefully(children_of(app), std::move(child), recheck_stop_grace);
    start_startup(app);
}

}  // namespace

std::optional<ServiceRecord> recheck_due(App& app) {
    Shell& shell = app.shell();
    const Remembered remembered = read_remembered(shell.state_file);
    const std::uint64_t now = unix_now_secs();
    std::uint64_t since = now;
    if (remembered.checked_at) since = *remembered.checked_at <= now ? now - *remembered.checked_at : 0;
    if (since < recheck_interval_secs) return std::nullopt;
    if (shell.starting.load()) return std::nullopt;
    return current_service(app);
}

rt::Task<void> recheck(App& app) {
    auto service = recheck_due(app);
    if (!service) co_return;
    co_await recheck_running_service(app, std::move(*service));
}

void start_recheck(App& app) { spawn_app_task(app, recheck(app)); }

}  // namespace lumexa
