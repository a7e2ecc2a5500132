#include "record/window.hpp"

#include "record/app.hpp"
#include "record/shell.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "base/log_targets.hpp"

#include <optional>
#include <string>
#include <utility>

namespace lumexa {

namespace {

// The gate of this application's window "main": only this module reads or changes it.
struct WindowGate {
    Guarded<NavGate> gate;
};

Guarded<NavGate>& gate_of(App& app) { return app.module_state<WindowGate>()->gate; }

void open_externally(App& app, std::string_view scheme, std::string_view url) {
    LOG_INFO(log_target::window, "nav.external scheme={}", scheme);
    // The window goes on while the opener runs; its failure is logged when it is known.
    app.desktop().open_external(url, [scheme = std::string(scheme)](Result<void> opened) {
        if (!opened) LOG_WARN(log_target::window, "nav.open_failed scheme={} error={}", scheme, opened.error());
    });
}

enum class Outcome { Allow, Deny, External, Undecided };

// The empty documents a page makes for its frames, whatever query or fragment they carry.
bool is_blank_frame(std::string_view scheme, std::string_view text) {
    if (scheme != "about") return false;
    std::string_view rest = text.substr(scheme.size() + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest == "blank" || rest == "srcdoc";
}

// A navigation's address as the rules look at it.
struct Target {
    std::string_view text;
    std::optional<Url> parsed;
    std::string scheme;
    std::optional<Origin> origin;

    explicit Target(std::string_view url) : text(url) {
        if (auto r = parse_url(url)) parsed = std::move(*r);
        // An address the parser refuses is never allowed or opened, only named in the log.
        scheme = parsed ? parsed->scheme : scheme_of(text);
        origin = parsed ? url_origin(*parsed) : std::nullopt;
    }
    bool is(const std::optional<Origin>& other) const { return origin && other && *origin == *other; }
    bool external() const { return parsed && is_external_scheme(scheme); }
};

Outcome new_window_rule(const Shell& shell, const Target& t) {
    if (!t.external()) return Outcome::Deny;
    const auto& home = shell.home_origin;
    if (!t.origin && !home) return Outcome::Deny;
    if (t.is(home)) return Outcome::Deny;
    return Outcome::External;
}

// The shell's own loads of the window, under the gate's lock: only these use the pass, and
// each of them ends the window's first load.
Outcome shell_load_rule(const Shell& shell, NavGate& gate, const Target& t, bool latest) {
    const bool first = std::exchange(gate.first_home_load, false);
    if (!latest) return Outcome::Deny;
    if (t.is(gate.current)) return Outcome::Allow;
    if (t.is(shell.home_origin))
        return std::exchange(gate.allow_home_once, false) || first ? Outcome::Allow : Outcome::Deny;
    return t.external() ? Outcome::External : Outcome::Deny;
}

// An address elsewhere that a page asks for. The window never learns which document asked in
// time to keep the request from leaving, so only the user's own request goes to the system
// opener, which sends nothing from here; a page's script, or a form's body, gets nothing.
Outcome elsewhere_rule(const Target& t, const NavigationRequest& request) {
    if (!t.external()) return Outcome::Deny;
    return request.user_gesture && !request.has_body ? Outcome::External : Outcome::Deny;
}

// The shell's latest load once more, after the outgoing page cancelled it before its document
// came: it goes where the gate still says the window belongs. Its first try used the pass.
Outcome shell_again_rule(const Shell& shell, const NavGate& gate, const Target& t) {
    if (t.is(gate.current)) return Outcome::Allow;
    return !gate.current && t.is(shell.home_origin) ? Outcome::Allow : Outcome::Deny;
}

// Addresses no page may have: the shell's own page, and that of the service that has gone.
bool kept_from_pages(const Shell& shell, const NavGate& gate, const Target& t) {
    return t.is(shell.home_origin) || t.is(gate.gone);
}

// The page's own navigation of the window: never to the shell's page, nor to a blank one.
Outcome page_main_rule(const Shell& shell, const NavGate& gate, const Target& t, const NavigationRequest& request) {
    if (t.is(gate.current)) return Outcome::Allow;
    if (kept_from_pages(shell, gate, t)) return Outcome::Deny;
    return elsewhere_rule(t, request);
}

Outcome frame_rule(const Shell& shell, const NavGate& gate, const Target& t, const NavigationRequest& request) {
    if (t.is(gate.current)) return Outcome::Allow;
    if (kept_from_pages(shell, gate, t)) return Outcome::Deny;
    if (t.parsed && is_blank_frame(t.scheme, t.text) && gate.current) {
        // Only the service's own page may have blank frames.
        const std::optional<Origin> document =
            request.document_url.empty() ? std::nullopt : url_origin(request.document_url);
        if (document && *document == *gate.current) return Outcome::Allow;
    }
    return elsewhere_rule(t, request);
}

Outcome navigation_rule(App& app, const Target& t, const NavigationRequest& request) {
    const Shell& shell = app.shell();
    return gate_of(app).with([&](NavGate& gate) {
        switch (request.starter) {
            case NavigationStarter::Shell: return shell_load_rule(shell, gate, t, true);
            case NavigationStarter::SupersededShell: return shell_load_rule(shell, gate, t, false);
            case NavigationStarter::ShellAgain: return shell_again_rule(shell, gate, t);
            // Whatever it asks for, the shell has already sent the window elsewhere.
            case NavigationStarter::OutgoingPage: return Outcome::Deny;
            case NavigationStarter::Page: break;
        }
        if (request.frame == NavigationFrame::Main) return page_main_rule(shell, gate, t, request);
        const Outcome framed = frame_rule(shell, gate, t, request);
        if (request.frame == NavigationFrame::Sub) return framed;
        // Only a blank address, which loads nothing from anywhere, can wait for its document.
        return framed == page_main_rule(shell, gate, t, request) ? framed : Outcome::Undecided;
    });
}

// Logs the outcome and opens an external address; true for an allowed one.
NavigationVerdict conclude(App& app, const Target& t, Outcome outcome) {
    switch (outcome) {
        case Outcome::Allow:
            LOG_INFO(log_target::window, "nav.allow scheme={} host={}", t.scheme,
                     t.origin ? t.origin->host : std::string());
            return NavigationVerdict::Allow;
        case Outcome::Deny:
            LOG_WARN(log_target::window, "nav.denied scheme={}", t.scheme);
            return NavigationVerdict::Refuse;
        case Outcome::External: open_externally(app, t.scheme, t.parsed->href()); return NavigationVerdict::Refuse;
        case Outcome::Undecided:
            // Nothing is decided yet, so nothing is logged: the second question is.
            return NavigationVerdict::AskAgainWithFrame;
    }
    return NavigationVerdict::Refuse;
}
}  // namespace

bool is_external_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

bool decide_navigation(App& app, std::string_view text, bool is_new_window) {
    const Target t(text);
    if (is_new_window) return conclude(app, t, new_window_rule(app.shell(), t)) == NavigationVerdict::Allow;
    const NavigationRequest request{.url = text,
                                    .document_url = {},
                                    .frame = NavigationFrame::Main,
                                    .user_gesture = false,
                                    .starter = NavigationStarter::Shell};
    return conclude(app, t, navigation_rule(app, t, request)) == NavigationVerdict::Allow;
}

NavigationVerdict decide_navigation(App& app, const NavigationRequest& request) {
    const Target t(request.url);
    return conclude(app, t, navigation_rule(app, t, request));
}

void handle_page_load(PageLoadEvent event, std::string_view text) {
    const char* name = event == PageLoadEvent::Started ? "Started" : "Finished";
    // Before the first document has an address there is no origin to name.
    if (text.empty()) {
        LOG_INFO(log_target::window, "window.page_load event={} origin=-", name);
        return;
    }
    auto parsed = parse_url(text);
    std::string scheme = parsed ? parsed->scheme : scheme_of(text);
    std::string host = parsed && !parsed->host.empty() ? parsed->host : "-";
    LOG_INFO(log_target::window, "window.page_load event={} origin={}://{}", name, scheme, host);
}

NavGate nav_gate_now(App& app) { return gate_of(app).copy(); }

void navigate_home(App& app) {
    Shell& shell = app.shell();
    gate_of(app).with([](NavGate& gate) {
        if (gate.current) gate.gone = std::exchange(gate.current, std::nullopt);
        gate.allow_home_once = true;
    });
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    if (auto r = desktop.navigate_window("main", shell.home_url); !r)
        LOG_WARN(log_target::window, "window.navigate_failed error={}", r.error());
}

void navigate_to_service(App& app, const std::string& service_url) {
    Shell& shell = app.shell();
    gate_of(app).with([&](NavGate& gate) {
        gate.current = url_origin(service_url);
        gate.allow_home_once = false;
    });
    // The gate's lock is given back before the splash lock is taken.
    splash_release_channel(shell.splash);
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    if (auto r = desktop.navigate_window("main", service_url); !r)
        LOG_WARN(log_target::window, "window.navigate_failed error={}", r.error());
}

}  // namespace lumexa
