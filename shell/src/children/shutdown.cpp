#include "children/shutdown.hpp"

#include "base/log.hpp"

namespace lumexa {
namespace {

constexpr std::string_view target = "lumexa::supervise";

using KillSenders = std::vector<KillSender>;

// One sweep under the registry lock: sets quitting, closes every input still held and takes
// the kill senders of the children that `kill_service` (or their kind) marks; the senders
// are fired after the lock is released.
KillSenders sweep(ChildRegistry& registry, bool kill_service, std::vector<StatusReceiver>* statuses) {
    KillSenders kills;
    std::lock_guard guard(registry.lock);
    registry.quitting = true;
    for (auto& [id, entry] : registry.children) {
        entry.stdin_pipe.reset();
        if ((kill_service || entry.kind != ChildKind::serve) && entry.kill) {
            kills.push_back(std::move(*entry.kill));
            entry.kill.reset();
        }
        if (statuses) statuses->push_back(entry.status);
    }
    return kills;
}

void fire(KillSenders& kills) {
    for (auto& kill : kills) std::move(kill).fire();
}

}  // namespace

rt::Task<void> wait_all_children(std::vector<StatusReceiver> statuses) {
    for (const auto& status : statuses) (void)co_await wait_exit(status);
}

rt::Task<void> shutdown_children(Supervisor children, std::chrono::milliseconds grace) {
    ChildRegistry& registry = *children.registry();
    std::vector<StatusReceiver> statuses;
    KillSenders kills = sweep(registry, false, &statuses);
    fire(kills);
    if (statuses.empty()) co_return;

    LOG_INFO(target, "shutdown.start children={}", statuses.size());
    if (!co_await rt::within(grace, wait_all_children(statuses))) {
        LOG_WARN(target, "shutdown.grace_over");
        KillSenders rest = sweep(registry, true, nullptr);
        fire(rest);
        if (!co_await rt::within(shutdown_last_wait, wait_all_children(statuses)))
            LOG_WARN(target, "shutdown.still_running");
    }
    LOG_INFO(target, "shutdown.done");
}

rt::Task<void> stop_gracefully(Supervisor supervisor, ChildRef child, std::chrono::milliseconds grace) {
    {
        const auto& registry = supervisor.registry();
        std::lock_guard guard(registry->lock);
        auto found = registry->children.find(child.id);
        if (found != registry->children.end()) found->second.stdin_pipe.reset();
    }
    if (co_await rt::within(grace, wait_exit(child.status))) co_return;
    LOG_WARN(target, "child.stop_grace_over kind={} pid={}", child.kind, log::some_or_none(child.pid));
    stop_child(supervisor, child.id);
    (void)co_await wait_exit(child.status);
}

}  // namespace lumexa
