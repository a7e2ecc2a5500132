// How long the start-up waits on each of the platform tool's commands. Each is sized for a
// slow but healthy tool on a busy machine: a version probe cut short reads as no platform
// (a reinstall at every launch), a ready line cut short as a service that did not start,
// and a set-up silenced too soon (a long download) as an incomplete set-up that runs again
// at every launch.
#pragma once

#include "base/core.hpp"

#include <chrono>

#include "children/serve.hpp"

namespace lumexa {

struct StartupLimits {
    // From the start of "orvane --version" to its exit.
    std::chrono::milliseconds version_probe;
    // From the start of "orvane serve" to its ready line; the service's own default, which
    // its "not ready" text names.
    std::chrono::milliseconds ready_line;
    // The longest the set-up may go without a line of output.
    std::chrono::milliseconds setup_silence;
};

inline constexpr StartupLimits startup_limits{
    .version_probe = std::chrono::seconds(30),
    .ready_line = ready_deadline,
    .setup_silence = std::chrono::seconds(300),
};

}  // namespace lumexa
