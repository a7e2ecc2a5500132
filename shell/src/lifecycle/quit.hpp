// The quit flow of the menu's quit item.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

class App;

// Only "quit" is acted on; a quit already under way makes it do nothing.
void handle_menu_event(App& app, std::string_view id);
rt::Task<void> quit_task(App& app);

// True when the shell may quit now: no service, no running turn, or the user said so.
rt::Task<bool> confirm_quit(App& app);
// The question itself, whatever the service says: true for "仍然退出"; Return answers wait.
rt::Task<bool> ask_quit_question(App& app);
// Returns only once quitting is acceptable: a user who chose to wait is asked again as soon
// as the service reports no running turn (probed every `pause`).
rt::Task<void> confirm_quit_or_wait(App& app, std::chrono::milliseconds pause = std::chrono::seconds(3));
}  // namespace lumexa
