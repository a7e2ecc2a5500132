#include "desktop/gtk/web_policies.hpp"

#include <filesystem>
#include <optional>
#include <string>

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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // WebKitGTK asks this for every frame and does not say which one, so the core gets
            // the committed page the frame would belong to and whether the user started it.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const std::string uri = uri_of(webkit_navigation_action_get_request(action));
            const NavigationRequest request{
                .url = uri,
                .document_url = w->committed_url,
                .frame = NavigationFrame::Unknown,
                .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
            };
            bool allow = false;
            if (w->events)
                guarded("decide_navigation", [&] { allow = w->events->decide_navigation(w->label, request); });
            if (allow)
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const std::string uri = uri_of(webkit_navigation_action_get_request(action));
            if (w->events) guarded("new_window", [&] { w->events->new_window_requested(w->label, uri); });
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            return FALSE;
        }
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: the channels of the one before it deliver no more, and from here on
        // the page's messages are this document's.
        const char* committed = webkit_web_view_get_uri(view);
        w->committed_url = committed ? committed : "";
        w->page->set_origin(origin_key(committed));
        w->page->document.fetch_add(1);
        return;
    }
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri != nullptr && *uri != '\0' ? uri : w->requested_url;
    const PageLoadEvent page_event = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
    if (w->events) guarded("page_load", [&] { w->events->page_load(w->label, page_event, address); });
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
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
}

void attach_download_hooks(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace lumexa
