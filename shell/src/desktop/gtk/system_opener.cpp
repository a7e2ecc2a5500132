#include "desktop/gtk/system_opener.hpp"

#include <memory>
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

constexpr std::string_view opener = "xdg-open";
// Long enough for a file manager that the bus starts on demand.
constexpr int show_items_timeout_ms = 10000;

std::string message_of(const GErrorPtr& error) { return error && error->message ? error->message : "unknown error"; }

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

// One reveal, from the question to the file manager until its outcome is known.
struct Reveal {
    std::filesystem::path file;
    OpenerDone done;
};

void finish(const Reveal& reveal, Result<void> outcome) {
    if (reveal.done) guarded("reveal_file", [&] { reveal.done(std::move(outcome)); });
}

void open_folder_instead(const std::shared_ptr<Reveal>& reveal, const std::string& why) {
    // Never the file itself: opening it would run or show it instead of showing where it is.
    const std::filesystem::path& file = reveal->file;
    std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    auto failed = [reveal, why](const std::string& opener_error) {
        finish(*reveal, std::unexpected(fmt::format("the file manager could not show {}: {}; {}", reveal->file.native(),
                                                    why, opener_error)));
    };
    auto started = start_system_opener(folder.native(), [reveal, failed](Result<void> ended) {
        if (ended)
            finish(*reveal, {});
        else
            failed(ended.error());
    });
    if (!started) failed(started.error());
}

void file_manager_answered(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Reveal>> reveal(static_cast<std::shared_ptr<Reveal>*>(data));
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, out_arg(error)));
    if (!reply) return open_folder_instead(*reveal, message_of(error));
    finish(**reveal, {});
}

}  // namespace

Result<void> start_system_opener(std::string_view address, OpenerDone ended) {
    // Not logged here: each caller logs its own failure, under its own name.
    auto refused = [](std::string error) -> Result<void> { return std::unexpected(std::move(error)); };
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
            auto& callback = *static_cast<OpenerDone*>(data);
            if (callback) guarded("system_opener", [&] { callback(std::move(outcome)); });
        },
        pending, [](gpointer data) { delete static_cast<OpenerDone*>(data); });
    return {};
}

void show_in_file_manager(GDBusConnection* bus, const std::filesystem::path& file, OpenerDone done) {
    auto reveal = std::make_shared<Reveal>(Reveal{file, std::move(done)});
    if (bus == nullptr) return open_folder_instead(reveal, "there is no session bus");
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, out_arg(error)));
    if (!uri) return open_folder_instead(reveal, message_of(error));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.get());
    // The call sinks the floating parameters; its task holds the connection until it answers.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, file_manager_answered,
                           new std::shared_ptr<Reveal>(std::move(reveal)));
}

}  // namespace lumexa
