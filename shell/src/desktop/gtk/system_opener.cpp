#include "desktop/gtk/system_opener.hpp"

#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/main_loop.hpp"

namespace lumexa {

namespace {

constexpr std::string_view target = "lumexa::desktop";
constexpr std::string_view opener = "xdg-open";
// Long enough for a file manager that the bus starts on demand.
constexpr int show_items_timeout_ms = 10000;

std::string message_of(const GErrorPtr& error) { return error && error->message ? error->message : "unknown error"; }

Result<void> ask_file_manager(GDBusConnection* bus, const std::filesystem::path& file) {
    if (bus == nullptr) return std::unexpected(std::string("there is no session bus"));
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, out_arg(error)));
    if (!uri) return std::unexpected(message_of(error));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.get());
    // The call sinks the floating parameters and hands the reply over.
    GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  show_items_timeout_ms, nullptr, out_arg(error)));
    if (!reply) return std::unexpected(message_of(error));
    return {};
}

// What a wait status of xdg-open says.
Result<void> ended_as(gint wait_status) {
    if (WIFEXITED(wait_status)) {
        if (WEXITSTATUS(wait_status) == 0) return {};
        return std::unexpected(fmt::format("{} exited with status {}", opener, WEXITSTATUS(wait_status)));
    }
    if (WIFSIGNALED(wait_status))
        return std::unexpected(fmt::format("{} was ended by signal {}", opener, WTERMSIG(wait_status)));
    return std::unexpected(fmt::format("{} ended with wait status {}", opener, wait_status));
}

}  // namespace

Result<void> start_system_opener(std::string_view address, OpenerDone ended) {
    auto refused = [](std::string error) -> Result<void> {
        LOG_WARN(target, "opener.failed error={}", error);
        return std::unexpected(std::move(error));
    };
    if (address.empty()) return refused(fmt::format("{} was given no address", opener));
    std::string program(opener);
    std::string argument(address);
    gchar* argv[] = {program.data(), argument.data(), nullptr};
    GErrorPtr error;
    GPid pid = 0;
    // Without G_SPAWN_CHILD_INHERITS_STDIN the child's standard input is /dev/null. The child
    // is reaped by the watch below, on the main loop, never waited for.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // In a session of its own, so that the browser it leaves behind is not in the shell's
    // process group: the shell adopts it when the opener ends, and collects it when it ends in
    // turn, which it never does for a process of its own group (those are GLib's and the web
    // engine's to wait for). The opener itself is the child watch's until it has been reaped.
    const auto own_session = [](gpointer) { (void)setsid(); };
    const bool started =
        proc::keep_child_for_its_owner([&]() -> pid_t {
            return g_spawn_async(nullptr, argv, nullptr, flags, own_session, nullptr, &pid, out_arg(error)) ? pid : 0;
        }) > 0;
    if (!started) return refused(fmt::format("{} could not be started: {}", opener, message_of(error)));
    auto* pending = new OpenerDone(std::move(ended));
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint wait_status, gpointer data) {
            proc::forget_kept_child(child);
            g_spawn_close_pid(child);
            Result<void> outcome = ended_as(wait_status);
            if (!outcome) LOG_WARN(target, "opener.failed error={}", outcome.error());
            auto& callback = *static_cast<OpenerDone*>(data);
            if (callback) guarded("system_opener", [&] { callback(std::move(outcome)); });
        },
        pending, [](gpointer data) { delete static_cast<OpenerDone*>(data); });
    return {};
}

Result<void> show_in_file_manager(GDBusConnection* bus, const std::filesystem::path& file) {
    auto shown = ask_file_manager(bus, file);
    if (shown) return {};
    // Never the file itself: opening it would run or show it instead of showing where it is.
    std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    // Started is as far as the reveal goes: how the opener ends is only logged.
    auto started = start_system_opener(folder.native(), nullptr);
    if (started) return {};
    return std::unexpected(
        fmt::format("the file manager could not show {}: {}; {}", file.native(), shown.error(), started.error()));
}

}  // namespace lumexa
