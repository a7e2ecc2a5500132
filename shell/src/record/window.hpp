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
// and mail addresses go to the system opener instead. Without a new window this is the
// window's load of an address the shell asked for; any other navigation is decided by the
// overload below.
bool decide_navigation(App& app, std::string_view url, bool is_new_window);
// A navigation in "main" of any starter and document. Only the shell's own latest load uses
// the one pass to the shell's page; a load the shell asked for that a later one replaced is
// refused and opens nothing, and so is anything the outgoing page asks for while the shell's
// load is on its way. The page's own navigations of the window follow the window's rule except
// that the shell's page and about addresses are refused. Frames of the service's page may load
// about:blank and about:srcdoc. An address of elsewhere goes to the system opener only when the
// user started it and it sends no body (a page that merely frames another site, or a script
// that moves to one, starts no browser and sends nothing there). When the document is unknown
// and the two rules differ, which only a blank address can make them, the answer waits for it.
NavigationVerdict decide_navigation(App& app, const NavigationRequest& request);

void handle_page_load(PageLoadEvent event, std::string_view url);

// A copy of the gate the navigation rule reads: which service "main" may show, and whether
// the shell's own page may pass once.
NavGate nav_gate_now(App& app);

void navigate_home(App& app);
void navigate_to_service(App& app, const std::string& service_url);

}  // namespace lumexa
