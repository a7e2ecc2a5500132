// The Linux window system: GTK 3 and WebKitGTK behind the core's Desktop interface.
// This header stays free of GTK so that the process entry does not see it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"

namespace lumexa {

// The native parts of one window, for the backend's own later pieces (the page bridge
// attaches to the view's content manager). Defined in desktop/gtk/native_window.hpp.
struct NativeWindow;

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(DesktopSettings settings);

    // The first step of a launch, before the application context and the web view exist:
    // opens the display and registers the application on the session bus. True when another
    // instance of the shell runs already; then forward_launch is all that is left to do.
    Result<bool> register_instance();
    // Hands this launch's command line to the running instance; its exit status.
    int forward_launch();
    // The settings for the instance that runs the shell, after register_instance and before
    // build; the identifier stays the one the desktop was made with.
    void configure(DesktopSettings settings);
    ~GtkDesktop() override;
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    Result<void> build() override;
    int run_loop(DesktopEvents& events) override;

    Result<std::filesystem::path> home_dir() override;
    Result<std::filesystem::path> log_dir() override;
    Result<std::filesystem::path> app_support_dir() override;
    Result<std::filesystem::path> download_dir() override;
    std::filesystem::path temp_dir() override;
    std::optional<std::filesystem::path> runtime_dir() override;
    Result<std::filesystem::path> executable_path() override;

    std::string_view page_scheme() const override;

    Result<void> create_window(const bundle::WindowEntry& entry, std::string_view url) override;
    bool window_exists(std::string_view label) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;

    void post_main(std::function<void()> work) override;
    void request_exit(int status) override;

    Result<void> navigate_window(std::string_view label, std::string_view url) override;
    Result<void> install_menu(const MenuModel& menu) override;
    void open_external(std::string_view url, OpenerDone done) override;
    void reveal_file(const std::filesystem::path& file, OpenerDone done) override;
    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override;

    // For tests and diagnostics only; the shell itself never runs scripts in its pages.
    // Runs a script in the window's current page as the body of an async function (its
    // `return` value is the result; a promise is awaited) and answers with the result as
    // JSON text ("null" for undefined), or the error. Main thread only; `done` runs there.
    void evaluate_script(std::string_view label, const std::string& script,
                         std::function<void(Result<std::string>)> done);

    // Main thread only; none when no window has the label.
    NativeWindow* native_window(std::string_view label);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumexa
