#include "desktop/gtk/web_policies.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <libsoup/soup.h>

#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/main_loop.hpp"

namespace lumexa {

namespace {

std::string uri_of(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Content-Disposition: attachment asks for a download whatever the type.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (headers == nullptr) return false;
    GCharPtr disposition;
    if (!soup_message_headers_get_content_disposition(headers, out_arg(disposition), nullptr)) return false;
    return disposition != nullptr && g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

// Which of the shell's loads a navigation is, if any: the latest one, or one that a later
// load replaced. Those before it were asked about already or never will be.
NavigationStarter starter_of(NativeWindow& w, const std::string& uri) {
    auto& loads = w.shell_loads;
    auto it = std::find_if(loads.begin(), loads.end(),
                           [&](const auto& load) { return load.first == uri || load.second == uri; });
    if (it == loads.end()) return NavigationStarter::Page;
    const bool latest = std::next(it) == loads.end();
    loads.erase(loads.begin(), std::next(it));
    return latest ? NavigationStarter::Shell : NavigationStarter::SupersededShell;
}

NavigationVerdict ask(NativeWindow& w, const NavigationRequest& request) {
    NavigationVerdict verdict = NavigationVerdict::Refuse;
    if (w.events) guarded("decide_navigation", [&] { verdict = w.events->decide_navigation(w.label, request); });
    return verdict;
}

// Asks again about a navigation that went on before its document was known, now that it is;
// none when it was not one of those.
std::optional<NavigationVerdict> ask_again(NativeWindow& w, const std::string& uri, NavigationFrame frame) {
    auto& waiting = w.awaiting_frame;
    auto it = std::find(waiting.begin(), waiting.end(), uri);
    if (it == waiting.end()) return std::nullopt;
    waiting.erase(it);
    return ask(w, NavigationRequest{.url = uri,
                                    .document_url = w.committed_url,
                                    .frame = frame,
                                    .user_gesture = false,
                                    .starter = NavigationStarter::Page});
}

void await_frame(NativeWindow& w, std::string uri) {
    // Frames that load blank documents are never heard of again; only the latest are kept.
    constexpr std::size_t kept = 256;
    if (w.awaiting_frame.size() >= kept) w.awaiting_frame.pop_front();
    w.awaiting_frame.push_back(std::move(uri));
}

gboolean decide_navigation_action(NativeWindow& w, WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = uri_of(webkit_navigation_action_get_request(action));
    // WebKit asks this for every frame and does not say which one. A load the shell asked
    // for is the window's own; anything else may be a frame's.
    const NavigationStarter starter = starter_of(w, uri);
    const NavigationRequest request{
        .url = uri,
        .document_url = w.committed_url,
        .frame = starter == NavigationStarter::Page ? NavigationFrame::Unknown : NavigationFrame::Main,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .starter = starter,
    };
    switch (ask(w, request)) {
        case NavigationVerdict::Allow: webkit_policy_decision_use(decision); break;
        case NavigationVerdict::AskAgainWithFrame:
            await_frame(w, std::move(uri));
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::Refuse: webkit_policy_decision_ignore(decision); break;
    }
    return TRUE;
}

gboolean decide_response(NativeWindow& w, WebKitPolicyDecision* decision) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The response says whose document it is.
    const std::string uri = uri_of(webkit_response_policy_decision_get_request(response_decision));
    const NavigationFrame frame = webkit_response_policy_decision_is_main_frame_main_resource(response_decision)
                                      ? NavigationFrame::Main
                                      : NavigationFrame::Sub;
    if (auto verdict = ask_again(w, uri, frame); verdict && *verdict != NavigationVerdict::Allow) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: return decide_navigation_action(*w, decision);
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const std::string uri = uri_of(webkit_navigation_action_get_request(action));
            if (w->events) guarded("new_window", [&] { w->events->new_window_requested(w->label, uri); });
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return decide_response(*w, decision);
    }
    return FALSE;
}

// window.open() comes here without a new-window decision first; a link with a target
// comes here only after one, which always refuses it. So each request reaches the core once,
// and no window is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const std::string uri = uri_of(action ? webkit_navigation_action_get_request(action) : nullptr);
    if (w->events) guarded("new_window", [&] { w->events->new_window_requested(w->label, uri); });
    return nullptr;
}

