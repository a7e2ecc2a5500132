#include "lifecycle/startup.hpp"

#include "app/lib.hpp"
#include "app/shell.hpp"
#include "app/splash.hpp"

namespace lumexa {

void start_startup(App& app) {
    Shell& shell = app.shell();
    if (shell.quitting.load()) return;
    if (shell.starting.exchange(true)) return;
    // The platform's steps come with the lifecycle; for now a run only opens its phase.
    splash_reset(shell.splash, "正在打开");
    shell.starting.store(false);
}

}  // namespace lumexa
