// What the backend keeps of one window. Main thread only, except PageTracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/guarded.hpp"
#include "desktop/desktop.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/window_state.hpp"

namespace lumexa {

// Which document a web view shows, readable from any thread, so that a page's event channel
// can tell at once whether the document that created it is still there.
struct PageTracker {
    // False once the view is destroyed.
    std::atomic<bool> alive{true};
    // Counts the documents the view has committed (and its web process's deaths): a channel
    // belongs to the one document that was current when its page handed it over.
    std::atomic<std::uint64_t> document{0};
    // Main thread only; none once the view is gone.
    WebKitWebView* view = nullptr;

    // The origin ("scheme://host:port") of the document the view has committed. Not the view's
    // current address: that changes as soon as a load starts, while the old page still runs.
    std::string origin() const { return origin_.copy(); }
    void set_origin(std::string origin) {
        origin_.with([&](std::string& held) { held = std::move(origin); });
    }
    bool shows(std::uint64_t expected_document, const std::string& expected_origin) const {
        return alive.load() && document.load() == expected_document && origin() == expected_origin;
    }

private:
    Guarded<std::string> origin_;
};

// The comparable origin of an address as text, empty when it has none.
std::string origin_key(const char* uri);

struct NativeWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Owned here as well as by the view, so the page bridge can reach it at any time.
    GObjectPtr<WebKitUserContentManager> content_manager;
    // Where the window's hooks report; set before the window is created.
    DesktopEvents* events = nullptr;
    std::shared_ptr<PageTracker> page = std::make_shared<PageTracker>();
    // The address of the document the view has committed, empty before the first and after
    // its web process died. The page's messages and load-changed arrive in order on the main
    // loop, so a message read here belongs to this document.
    std::string committed_url;
    // The address the shell last asked the view to load. Until the first document commits,
    // every load is one of these, and WebKit may start one (the service's page, asked for
    // while the splash page's first load was still under way) before it names its address.
    std::string requested_url;
    // The loads the shell asked for whose navigation WebKit has not asked about yet, oldest
    // first, each as the shell wrote it and as WebKit writes it. WebKit asks about every one
    // of them in that order, also about those a later load replaced, and only later, on its
    // own time, among the questions about frames and the page's own navigations.
    std::deque<std::pair<std::string, std::string>> shell_loads;
    // Navigations let go on before it was known whether they are of the page or of a frame,
    // until their response, commit or failure says which.
    std::deque<std::string> awaiting_frame;
    // The shell's latest load until its document commits, as the shell wrote its address and
    // as WebKit writes it. Until then the outgoing page's navigations are refused, and a load
    // of it that the page cancelled is asked for again, a bounded number of times.
    struct PendingLoad {
        std::string url;
        std::string written;
        unsigned attempts = 0;
        // WebKit was told to go on with it, and then that it began.
        bool decided = false;
        bool started = false;
        // The outgoing page's web process is being ended, so that it cannot cancel the load
        // once more; the load is asked for again when it has.
        bool ending_page = false;
        // Asked for again already, once the signal at hand is over.
        bool again_queued = false;
        // Cancellations still to come of the shell's own earlier tries, which a later try of
        // the same address replaced: they say nothing of this one.
        unsigned own_cancels = 0;
    };
    std::optional<PendingLoad> pending_load;
    // The address the load events are about: of the load that started, was redirected,
    // committed or failed last. The view's own address moves on as soon as another load is
    // asked for, before the events of the one it replaces have all come.
    std::string load_url;
    // The load under way has committed its document, and the one the window had before it.
    bool load_committed = false;
    std::string previous_committed_url;
    // The view's web process ended: the first document of the next one is not always drawn
    // until the view is laid out again.
    bool redraw_after_commit = false;
    // The last size and position seen while the window was neither maximized nor full
    // screen, so that a maximized window comes back to a sensible size.
    WindowGeometry geometry;
    bool fullscreen = false;
};

// The record of a window or web view of ours, none for anything else.
NativeWindow* native_of(gpointer window_or_view);
void mark_native(gpointer window_or_view, NativeWindow* native);

}  // namespace lumexa
