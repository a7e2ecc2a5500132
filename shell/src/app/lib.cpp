/*
 * Keeps the application handle's shared state (the one `Shell` record, an executable override and
 * a pending restart path) behind one mutex, and routes the desktop's callbacks in `ShellEvents` to
 * the core's handlers. `run_app` builds the desktop, runs its event loop and then reads any
 * restart path that `request_restart` stored while the loop ran, so a restart is only acted on
 * after the loop has returned. `restart_process` and `reap_inherited_children` deal with the
 * process boundary: the first replaces the process, and the second waits for children that the
 * replaced process left behind.
 */
#include "app/lib.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/close_range.h>
#include <dirent.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fstream>

#include "app/commands.hpp"
#include "app/log.hpp"
#include "app/quit.hpp"
#include "app/window.hpp"
#include "app/shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "children/shutdown.hpp"
#include "lifecycle/recheck.hpp"

namespace lumexa {

namespace {
constexpr std::string_view target = "lumexa";
constexpr auto exit_grace = std::chrono::seconds(5);
}  // namespace

// Only the first record is stored; a second call leaves it in place and returns false.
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

// Aborts rather than returning an empty reference, so callers need no null check after set-up.
Shell& App::shell() const {
    auto shell = try_shell();
    if (!shell) {
        std::fputs("lumexa: the shell record was asked for before set-up stored it\n", stderr);
        std::abort();
    }
    return *shell;  // the registry keeps it alive until the process ends
}

// An override set under the lock wins; otherwise the desktop is asked, outside the lock.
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

// The path is stored before the exit request, so `restart_requested`, read after the loop returns,
// already sees it.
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

// `exchange(true)` sets quitting whatever its earlier value, so a quit already in progress from
// the menu does not skip these steps; the caller blocks while `shutdown_children` stops the
// children with the 5 s grace.
void exit_steps(App& app) {
    auto shell = app.try_shell();
    if (!shell) return;
    shell->quitting.exchange(true);
    rt::block_on(shutdown_children(shell->children, exit_grace));
    shell_logger_flush();
}

Result<void> ShellEvents::setup() { return setup_shell(app_); }

void ShellEvents::run_event(RunEvent event) {
    // Reopen both brings the window forward and starts a recheck; ExitRequested and Ready need
    // nothing here.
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

// True only for CloseRequested, after the hide request; every other event yields false.
bool ShellEvents::window_event(std::string_view label, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    // Closing never ends the shell: the window only hides, and the service keeps running.
    (void)app_.desktop().hide_window(label);
    return true;
}

void ShellEvents::menu_event(std::string_view id) { handle_menu_event(app_, id); }

// The same decision serves new windows with the flag set to true; there the answer is discarded.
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

int run(Desktop& desktop, const AppContext& context) { return run_app(desktop, context).status; }

// A failed build exits with status 1 and never returns; the App and ShellEvents are never freed.
RunEnd run_app(Desktop& desktop, const AppContext& context) {
    if (auto built = desktop.build(); !built) {
        LOG_ERROR(target, "shell.build_failed error={}", built.error());
        std::fprintf(stderr, "lumexa: %s\n", built.error().c_str());
        std::exit(1);
    }
    // Lives until the process ends: tasks on the runtime hold references to it.
    auto* app = new App(desktop, context);
    auto* events = new ShellEvents(*app);
    RunEnd end;
    end.status = desktop.run_loop(*events);
    end.restart = app->restart_requested();
    return end;
}

// The first argument becomes the executable path and the rest are kept: with argc 3 the new argv
// is [executable, argv[1], argv[2]].
std::string restart_process(const std::filesystem::path& executable, int argc, char** argv) {
    std::vector<std::string> args{executable.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Nothing this process opened may live on in the new one: a descriptor still held would
    // keep, for instance, the single-instance name on the session bus taken.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(executable.c_str(), pointers.data());
    // Reaching here means execv failed; errno is read at once, before the logging calls can
    // overwrite it.
    std::string why = std::strerror(errno);
    LOG_ERROR(target, "shell.restart_failed path={} error={}", path_text(executable), why);
    shell_logger_flush();
    return why;
}

// Finds this process's children by scanning /proc for entries whose parent pid equals our own.
void reap_inherited_children() {
    const pid_t self = ::getpid();
    std::vector<pid_t> inherited;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Skips entries that are not whole numbers: "self" stops at once and "12a" leaves a
            // trailing character.
            if (end == e->d_name || *end != 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0;
            // Parsing starts after the last ')', so for "77 (a) b) S 4321 ..." the state is 'S'
            // and ppid is 4321.
            if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
            if (ppid == self) inherited.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(proc);
    }
    // Each pid gets its own detached thread that retries waitpid on EINTR; any other failure ends
    // that thread silently.
    for (pid_t pid : inherited)
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
}

}  // namespace lumexa
