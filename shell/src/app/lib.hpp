// The run function, the run events and the application handle.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "app/downloads.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

struct Shell;

// What the framework holds for the application: the desktop, the context and the state
// registry with the one `Shell`.
class App {
public:
    App(Desktop& desktop, const AppContext& context) : desktop_(desktop), context_(context) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Desktop& desktop() const { return desktop_; }
    const AppContext& context() const { return context_; }

    // The first record handed in stays; a later one is discarded and false returned.
    bool manage(std::shared_ptr<Shell> shell);
    // None before the set-up hook stored it.
    std::shared_ptr<Shell> try_shell() const;
    // Only after set-up; asking earlier is a programming error.
    Shell& shell() const;

    // The running executable, whose folder an installed update replaces: the desktop's
    // answer, unless it was set here (tests point it at a copy of the application).
    Result<std::filesystem::path> running_executable() const;
    void set_running_executable(std::filesystem::path executable);

    // Asks the desktop to end the application; once its event loop has returned and the
    // Exit steps have run, `executable` is started in place of this process.
    void request_restart(std::filesystem::path executable);
    std::optional<std::filesystem::path> restart_requested() const;

    // Whether the set-up hook starts the start-up itself. Tests of single steps turn it off
    // and start what they need by hand.
    bool startup_at_setup = true;

private:
    Desktop& desktop_;
    const AppContext& context_;
    mutable std::mutex lock_;
    std::shared_ptr<Shell> shell_;
    std::optional<std::filesystem::path> executable_;
    std::optional<std::filesystem::path> restart_;
};

// The core's answers to the desktop's callbacks.
class ShellEvents final : public DesktopEvents {
public:
    explicit ShellEvents(App& app) : app_(app) {}
    Result<void> setup() override;
    void run_event(RunEvent event) override;
    void second_launch(std::vector<std::string> args, std::string cwd) override;
    bool window_event(std::string_view label, WindowEvent event) override;
    void menu_event(std::string_view id) override;
    bool decide_navigation(std::string_view label, std::string_view url) override;
    void new_window_requested(std::string_view label, std::string_view url) override;
    void page_load(std::string_view label, PageLoadEvent event, std::string_view url) override;
    std::optional<std::filesystem::path> download_requested(std::string_view url,
                                                            const std::filesystem::path& proposed) override;
    void download_finished(std::string_view url, std::optional<std::filesystem::path> file, bool success) override;
    InvokeAnswer invoke(const PageInvoke& call) override;

private:
    App& app_;
    // The download hook's own map of "main".
    DownloadMap downloads_;
};

// Builds the application and runs its event loop; returns the loop's exit status.
// A failed build ends the process with status 1.
int run(Desktop& desktop, const AppContext& context);

// How the event loop ended: its exit status, and the executable to start in place of the
// process when an installed update asked for a restart.
struct RunEnd {
    int status = 0;
    std::optional<std::filesystem::path> restart;
};
RunEnd run_app(Desktop& desktop, const AppContext& context);

// Replaces the process with `executable`, keeping the arguments after the first; returns
// only when that failed, with the reason.
std::string restart_process(const std::filesystem::path& executable, int argc, char** argv);

// After a restart the process still has the old release's children (the web engine's
// helpers); nothing in the new release knows them, so they are waited for here, each on its
// own, to leave no zombie behind. Call before anything is spawned.
void reap_inherited_children();

// Unminimizes, shows and focuses "main" when it exists; never fails; any thread.
void focus_main_window(App& app);

// Shows the file selected in the file manager, after making its path canonical; a file
// that cannot be resolved (gone meanwhile) is a failure.
Result<void> reveal_in_file_manager(App& app, const std::filesystem::path& file);

// The Exit steps: quitting set, children stopped (blocking the caller), log flushed.
void exit_steps(App& app);

}  // namespace lumexa
