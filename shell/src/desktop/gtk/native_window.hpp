// What the backend keeps of one window. Main thread only.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/gtk/window_state.hpp"

namespace lumexa {

struct NativeWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Owned here as well as by the view, so the page bridge can reach it at any time.
    WebKitUserContentManager* content_manager = nullptr;
    // The last size and position seen while the window was neither maximized nor full
    // screen, so that a maximized window comes back to a sensible size.
    WindowGeometry geometry;
    bool fullscreen = false;
};

}  // namespace lumexa
