#include "desktop/gtk/web_policies.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <libsoup/soup.h>

#include "desktop/gtk/glib_ptr.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/url.hpp"
#include "desktop/gtk/main_loop.hpp"

namespace lumexa {

namespace {

// How often one load of the shell's may be cancelled by the outgoing page and asked for again.
// The outgoing page's own navigations are refused meanwhile, so one more try is what a load
// normally needs; the bound only ends a loop nobody foresaw.
constexpr unsigned shell_load_attempts = 20;
// After this many tries in vain with the outgoing page's timers stopped, the page's web process
// is ended: something else of it keeps navigating.
constexpr unsigned quiet_attempts = 2;

std::string uri_of(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// A form's post, or anything else that sends a body.
bool sends_body(WebKitURIRequest* request) {
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    return method != nullptr && g_ascii_strcasecmp(method, "GET") != 0 && g_ascii_strcasecmp(method, "HEAD") != 0;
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

void shell_load_lost(NativeWindow& w, const char* reason);

gboolean decide_navigation_action(NativeWindow& w, WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
    std::string uri = uri_of(uri_request);
    // WebKit asks this for every frame and does not say which one. A load the shell asked for
    // is the window's own; anything else may be a frame's.
    NavigationStarter starter = starter_of(w, uri);
    if (starter == NavigationStarter::Shell && w.pending_load && w.pending_load->attempts > 0)
        starter = NavigationStarter::ShellAgain;
    NavigationFrame frame = starter == NavigationStarter::Page ? NavigationFrame::Unknown : NavigationFrame::Main;
    if (starter == NavigationStarter::Page && w.pending_load) {
        // Until the shell's load commits, the window's only redirect is of that load; every
        // other navigation is the outgoing page's, and would cancel the shell's.
        if (webkit_navigation_action_is_redirect(action) && w.shell_loads.empty())
            frame = NavigationFrame::Main;
        else
            starter = NavigationStarter::OutgoingPage;
    }
    const NavigationRequest request{
        .url = uri,
        .document_url = w.committed_url,
        .frame = frame,
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        .has_body = sends_body(uri_request),
        .starter = starter,
    };
    const NavigationVerdict verdict = ask(w, request);
    // A load of the shell's that is refused never commits: the outgoing page is free again.
    if (starter == NavigationStarter::Shell || starter == NavigationStarter::ShellAgain) {
        if (verdict == NavigationVerdict::Allow) {
            w.pending_load->decided = true;
            // The view names the shell's load as soon as it is asked for, so a start seen
            // before its first decision was the outgoing page's own (a reload allowed just
            // before): the shell's load has not begun.
            if (starter == NavigationStarter::Shell) w.pending_load->started = false;
        } else
            w.pending_load.reset();
    }
    // WebKit drops a load it was told to go on with, without a word, when the page it is
    // leaving asks for another navigation before that load began.
    if (starter == NavigationStarter::OutgoingPage && w.pending_load->decided && !w.pending_load->started)
        shell_load_lost(w, "interrupted");
    switch (verdict) {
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
    if (previous.empty() || !w.shell_loads.empty() || w.pending_load) return;
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(w.view));
    const char* back_uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    if (back_uri != nullptr && previous == back_uri)
        webkit_web_view_go_back(w.view);
    else
        webkit_web_view_load_uri(w.view, previous.c_str());
}

bool is_pending_load(const NativeWindow& w, const std::string& uri) {
    return w.pending_load && (uri == w.pending_load->url || uri == w.pending_load->written);
}

std::string origin_text(const std::string& uri) {
    std::string origin = origin_key(uri.c_str());
    if (origin.ends_with(':')) origin.pop_back();  // no port
    return origin.empty() ? "-" : origin;
}

// Runs a step of the window's once the signal at hand is over: WebKit does not expect a new
// load, or the end of a web process, from inside its own callbacks. Nothing runs once the
// window is gone.
void after_signal(NativeWindow& w, void (*step)(NativeWindow&)) {
    struct Later {
        GObjectPtr<WebKitWebView> view;
        void (*step)(NativeWindow&);
    };
    auto* later = new Later{GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(w.view))), step};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Later*>(data);
            if (NativeWindow* native = native_of(l->view.get())) l->step(*native);
            return G_SOURCE_REMOVE;
        },
        later, [](gpointer data) { delete static_cast<Later*>(data); });
}

