// The window "main" shows exactly two sources: the shell's own page and the current
// service. This module keeps it there and moves it between them.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/origin.hpp"
#include "record/nav_gate.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

class App;

bool is_external_scheme(std::string_view scheme);

// True lets the navigation of "main" go on. A new-window request is never allowed; web
// and mail addresses go to the system opener instead. This is the rule of the window's own
// page; a navigation that may be a frame's is decided by the overload below.
bool decide_navigation(App& app, std::string_view url, bool is_new_window);
// A navigation in "main" that may be of a frame: besides the gate's origins, frames of the
// service's page may load about:blank and about:srcdoc, and an address of elsewhere goes to
// the system opener only when the user started the navigation (a page that merely frames
// another site starts no browser); otherwise it is refused.
bool decide_navigation(App& app, const NavigationRequest& request);

void handle_page_load(PageLoadEvent event, std::string_view url);

void navigate_home(App& app);
void navigate_to_service(App& app, const std::string& service_url);

}  // namespace lumexa
