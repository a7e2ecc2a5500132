// The start-up sequence: from the location check to the service shown in "main".
#pragma once

#include "base/core.hpp"

namespace lumexa {

class App;

// Starts the start-up task unless one is running or the shell is quitting.
void start_startup(App& app);

}  // namespace lumexa
