#include "lifecycle/quit.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "children/health.hpp"
#include "children/serve.hpp"
#include "record/app.hpp"
#include "record/dialog.hpp"
#include "record/shell.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

constexpr std::string_view turns_running_message = "助理这一轮还没回完，退出会打断它";
constexpr std::string_view quit_anyway_button = "仍然退出";
constexpr std::string_view wait_button = "等它回完";

// Running turns of the current service; none when there is no service or no usable answer.
rt::Task<std::optional<std::uint64_t>> turns_of_current_service(App& app, std::shared_ptr<Shell> shell) {
    auto service = current_service(app);
    if (!service) co_return std::nullopt;
    // The client is shared with other probes; the copy keeps it alive across the wait.
    std::shared_ptr<HttpClient> client = shell->local_http;
    if (!client) co_return std::nullopt;
    co_return co_await active_turns(*client, std::string(service->url.buffer()));
}

}  // namespace

void handle_menu_event(App& app, std::string_view id) {
    if (id != "quit") return;
    auto shell = app.try_shell();
    if (!shell) return;
    if (shell->quitting.exchange(true)) return;
    spawn_app_task(app, quit_task(app));
}

rt::Task<void> quit_task(App& app) {
    auto shell = app.try_shell();
    bool quit = false;
    try {
        quit = co_await confirm_quit(app);
    } catch (...) {
        // A question that broke must not leave the quit item dead for the rest of the run.
        if (shell) shell->quitting.store(false);
        throw;
    }
    if (!quit) {
        if (shell) shell->quitting.store(false);
        co_return;
    }
    LOG_INFO(log_target::quit, "quit.requested");
    app.desktop().request_exit(0);
}

rt::Task<bool> confirm_quit(App& app) {
    auto shell = app.try_shell();
    if (!shell) co_return true;
    auto turns = co_await turns_of_current_service(app, shell);
    if (!turns || *turns == 0) co_return true;
    LOG_INFO(log_target::quit, "quit.turns_running turns={}", *turns);
    co_return co_await ask_quit_question(app);
}

rt::Task<bool> ask_quit_question(App& app) {
    // Return waits: an Enter typed into the assistant just as the question comes up must not
    // cut off the answer the question is there to protect.
    co_return co_await ask_dialog(app, std::string(turns_running_message), std::string(quit_anyway_button),
                                  std::string(wait_button), DefaultButton::Cancel);
}

rt::Task<void> confirm_quit_or_wait(App& app, std::chrono::milliseconds pause) {
    for (;;) {
        // Awaited into a local, not in the condition (GCC 12: see rt::Task).
        const bool may_quit = co_await confirm_quit(app);
        if (may_quit) co_return;
        auto shell = app.try_shell();
        if (!shell) co_return;
        // The user chose to wait: ask again only once the turns are over (or no answer
        // says otherwise), so a finished turn is not followed by a needless question.
        for (;;) {
            auto turns = co_await turns_of_current_service(app, shell);
            if (!turns || *turns == 0) break;
            co_await rt::sleep(pause);
        }
    }
}

}  // namespace lumexa
