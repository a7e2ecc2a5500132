// The window "main" shows exactly two sources: the shell's own page and the current
// service. This module keeps it there and moves it between them.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "desktop/desktop.hpp"

namespace lumexa {

class App;

// Scheme, host and port; the port is the explicit one or the scheme's default.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    bool operator==(const Origin&) const = default;
};

// The origin of an address, or none for addresses that have no host.
std::optional<Origin> url_origin(const boost::urls::url_view& url);
std::optional<Origin> url_origin(std::string_view url);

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
