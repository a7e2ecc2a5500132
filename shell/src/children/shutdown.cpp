#include "children/shutdown.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "children/monitor.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
rt::Task<void> wait_all_children(std::vector<StatusReceiver> statuses) {
    for (const auto& status : statuses) (void)co_await wait_exit(status);
}

rt::Task<void> shutdown_children(Supervisor children, std::chrono::milliseconds grace) {
    // The whole shutdown, the sweep for helpers included, stays within grace and the last wait.
    const auto deadline = std::chrono::steady_clock::now() + grace + shutdown_last_wait;
    const std::vector<StatusReceiver> statuses = children.wind_down(false);
    if (statuses.empty()) {
        // Helpers that left their trees may have outlived every child.
        co_await kill_orphaned_helpers(deadline);
        co_return;
    }

    LOG_INFO(log_target::supervise, "shutdown.start children={}", statuses.size());
    // Each wait is a named local, never a co_await inside a condition (see stop_gracefully).
    const bool all_in_grace = co_await rt::within(grace, wait_all_children(statuses));
    if (!all_in_grace) {
        LOG_WARN(log_target::supervise, "shutdown.grace_over");
        (void)children.wind_down(true);
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        const bool all_after_kill = co_await rt::within(left, wait_all_children(statuses));
        if (!all_after_kill) LOG_WARN(log_target::supervise, "shutdown.still_running");
    }
    // What the children left behind outside their trees, the service's included, which
    // was never tree-killed when it ended within the grace.
    co_await kill_orphaned_helpers(deadline);
    LOG_INFO(log_target::supervise, "shutdown.done");
}

rt::Task<void> stop_gracefully(Supervisor supervisor, ChildRef child, std::chrono::milliseconds grace) {
    supervisor.close_input(child.id);
    // Awaited into a local, not in the condition (GCC 12: see rt::Task).
    const auto exit_in_time = co_await rt::within(grace, wait_exit(child.status));
    if (exit_in_time) co_return;
    LOG_WARN(log_target::supervise, "child.stop_grace_over kind={} pid={}", child.kind, log::some_or_none(child.pid));
    stop_child(supervisor, child.id);
    (void)co_await wait_exit(child.status);
}

}  // namespace lumexa
