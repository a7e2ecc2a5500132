/*
 * Waits for a service's exit, then clears the service slot only when it still holds that service's
 * url. Unless the shell is quitting, it then logs the death, puts the splash into a retryable
 * problem and navigates home.
 */
#include "lifecycle/watch.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "record/app.hpp"
#include "record/shell.hpp"
#include "record/splash.hpp"
#include "record/window.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

rt::Task<void> watch_service_exit(App& app, ServiceRecord service) {
    // Held from the start: at exit the shell may be going away while this task wakes.
    std::shared_ptr<Shell> shell = app.try_shell();
    if (!shell) co_return;
    const std::optional<std::int32_t> code = co_await wait_exit(service.status);

    const std::string url(service.url.buffer());
    // A slot that is empty or holds another url means this service is no longer the current one,
    // so its exit changes nothing.
    const bool was_current = service_slot(app).with([&](std::shared_ptr<const ServiceRecord>& slot) {
        if (!slot || slot->url.buffer() != url) return false;
        slot.reset();
        return true;
    });
    if (!was_current) co_return;
    if (shell->quitting.load()) co_return;

    LOG_WARN(log_target::startup, "serve.died url={} code={}", url, log::some_or_none(code));
    splash_reset(shell->splash, "服务停了");
    splash_set_problem(shell->splash, problem_retry("服务停了：点重试"));
    navigate_home(app);
}

}  // namespace lumexa
