/*
 * Spawns application tasks on the runtime, counting each in the shell's tasks_in_flight until its
 * coroutine ends; without a shell the task runs uncounted.
 */
#include "record/shell.hpp"

#include "record/app.hpp"

namespace lumexa {

namespace {

struct TaskCount {
    std::shared_ptr<Shell> shell;
    ~TaskCount() { shell->tasks_in_flight.fetch_sub(1); }
};

rt::Task<void> counted(std::shared_ptr<Shell> shell, rt::Task<void> task) {
    TaskCount count{std::move(shell)};
    co_await std::move(task);
}

}  // namespace

void spawn_app_task(App& app, rt::Task<void> task) {
    auto shell = app.try_shell();
    if (!shell) {
        rt::spawn(std::move(task));
        return;
    }
    // Raised before the spawn, so the wrapper's decrement can never come first.
    shell->tasks_in_flight.fetch_add(1);
    rt::spawn(counted(std::move(shell), std::move(task)));
}

}  // namespace lumexa