void load_pending_again(NativeWindow& w) {
    if (!w.pending_load || w.pending_load->ending_page) return;
    const NativeWindow::PendingLoad before = *w.pending_load;
    load_shell_address(w, before.url);
    w.pending_load->attempts = before.attempts + 1;
    // A try that began is cancelled by this one, and says so.
    w.pending_load->own_cancels = before.own_cancels + (before.started ? 1 : 0);
}

// Stops what keeps the outgoing page navigating, its timers above all (a page that reloads when
// its requests fail, one that moves elsewhere every so often), without ending it: the window
// still shows it until the shell's load commits.
void quiet_outgoing_page(NativeWindow& w) {
    static constexpr std::string_view script =
        "(() => { const last = setTimeout(() => {}, 0);"
        " for (let id = 0; id <= last; ++id) { clearTimeout(id); clearInterval(id); }"
        " const frame = requestAnimationFrame(() => {});"
        " for (let id = 0; id <= frame; ++id) cancelAnimationFrame(id); })();";
    LOG_INFO(log_target::desktop, "window.outgoing_page_quieted origin={}", origin_text(w.committed_url));
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Ends the outgoing page's web process, unless the shell's load has landed meanwhile: its
// scripts cannot cancel the load once more, and the load is asked for again when it has gone.
void end_outgoing_page(NativeWindow& w) {
    if (!w.pending_load || !w.pending_load->ending_page) return;
    LOG_INFO(log_target::desktop, "window.outgoing_page_ended origin={}", origin_text(w.committed_url));
    webkit_web_view_terminate_web_process(w.view);
    // WebKit reports the end at once; should it not have (there was no process to end), the
    // load goes ahead all the same.
    if (w.pending_load && std::exchange(w.pending_load->ending_page, false)) load_pending_again(w);
}

// The shell's load did not land: the outgoing page cancelled it or made WebKit drop it, or its
// document lost to one the page asked for. It is asked for again, a bounded number of times,
// and the outgoing page is stopped first, so that the next try does not lose the same way: its
// timers, and if that is not enough its web process. The page is going away in any case: the
// shell has sent the window elsewhere.
void shell_load_lost(NativeWindow& w, const char* reason) {
    // Asked for again already, or once the page has gone.
    if (w.pending_load->ending_page || w.pending_load->again_queued) return;
    const NativeWindow::PendingLoad lost = *w.pending_load;
    if (lost.attempts + 1 >= shell_load_attempts) {
        LOG_WARN(log_target::desktop, "window.load_lost origin={} attempts={} reason={}", origin_text(lost.url),
                 lost.attempts + 1, reason);
        w.pending_load.reset();
        return;
    }
    LOG_INFO(log_target::desktop, "window.load_again origin={} attempt={} reason={}", origin_text(lost.url),
             lost.attempts + 2, reason);
    if (!w.committed_url.empty() && lost.attempts >= quiet_attempts) {
        w.pending_load->ending_page = true;
        after_signal(w, end_outgoing_page);
        return;
    }
    if (!w.committed_url.empty()) quiet_outgoing_page(w);
    w.pending_load->again_queued = true;
    after_signal(w, load_pending_again);
}

// The document that committed ends the shell's load on its way: it is that load's, unless it
// is of another origin, which only a page's navigation that got through could be.
void settle_shell_load(NativeWindow& w) {
    if (!w.pending_load) return;
    if (origin_key(w.committed_url.c_str()) == origin_key(w.pending_load->url.c_str())) {
        w.pending_load.reset();
        return;
    }
    shell_load_lost(w, "superseded");
}

void report_load(NativeWindow& w, PageLoadEvent event) {
    const std::string address = w.load_url.empty() ? w.requested_url : w.load_url;
    if (w.events) guarded("page_load", [&] { w.events->page_load(w.label, event, address); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->load_committed = false;
            w->load_url = uri ? uri : "";
            if (is_pending_load(*w, w->load_url)) w->pending_load->started = true;
            report_load(*w, PageLoadEvent::Started);
            return;
        case WEBKIT_LOAD_REDIRECTED: w->load_url = uri ? uri : ""; return;
        case WEBKIT_LOAD_COMMITTED:
            // A new document: the channels of the one before it deliver no more, and from here
            // on the page's messages are this document's.
            w->previous_committed_url = std::exchange(w->committed_url, uri ? uri : "");
            w->load_url = w->committed_url;
            w->load_committed = true;
            w->page->set_origin(origin_key(uri));
            w->page->document.fetch_add(1);
            settle_shell_load(*w);
            if (std::exchange(w->redraw_after_commit, false)) {
                gtk_widget_hide(GTK_WIDGET(view));
                gtk_widget_show(GTK_WIDGET(view));
            }
            if (auto verdict = ask_again(*w, w->committed_url, NavigationFrame::Main);
                verdict && *verdict != NavigationVerdict::Allow)
                restore_page(*w, w->previous_committed_url);
            return;
        case WEBKIT_LOAD_FINISHED: report_load(*w, PageLoadEvent::Finished); return;
    }
}

// WebKit refuses a redirect to an address of another scheme by itself, without asking, once
// it has committed the redirect's empty document in the window: the gate decides the address
// as the page's own navigation, and the page before comes back.
bool refused_redirect(const NativeWindow& w, const std::string& failed) {
    return w.load_committed && failed != w.committed_url && scheme_of(failed) != scheme_of(w.committed_url);
}

void refuse_redirect(NativeWindow& w, const std::string& redirect_target) {
    const NavigationVerdict verdict = ask(w, NavigationRequest{.url = redirect_target,
                                                               .document_url = w.previous_committed_url,
                                                               .frame = NavigationFrame::Main,
                                                               .user_gesture = false,
                                                               .starter = NavigationStarter::Page});
    if (verdict != NavigationVerdict::Allow) restore_page(w, w.previous_committed_url);
}

// How a load ends that another navigation of the window cut short: cancelled, or interrupted
// before its document came.
bool cut_short(const GError* error) {
    return error != nullptr &&
           (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
}

// Only the window's own page fails this way. One that was let go on until its document was
// known is decided now. No failure puts up WebKit's error page: the window shows the shell's
// page or the service's and nothing else, and an error page for a load the shell has moved on
// from (the service's page, once the service stopped) would take the place of the page the
// shell asked for meanwhile, without asking anyone. The page before stays instead.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const std::string failed = failing_uri ? failing_uri : "";
    w->load_url = failed;
    if (is_pending_load(*w, failed)) {
        if (cut_short(error) && w->pending_load->own_cancels > 0)
            --w->pending_load->own_cancels;
        else if (cut_short(error))
            shell_load_lost(*w, "cancelled");
        else
            w->pending_load.reset();  // it ended, and would again: there is nothing to win over
        return TRUE;
    }
    if (refused_redirect(*w, failed)) {
        refuse_redirect(*w, failed);
        return TRUE;
    }
    (void)ask_again(*w, failed, NavigationFrame::Main);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->committed_url.clear();
    w->load_committed = false;
    w->page->set_origin({});
    w->page->document.fetch_add(1);
    if (!w->pending_load) return;
    w->redraw_after_commit = true;
    if (std::exchange(w->pending_load->ending_page, false)) {
        w->pending_load->again_queued = true;
        after_signal(*w, load_pending_again);
    } else if (w->shell_loads.empty())
        shell_load_lost(*w, "web process ended");  // the load on its way ended with it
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
    window.pending_load = NativeWindow::PendingLoad{.url = url, .written = url};
    webkit_web_view_load_uri(window.view, url.c_str());
    // The view names the pending address at once, in WebKit's own writing of it; not while it
    // is still busy with the end of the load before, when it may name that one's.
    if (const char* pending = webkit_web_view_get_uri(window.view);
        pending && !window.shell_loads.empty() && origin_key(pending) == origin_key(url.c_str())) {
        window.shell_loads.back().second = pending;
        window.pending_load->written = pending;
    }
}

void attach_download_hooks(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace lumexa
