// What the core asks of the window system, and the callbacks the window system makes into
// the core. The GTK backend implements it for the real shell; a recording fake for tests.
#pragma once

#include "base/core.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumexa/bundle_config.hpp"

namespace lumexa {

template <class T>
using Result = std::expected<T, std::string>;

enum class RunEvent { Ready, Reopen, ExitRequested, Exit };

enum class WindowEvent { CloseRequested, Other };

// The core's side: everything the backend calls. All calls arrive on the main thread,
// except second_launch, which may arrive anywhere.
class DesktopEvents {
public:
    virtual ~DesktopEvents() = default;
    // The set-up hook; a failure aborts the launch.
    virtual Result<void> setup() = 0;
    virtual void run_event(RunEvent event) = 0;
    virtual void second_launch(std::vector<std::string> args, std::string cwd) = 0;
    // Returns true when the close must be prevented.
    virtual bool window_event(std::string_view label, WindowEvent event) = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Builds the application from the compiled-in configuration (single instance, window
    // state, icon, page scheme). Called once, before run_loop.
    virtual Result<void> build() = 0;
    // Runs the event loop until the application exits; returns the exit status.
    virtual int run_loop(DesktopEvents& events) = 0;

    // Folders of the user and of the application identifier.
    virtual Result<std::filesystem::path> home_dir() = 0;
    virtual Result<std::filesystem::path> log_dir() = 0;
    virtual Result<std::filesystem::path> app_support_dir() = 0;
    virtual Result<std::filesystem::path> download_dir() = 0;
    virtual std::filesystem::path temp_dir() = 0;
    virtual Result<std::filesystem::path> executable_path() = 0;

    // The address of an embedded page, e.g. "lumexa://localhost/".
    virtual std::string_view page_scheme() const = 0;

    // Windows. Creation and the show request happen on the main thread at set-up; the
    // other operations are requests that may come from any thread and are carried out on
    // the event loop.
    virtual Result<void> create_window(const bundle::WindowEntry& entry, std::string_view url) = 0;
    virtual bool window_exists(std::string_view label) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;

    // Hands work to the main loop; safe from any thread.
    virtual void post_main(std::function<void()> work) = 0;
    // Ends the event loop; the Exit event follows.
    virtual void request_exit(int status) = 0;
};

}  // namespace lumexa
