#include "record/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace lumexa {

bool App::manage(std::shared_ptr<Shell> shell) {
    std::lock_guard lock(lock_);
    if (shell_) return false;
    shell_ = std::move(shell);
    return true;
}

std::shared_ptr<Shell> App::try_shell() const {
    std::lock_guard lock(lock_);
    return shell_;
}

Shell& App::shell() const {
    auto shell = try_shell();
    if (!shell) {
        std::fputs("lumexa: the shell record was asked for before set-up stored it\n", stderr);
        std::abort();
    }
    return *shell;  // the registry keeps it alive until the process ends
}

Result<std::filesystem::path> App::running_executable() const {
    {
        std::lock_guard lock(lock_);
        if (executable_) return *executable_;
    }
    return desktop_.executable_path();
}

void App::set_running_executable(std::filesystem::path executable) {
    std::lock_guard lock(lock_);
    executable_ = std::move(executable);
}

void App::request_restart(std::filesystem::path executable) {
    {
        std::lock_guard lock(lock_);
        restart_ = std::move(executable);
    }
    desktop_.request_exit(0);
}

std::optional<std::filesystem::path> App::restart_requested() const {
    std::lock_guard lock(lock_);
    return restart_;
}

void focus_main_window(App& app) {
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    // Each request is independent: a failed one does not stop the next.
    (void)desktop.unminimize_window("main");
    (void)desktop.show_window("main");
    (void)desktop.focus_window("main");
}

void reveal_in_file_manager(App& app, const std::filesystem::path& file, OpenerDone done) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(file, ec);
    if (ec) {
        if (done) done(std::unexpected(ec.message()));
        return;
    }
    app.desktop().reveal_file(canonical, std::move(done));
}

}  // namespace lumexa
