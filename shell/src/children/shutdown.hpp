// Ending children in bulk at exit, and ending the service gently: a service stops by
// itself when its standard input closes, every other child has its tree killed.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/runtime.hpp"
#include "children/supervise.hpp"

namespace lumexa {

inline constexpr auto shutdown_last_wait = std::chrono::seconds(3);

// Closes the registry to new children and stops every registered one: inputs closed, the
// trees of all but the service killed at once, then, after `grace`, everything left; it
// returns at the latest about `grace` plus 3 seconds after it was called.
rt::Task<void> shutdown_children(Supervisor children, std::chrono::milliseconds grace);

// Returns once every status shows Exited or has lost its sender. Run it under a limit.
rt::Task<void> wait_all_children(std::vector<StatusReceiver> statuses);

// The child as the service record keeps it.
struct ChildRef {
    std::uint64_t id = 0;
    std::optional<std::uint32_t> pid;
    ChildKind kind = ChildKind::serve;
    StatusReceiver status;
};

// Closes the child's input, waits up to `grace` for its exit, then kills its tree and
// waits for the exit.
rt::Task<void> stop_gracefully(Supervisor supervisor, ChildRef child, std::chrono::milliseconds grace);

}  // namespace lumexa
