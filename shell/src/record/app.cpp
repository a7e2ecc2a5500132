/*
 * Holds the application's mutable state behind one guard: each accessor reads or writes it inside
 * held_.with, so the shell record, the executable override, the pending restart path and the
 * per-module state are seen whole from any thread. Spawned tasks are counted through a shared
 * atomic that a guard object lowers when each task ends.
 */
#include "record/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace lumexa {

// Only the first record is stored; a later call keeps the held one and drops the one passed in.
bool App::manage(std::shared_ptr<Shell> shell) {
    return held_.with([&](Held& held) {
        if (held.shell) return false;
        held.shell = std::move(shell);
        return true;
    });
}

std::shared_ptr<Shell> App::try_shell() const {
    return held_.with([](const Held& held) { return held.shell; });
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
    // An override set through set_running_executable wins; otherwise the desktop is asked on every
    // call.
    if (auto set = held_.with([](const Held& held) { return held.executable; })) return *set;
    return desktop_.executable_path();
}

void App::set_running_executable(std::filesystem::path executable) {
    held_.with([&](Held& held) { held.executable = std::move(executable); });
}

void App::request_restart(std::filesystem::path executable) {
    // The path is stored before the exit is requested, so it is already in place when the exit is
    // handled.
    held_.with([&](Held& held) { held.restart = std::move(executable); });
    desktop_.request_exit(0);
}

std::optional<std::filesystem::path> App::restart_requested() const {
    return held_.with([](const Held& held) { return held.restart; });
}

std::shared_ptr<void> App::module_state_of(std::type_index type, std::shared_ptr<void> (*make)()) {
    return held_.with([&](Held& held) {
        // try_emplace adds an empty slot only for a new type, so make runs once per type, inside
        // the guard; two threads asking at once get the same object.
        auto [slot, made] = held.modules.try_emplace(type);
        if (made) slot->second = make();
        return slot->second;
    });
}

namespace {

struct AppTaskCount {
    std::shared_ptr<std::atomic<std::size_t>> count;
    // The count drops when the coroutine's locals are destroyed, whether the awaited task returned
    // or threw.
    ~AppTaskCount() { count->fetch_sub(1); }
};

rt::Task<void> counted_app_task(std::shared_ptr<std::atomic<std::size_t>> count, rt::Task<void> task) {
    AppTaskCount ending{std::move(count)};
    co_await std::move(task);
}

}  // namespace

void spawn_app_task(App& app, rt::Task<void> task) {
    // Counted before spawning, so a task that has started but not yet run is never missed.
    app.tasks_in_flight_->fetch_add(1);
    rt::spawn(counted_app_task(app.tasks_in_flight_, std::move(task)));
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
    // The error comes back through ec rather than as an exception; a file that cannot be resolved
    // reports its message to done at once, and a null done is skipped.
    auto canonical = std::filesystem::canonical(file, ec);
    if (ec) {
        if (done) done(std::unexpected(ec.message()));
        return;
    }
    app.desktop().reveal_file(canonical, std::move(done));
}

}  // namespace lumexa
