#include "entry/run.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "children/shutdown.hpp"
#include "entry/commands.hpp"
#include "entry/setup.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/recheck.hpp"
#include "record/log.hpp"
#include "record/shell.hpp"
#include "record/window.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {
constexpr auto exit_grace = std::chrono::seconds(5);
}  // namespace

void exit_steps(App& app) {
    auto shell = app.try_shell();
    if (!shell) return;
    shell->quitting.exchange(true);
    rt::block_on(shutdown_children(children_of(app), exit_grace));
    // A tree kill still under way (one the shutdown could not wait for) must not leave its
    // stopped child behind for good: this process exits, or becomes the new release, next.
    proc::end_stopped_processes();
    shell_logger_flush();
}

Result<void> ShellEvents::setup() { return setup_shell(app_); }

void ShellEvents::run_event(RunEvent event) {
    switch (event) {
        case RunEvent::Exit: exit_steps(app_); break;
        case RunEvent::Reopen:
            focus_main_window(app_);
            start_recheck(app_);
            break;
        case RunEvent::ExitRequested:
        case RunEvent::Ready: break;
    }
}

void ShellEvents::second_launch(std::vector<std::string> /*args*/, std::string /*cwd*/) {
    LOG_INFO(log_target::lumexa, "single_instance.second_launch");
    focus_main_window(app_);
}

bool ShellEvents::window_event(std::string_view label, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    // Closing never ends the shell: the window only hides, and the service keeps running.
    (void)app_.desktop().hide_window(label);
    return true;
}

void ShellEvents::menu_event(std::string_view id) { handle_menu_event(app_, id); }

NavigationVerdict ShellEvents::decide_navigation(std::string_view /*label*/, const NavigationRequest& request) {
    return lumexa::decide_navigation(app_, request);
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

RunEnd run_app(Desktop& desktop, const AppContext& context) {
    if (auto built = desktop.build(); !built) {
        LOG_ERROR(log_target::lumexa, "shell.build_failed error={}", built.error());
        return RunEnd{.status = 1, .build_error = built.error(), .restart = std::nullopt};
    }
    // Lives until the process ends: tasks on the runtime hold references to it.
    auto* app = new App(desktop, context);
    auto* events = new ShellEvents(*app);
    RunEnd end;
    end.status = desktop.run_loop(*events);
    end.restart = app->restart_requested();
    return end;
}

}  // namespace lumexa
