#include "children/registry.hpp"

namespace lumexa {
namespace {

// A monitor that has already ended has no use for the request; it is dropped.
void fire(KillSender kill) { (void)std::move(kill).send(rt::Unit{}); }

}  // namespace

bool ChildRegistry::quitting() const {
    std::lock_guard guard(lock_);
    return quitting_;
}

void ChildRegistry::set_quitting(bool quitting) {
    std::lock_guard guard(lock_);
    quitting_ = quitting;
}

std::size_t ChildRegistry::registered() const {
    std::lock_guard guard(lock_);
    return children_.size();
}

std::uint64_t ChildRegistry::last_id() const {
    std::lock_guard guard(lock_);
    return next_id_;
}

std::uint64_t ChildRegistry::enter(ChildEntry entry, KillSender kill) {
    std::uint64_t id;
    std::optional<KillSender> fire_now;
    {
        std::lock_guard guard(lock_);
        id = ++next_id_;
        // A shutdown that began after the caller's check would not see this child: it is
        // killed on its monitor's first turn instead.
        if (quitting_)
            fire_now.emplace(std::move(kill));
        else
            entry.kill.emplace(std::move(kill));
        children_.emplace(id, std::move(entry));
    }
    if (fire_now) fire(std::move(*fire_now));
    return id;
}

void ChildRegistry::stop(std::uint64_t id) {
    std::optional<KillSender> kill;
    {
        std::lock_guard guard(lock_);
        auto found = children_.find(id);
        if (found == children_.end() || !found->second.kill) return;
        kill = std::exchange(found->second.kill, std::nullopt);
    }
    // Fired outside the registry lock, which takes no other lock while it is held.
    fire(std::move(*kill));
}

void ChildRegistry::close_input(std::uint64_t id) {
    std::lock_guard guard(lock_);
    auto found = children_.find(id);
    if (found != children_.end()) found->second.stdin_pipe.reset();
}

std::vector<StatusReceiver> ChildRegistry::wind_down(bool kill_service) {
    std::vector<KillSender> kills;
    std::vector<StatusReceiver> statuses;
    {
        std::lock_guard guard(lock_);
        quitting_ = true;
        for (auto& [id, entry] : children_) {
            entry.stdin_pipe.reset();
            if ((kill_service || entry.kind != ChildKind::serve) && entry.kill) {
                kills.push_back(std::move(*entry.kill));
                entry.kill.reset();
            }
            statuses.push_back(entry.status);
        }
    }
    for (auto& kill : kills) fire(std::move(kill));
    return statuses;
}

void ChildRegistry::leave(std::uint64_t id) {
    decltype(children_)::node_type entry;
    {
        std::lock_guard guard(lock_);
        entry = children_.extract(id);
    }
    // Dropped here, outside the lock.
}

}  // namespace lumexa
