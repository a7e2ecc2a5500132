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

// The sending end of a child's kill request, a one-shot channel to its monitor (whose end
// is KillReceiver, children/monitor.hpp). Sent, it has the child's tree killed; dropped
// unsent, the monitor stops waiting for it.
using KillSender = rt::OneShotSender<rt::Unit>;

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
