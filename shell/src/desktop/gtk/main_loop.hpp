// Handing work to the GTK main loop, and keeping C++ exceptions out of GLib's C frames.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

// Queued for the main loop from any thread, never run on the caller's thread; never blocks.
void queue_on_main(std::function<void()> work);

// The core's callbacks are called from GLib signal handlers: an exception must not unwind
// through GLib's C frames, so it ends here, logged.
template <class F>
void guarded(std::string_view what, F&& callback) {
    try {
        callback();
    } catch (const std::exception& e) {
        LOG_ERROR(log_target::desktop, "callback.failed callback={} error={}", what, e.what());
    } catch (...) {
        LOG_ERROR(log_target::desktop, "callback.failed callback={} error={}", what, "unknown exception");
    }
}

}  // namespace lumexa
