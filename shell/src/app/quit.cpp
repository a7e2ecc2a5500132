#include "app/quit.hpp"

#include "app/lib.hpp"
#include "app/shell.hpp"

namespace lumexa {

void handle_menu_event(App& app, std::string_view id) {
    if (id != "quit") return;
    if (app.shell().quitting.exchange(true)) return;
    rt::spawn(quit_task(app));
}

rt::Task<void> quit_task(App& app) {
    // With no service there is no assistant turn to lose: the shell exits at once.
    app.desktop().request_exit(0);
    co_return;
}

}  // namespace lumexa
