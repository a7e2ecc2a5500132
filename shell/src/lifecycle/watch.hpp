// The watcher of the service's exit: what keeps "main" honest when the service ends.
#pragma once

#include "base/core.hpp"

#include "base/runtime.hpp"
#include "children/serve.hpp"

namespace lumexa {

class App;

// Waits for the service to end; one that ends by itself sends "main" back to the splash
// page with a problem the user can retry. Nothing restarts it.
rt::Task<void> watch_service_exit(App& app, ServiceRecord service);

}  // namespace lumexa
