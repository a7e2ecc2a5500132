// The daily recheck a reopen starts, which keeps the platform current once the service runs.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/runtime.hpp"
#include "children/serve.hpp"

namespace lumexa {

class App;

inline constexpr std::uint64_t recheck_interval_secs = 86400;
inline constexpr auto recheck_stop_grace = std::chrono::seconds(5);

// The cheap gates of the recheck, in order: a day since the last check, no start-up
// running, a service running. Gives that service when all of them pass.
std::optional<ServiceRecord> recheck_due(App& app);

// The whole recheck: the gates, two idle probes around the manifest, and a gentle restart
// of the start-up when an upgrade is due.
rt::Task<void> recheck(App& app);

// For a reopen: the whole recheck as a task of its own, the gates included. Their read of
// "shell.json" may wait on another process's lock, and the caller is the main loop.
void start_recheck(App& app);

}  // namespace lumexa
