// Which page "main" may show besides the shell's own: the state the window's navigation
// rule reads and the start-up and the watcher change.
#pragma once

#include "base/core.hpp"

#include <optional>

#include "base/origin.hpp"

namespace lumexa {

struct NavGate {
    // The origin of the service "main" may show, once one is running.
    std::optional<Origin> current;
    // The origin of the service the window showed last, after it has gone: its page may still
    // reload or be clicked before the shell's page is in, and none of that is the system
    // opener's (a browser tab on a dead address, one per reload).
    std::optional<Origin> gone;
    // Lets one load of the shell's own page pass.
    bool allow_home_once = true;
    // The window's first load of the shell's own page is still to come. It passes whatever
    // the start-up has done by then: a fast start may already have given the window to the
    // service before that first load is decided.
    bool first_home_load = true;
};

}  // namespace lumexa
