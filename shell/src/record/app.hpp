// The application handle: what the framework holds for the application.
#pragma once

#include "base/core.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "record/config.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

struct Shell;

// What the framework holds for the application: the desktop, the context and the state
// registry: the one `Shell`, and the state each module keeps for itself.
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

    // What one module alone keeps for the run, in a type of that module's own that no other
    // module names: one T per application, made on first use and kept as long as the
    // application. T guards itself.
    template <class T>
    std::shared_ptr<T> module_state() {
        return std::static_pointer_cast<T>(
            module_state_of(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
    }

    // Tasks started through spawn_app_task that have not ended yet.
    std::size_t tasks_in_flight() const { return tasks_in_flight_->load(); }

    // Whether the set-up hook starts the start-up itself. Tests of single steps turn it off
    // and start what they need by hand.
    bool startup_at_setup = true;

private:
    friend void spawn_app_task(App& app, rt::Task<void> task);

    struct Held {
        std::shared_ptr<Shell> shell;
        std::optional<std::filesystem::path> executable;
        std::optional<std::filesystem::path> restart;
        std::unordered_map<std::type_index, std::shared_ptr<void>> modules;
    };
    std::shared_ptr<void> module_state_of(std::type_index type, std::shared_ptr<void> (*make)());

    Desktop& desktop_;
    const AppContext& context_;
    Guarded<Held> held_;
    // Shared with each counted task, which may end after the application is gone.
    std::shared_ptr<std::atomic<std::size_t>> tasks_in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Starts a task of the application that nobody awaits (a start-up, a watcher, a check),
// counted in tasks_in_flight until it ends, however it ends.
void spawn_app_task(App& app, rt::Task<void> task);

// Unminimizes, shows and focuses "main" when it exists; never fails; any thread.
void focus_main_window(App& app);

// Shows the file selected in the file manager, after making its path canonical, without
// waiting for the file manager. `done` is called once with the outcome: at once when the file
// cannot be resolved (gone meanwhile), else on the main loop once the desktop has its answer.
void reveal_in_file_manager(App& app, const std::filesystem::path& file, OpenerDone done);

}  // namespace lumexa
