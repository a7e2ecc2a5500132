#include "app/lib.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/log.hpp"
#include "app/quit.hpp"
#include "app/window.hpp"
#include "app/shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "children/shutdown.hpp"
#include "lifecycle/recheck.hpp"

namespace lumexa {

namespace {
constexpr std::string_view target = "lumexa";
constexpr auto exit_grace = std::chrono::seconds(5);
}  // namespace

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

void focus_main_window(App& app) {
    Desktop& desktop = app.desktop();
    if (!desktop.window_exists("main")) return;
    // Each request is independent: a failed one does not stop the next.
    (void)desktop.unminimize_window("main");
    (void)desktop.show_window("main");
    (void)desktop.focus_window("main");
}

void exit_steps(App& app) {
    auto shell = app.try_shell();
    if (!shell) return;
    shell->quitting.exchange(true);
    rt::block_on(shutdown_children(shell->children, exit_grace));
    shell_logger_flush();
}

Result<void> ShellEvents::setup() { return setup_shell(app_); }

void ShellEvents::run_event(RunEvent event) {
    switch (event) {
        case RunEvent::Exit:
            exit_steps(app_);
            break;
        case RunEvent::Reopen:
            focus_main_window(app_);
            start_recheck(app_);
            break;
        case RunEvent::ExitRequested:
        case RunEvent::Ready:
            break;
    }
}

void ShellEvents::second_launch(std::vector<std::string> /*args*/, std::string /*cwd*/) {
    LOG_INFO(target, "single_instance.second_launch");
    focus_main_window(app_);
}

bool ShellEvents::window_event(std::string_view label, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    // Closing never ends the shell: the window only hides, and the service keeps running.
    (void)app_.desktop().hide_window(label);
    return true;
}

void ShellEvents::menu_event(std::string_view id) { handle_menu_event(app_, id); }

bool ShellEvents::decide_navigation(std::string_view /*label*/, std::string_view url) {
    return lumexa::decide_navigation(app_, url, false);
}

void ShellEvents::new_window_requested(std::string_view /*label*/, std::string_view url) {
    (void)lumexa::decide_navigation(app_, url, true);
}

void ShellEvents::page_load(std::string_view /*label*/, PageLoadEvent event, std::string_view url) {
    handle_page_load(event, url);
}

std::optional<std::filesystem::path> ShellEvents::download_requested(std::string_view url,
                                                                     const std::filesystem::path& proposed) {
    return lumexa::download_requested(app_, downloads_, std::string(url), proposed);
}

void ShellEvents::download_finished(std::string_view url, std::optional<std::filesystem::path> file, bool success) {
    lumexa::download_finished(app_, downloads_, std::string(url), std::move(file), success);
}

InvokeAnswer ShellEvents::invoke(const PageInvoke& call) { return invoke_page_command(app_, call); }

Result<void> reveal_in_file_manager(App& app, const std::filesystem::path& file) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(file, ec);
    if (ec) return std::unexpected(ec.message());
    return app.desktop().reveal_file(canonical);
}

int run(Desktop& desktop, const AppContext& context) {
    if (auto built = desktop.build(); !built) {
        LOG_ERROR(target, "shell.build_failed error={}", built.error());
        std::fprintf(stderr, "lumexa: %s\n", built.error().c_str());
        std::exit(1);
    }
    // Lives until the process ends: tasks on the runtime hold references to it.
    auto* app = new App(desktop, context);
    auto* events = new ShellEvents(*app);
    return desktop.run_loop(*events);
}

}  // namespace lumexa
