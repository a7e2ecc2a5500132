// The daily recheck after a reopen, and the watcher of the service's exit.
#pragma once

#include "base/core.hpp"

namespace lumexa {

class App;

// Starts the recheck task; it decides by itself whether there is anything to do.
void start_recheck(App& app);

}  // namespace lumexa
