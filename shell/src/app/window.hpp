// The window "main" shows exactly two sources: the shell's own page and the current
// service. This module keeps it there and moves it between them.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/origin.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

class App;

struct NavGate {
    // The origin of the service "main" may show, once one is running.
    std::optional<Origin> current;
    // Lets one load of the shell's own page pass.
    bool allow_home_once = true;
};

bool is_external_scheme(std::string_view scheme);

// True lets the navigation of "main" go on. A new-window request is never allowed; web
// and mail addresses go to the system opener instead.
bool decide_navigation(App& app, std::string_view url, bool is_new_window);

void handle_page_load(PageLoadEvent event, std::string_view url);

void navigate_home(App& app);
void navigate_to_service(App& app, const std::string& service_url);

}  // namespace lumexa
