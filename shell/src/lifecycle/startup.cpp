#include "lifecycle/startup.hpp"

#include "app/lib.hpp"
#include "app/shell.hpp"

namespace lumexa {

void start_startup(App& app) {
    Shell& shell = app.shell();
    if (shell.quitting.load()) return;
    // The sequence itself lands with the platform lifecycle; until then nothing runs.
}

}  // namespace lumexa