// A blank document commits at once, before anything else tells whose it is. When the window's
// page was not to have it, the page before comes back: from the back-forward cache, as it was,
// when it is the entry before, else loaded again. Not while a load of the shell's is on its way:
// that one is where the window goes.
void restore_page(NativeWindow& w, const std::string& previous) {
    if (previous.empty() || !w.shell_loads.empty()) return;
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(w.view));
    const char* back_uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    if (back_uri != nullptr && previous == back_uri)
        webkit_web_view_go_back(w.view);
    else
        webkit_web_view_load_uri(w.view, previous.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the channels of the one before it deliver no more, and from here on
        // the page's messages are this document's.
        const char* committed = webkit_web_view_get_uri(view);
        const std::string previous = std::exchange(w->committed_url, committed ? committed : "");
        w->page->set_origin(origin_key(committed));
        w->page->document.fetch_add(1);
        if (auto verdict = ask_again(*w, w->committed_url, NavigationFrame::Main);
            verdict && *verdict != NavigationVerdict::Allow)
            restore_page(*w, previous);
        return;
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri != nullptr && *uri != '\0' ? uri : w->requested_url;
    const PageLoadEvent page_event = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
    if (w->events) guarded("page_load", [&] { w->events->page_load(w->label, page_event, address); });
}

// Only the window's own page fails this way. One that was let go on until its document was
// known is decided now. No failure puts up WebKit's error page: the window shows the shell's
// page or the service's and nothing else, and an error page for a load the shell has moved on
// from (the service's page, once the service stopped) would take the place of the page the
// shell asked for meanwhile, without asking anyone. The page before stays instead.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    (void)ask_again(*w, failing_uri ? failing_uri : "", NavigationFrame::Main);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->committed_url.clear();
    w->page->set_origin({});
    w->page->document.fetch_add(1);
}

// What one download keeps between its events. The events object lives as long as the
// process; the window may not.
struct DownloadState {
    DesktopEvents* events = nullptr;
    std::string url;
    std::optional<std::filesystem::path> destination;
    bool refused = false;
    bool reported = false;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::optional<std::filesystem::path> chosen;
    guarded("download_requested", [&] {
        chosen = state->events->download_requested(state->url, std::filesystem::path(suggested ? suggested : ""));
    });
    if (!chosen) {
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    state->destination = *chosen;
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, chosen->c_str());
    return TRUE;
}

void report_download(WebKitDownload* download, DownloadState& state, bool success) {
    // A refused download never started for the shell, and a failure is followed by a
    // finished signal: each download is reported at most once.
    if (state.refused || state.reported) return;
    state.reported = true;
    std::optional<std::filesystem::path> file = state.destination;
    if (const char* written = webkit_download_get_destination(download); written != nullptr && *written != '\0')
        file = std::filesystem::path(written);
    guarded("download_finished", [&] { state.events->download_finished(state.url, file, success); });
}

void on_download_failed(WebKitDownload* download, GError*, gpointer data) {
    report_download(download, *static_cast<DownloadState*>(data), false);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    report_download(download, *static_cast<DownloadState*>(data), true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    NativeWindow* w = native_of(webkit_download_get_web_view(download));
    if (w == nullptr || w->events == nullptr) {
        webkit_download_cancel(download);
        return;
    }
    auto* state = new DownloadState;
    state->events = w->events;
    state->url = uri_of(webkit_download_get_request(download));
    g_object_set_data_full(G_OBJECT(download), "lumexa-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

}  // namespace

void attach_web_policies(NativeWindow& window) {
    window.page->view = window.view;
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), &window);
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
}

void load_shell_address(NativeWindow& window, const std::string& url) {
    window.requested_url = url;
    window.shell_loads.emplace_back(url, url);
    webkit_web_view_load_uri(window.view, url.c_str());
    // The view names the pending address at once, in WebKit's own writing of it.
    if (const char* pending = webkit_web_view_get_uri(window.view); pending && !window.shell_loads.empty())
        window.shell_loads.back().second = pending;
}

void attach_download_hooks(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace lumexa
