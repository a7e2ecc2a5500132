#include "record/window.hpp"

#include "record/app.hpp"
#include "record/shell.hpp"
#include "base/log.hpp"
#include "base/url.hpp"

#include <cctype>

namespace lumexa {

namespace {
constexpr std::string_view target = "lumexa::window";

// The scheme for the log even when the parser refuses the rest of the address.
std::string scheme_of(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return scheme;
}

void open_externally(App& app, std::string_view scheme, std::string_view url) {
    LOG_INFO(target, "nav.external scheme={}", scheme);
    // The window goes on while the opener runs; its failure is logged when it is known.
    app.desktop().open_external(url, [scheme = std::string(scheme)](Result<void> opened) {
        if (!opened) LOG_WARN(target, "nav.open_failed scheme={} error={}", scheme, opened.error());
    });
}

bool decide(App& app, std::string_view text, bool is_new_window, const NavigationRequest* request);

// The empty documents a page makes for its frames, whatever query or fragment they carry.
bool is_blank_frame(std::string_view scheme, std::string_view text) {
    if (scheme != "about") return false;
    std::string_view rest = text.substr(scheme.size() + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest == "blank" || rest == "srcdoc";
}
}  // namespace

bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool decide_navigation(App& app, std::string_view text, bool is_new_window) {
    if (is_new_window) return decide(app, text, true, nullptr);
    const NavigationRequest request{.url = text, .document_url = {}, .frame = NavigationFrame::Main, .user_gesture = false};
    return decide(app, text, false, &request);
}

bool decide_navigation(App& app, const NavigationRequest& request) { return decide(app, request.url, false, &request); }

namespace {
// The one rule for both: a new-window request (no request), or a navigation in the window.
bool decide(App& app, std::string_view text, bool is_new_window, const NavigationRequest* request) {
    Shell& shell = app.shell();
    auto parsed = parse_url(text);
    // An address the parser refuses is never allowed or opened, only named in the log.
    std::string scheme = parsed ? parsed->scheme : scheme_of(text);
    std::optional<Origin> origin = parsed ? url_origin(*parsed) : std::nullopt;

    enum class Outcome { Allow, Deny, External } outcome;
    if (is_new_window) {
        if (!parsed || !is_external_scheme(scheme)) {
            outcome = Outcome::Deny;
        } else {
            const auto& home = shell.home_origin;
            if (!origin && !home)
                outcome = Outcome::Deny;
            else if (origin && home && *origin == *home)
                outcome = Outcome::Deny;
            else
                outcome = Outcome::External;
        }
    } else {
        const bool main_frame = request->frame == NavigationFrame::Main;
        // The document a frame would belong to: only the service's own page may have blank ones.
        const std::optional<Origin> document =
            main_frame || request->document_url.empty() ? std::nullopt : url_origin(request->document_url);
        outcome = shell.nav_gate.with([&](NavGate& gate) {
            if (origin && gate.current && *origin == *gate.current) {
                gate.first_home_load = false;
                return Outcome::Allow;
            }
            if (origin && shell.home_origin && *origin == *shell.home_origin) {
                bool once = gate.allow_home_once || gate.first_home_load;
                gate.allow_home_once = false;
                gate.first_home_load = false;
                return once ? Outcome::Allow : Outcome::Deny;
            }
            if (!main_frame && parsed && is_blank_frame(scheme, text) && document && gate.current &&
                *document == *gate.current)
                return Outcome::Allow;
            if (!parsed || !is_external_scheme(scheme)) return Outcome::Deny;
            return main_frame || request->user_gesture ? Outcome::External : Outcome::Deny;
        });
    }

    switch (outcome) {
        case Outcome::Allow:
            LOG_INFO(target, "nav.allow scheme={} host={}", scheme, origin ? origin->host : std::string());
            return true;
        case Outcome::Deny:
            LOG_WARN(target, "nav.denied scheme={}", scheme);
            return false;
        case Outcome::External:
            open_externally(app, scheme, parsed->href());
            return false;
    }
    return false;
}
}  // namespace

void handle_page_load(PageLoadEvent event, std::string_view text) {
    const char* name = event == PageLoadEvent::Started ? "Started" : "Finished";
    // Before the first document has an address there is no origin to name.
    if (text.empty()) {
        LOG_INFO(target, "window.page_load event={} origin=-", name);
        return;
    }
    auto parsed = parse_url(text);
    std::string scheme = parsed ? parsed->scheme : scheme_of(text);
    std::string host = parsed && !parsed->host.empty() ? parsed->host : "-";
    LOG_INFO(target, "window.page_load event={} origin={}://{}", name, scheme, host);
}

void navigate_home(App& app) {
    Shell& shell = app.shell();
    shell.nav_gate.with([](NavGate& gate) {
        gate.current.reset();
        gate.allow_home_once = true;
    });
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    if (auto r = desktop.navigate_window("main", shell.home_url); !r)
        LOG_WARN(target, "window.navigate_failed error={}", r.error());
}

void navigate_to_service(App& app, const std::string& service_url) {
    Shell& shell = app.shell();
    shell.nav_gate.with([&](NavGate& gate) {
        gate.current = url_origin(service_url);
        gate.allow_home_once = false;
    });
    // The gate's lock is given back before the splash lock is taken.
    splash_release_channel(shell.splash);
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    if (auto r = desktop.navigate_window("main", service_url); !r)
        LOG_WARN(target, "window.navigate_failed error={}", r.error());
}

}  // namespace lumexa
