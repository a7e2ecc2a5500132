// The supervisor's own record of its children, shared by the files of children/ only:
// everyone else goes through Supervisor and never sees the registry's lock.
#pragma once

#include "base/core.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "children/status.hpp"

namespace lumexa {

// What wakes a child's monitor: its one kill request (fired, or its sender dropped
// unfired), or the exit watcher's finding that the child may have ended.
struct MonitorWake {
    std::mutex lock;
    bool kill_fired = false;
    bool kill_dropped = false;
    bool exit_due = false;
    rt::detail::WaitQueue waiters;

    template <class Change>
    void change(Change step) {
        rt::detail::notify_after(lock, waiters, std::move(step));
    }
};

// The sending end of a child's kill request, a one-shot channel to its monitor.
class KillSender {
public:
    explicit KillSender(std::shared_ptr<MonitorWake> wake) : wake_(std::move(wake)) {}
    KillSender(KillSender&&) noexcept = default;
    KillSender& operator=(KillSender&& other) noexcept {
        if (this != &other) {
            drop();
            wake_ = std::move(other.wake_);
        }
        return *this;
    }
    KillSender(const KillSender&) = delete;
    KillSender& operator=(const KillSender&) = delete;
    ~KillSender() { drop(); }

    void fire() && {
        if (auto wake = std::move(wake_)) wake->change([&] { wake->kill_fired = true; });
    }

private:
    void drop() {
        if (auto wake = std::move(wake_)) wake->change([&] { wake->kill_dropped = true; });
    }

    std::shared_ptr<MonitorWake> wake_;
};

struct ChildEntry {
    // Empty once fired, and from the start when the child was registered while quitting.
    std::optional<KillSender> kill;
    // Held only for serve; discarding it closes the child's standard input.
    proc::Fd stdin_pipe;
    StatusReceiver status;
    ChildKind kind = ChildKind::version;
};

// The registry behind its lock. The lock is held only for short synchronous steps and no
// other lock is taken while it is held: kill requests are fired, and entries dropped (which
// signals their monitors), only after it was released.
class ChildRegistry {
public:
    bool quitting() const;
    void set_quitting(bool quitting);
    std::size_t registered() const;
    std::uint64_t last_id() const;

    // Registers a child under the next id and gives the id. A child registered while
    // quitting has its kill request fired at once.
    std::uint64_t enter(ChildEntry entry, KillSender kill);

    // Fires the child's kill request if it is registered and the request was not fired yet.
    void stop(std::uint64_t id);

    // Closes the child's standard input if it is registered and the input is still held.
    void close_input(std::uint64_t id);

    // One sweep: sets quitting, closes every input still held and fires the kill requests
    // not fired yet of the children that `kill_service` (or their kind) marks. Gives the
    // statuses of every child it found.
    std::vector<StatusReceiver> wind_down(bool kill_service);

    // Forgets a child whose end its monitor has seen. Dropping the entry closes a standard
    // input still held and an unfired kill sender.
    void leave(std::uint64_t id);

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, ChildEntry> children_;  // exits not yet seen
    std::uint64_t next_id_ = 0;                               // incremented before each use
    bool quitting_ = false;
};

}  // namespace lumexa
