// The application handle: what the framework holds for the application.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "record/config.hpp"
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
    struct Held {
        std::shared_ptr<Shell> shell;
        std::optional<std::filesystem::path> executable;
        std::optional<std::filesystem::path> restart;
    };
    Desktop& desktop_;
    const AppContext& context_;
    Guarded<Held> held_;
};

// Unminimizes, shows and focuses "main" when it exists; never fails; any thread.
void focus_main_window(App& app);

// Shows the file selected in the file manager, after making its path canonical, without
// waiting for the file manager. `done` is called once with the outcome: at once when the file
// cannot be resolved (gone meanwhile), else on the main loop once the desktop has its answer.
void reveal_in_file_manager(App& app, const std::filesystem::path& file, OpenerDone done);

}  // namespace lumexa
