// The quit flow of the menu's quit item.
#pragma once

#include "base/core.hpp"

#include <string_view>

#include "base/runtime.hpp"

namespace lumexa {

class App;

// Only "quit" is acted on; a quit already under way makes it do nothing.
void handle_menu_event(App& app, std::string_view id);
rt::Task<void> quit_task(App& app);

}  // namespace lumexa
