#include "desktop/gtk/system_opener.hpp"

#include <string>
#include <sys/wait.h>

#include <fmt/format.h>

namespace lumexa {

namespace {

constexpr std::string_view opener = "xdg-open";
// Long enough for a file manager that the bus starts on demand.
constexpr int show_items_timeout_ms = 10000;

std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

Result<void> ask_file_manager(GDBusConnection* bus, const std::filesystem::path& file) {
    if (bus == nullptr) return std::unexpected(std::string("there is no session bus"));
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (uri == nullptr) return std::unexpected(take_message(error));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
        nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> run_system_opener(std::string_view address) {
    if (address.empty()) return std::unexpected(fmt::format("{} was given no address", opener));
    std::string program(opener);
    std::string argument(address);
    gchar* argv[] = {program.data(), argument.data(), nullptr};
    GError* error = nullptr;
    gint wait_status = 0;
    // Without G_SPAWN_CHILD_INHERITS_STDIN the child's standard input is /dev/null.
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, nullptr, &wait_status, &error))
        return std::unexpected(fmt::format("{} could not be started: {}", opener, take_message(error)));
    if (WIFEXITED(wait_status)) {
        if (WEXITSTATUS(wait_status) == 0) return {};
        return std::unexpected(fmt::format("{} exited with status {}", opener, WEXITSTATUS(wait_status)));
    }
    if (WIFSIGNALED(wait_status))
        return std::unexpected(fmt::format("{} was ended by signal {}", opener, WTERMSIG(wait_status)));
    return std::unexpected(fmt::format("{} ended with wait status {}", opener, wait_status));
}

Result<void> show_in_file_manager(GDBusConnection* bus, const std::filesystem::path& file) {
    auto shown = ask_file_manager(bus, file);
    if (shown) return {};
    // Never the file itself: opening it would run or show it instead of showing where it is.
    std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : file;
    auto opened = run_system_opener(folder.native());
    if (opened) return {};
    return std::unexpected(
        fmt::format("the file manager could not show {}: {}; {}", file.native(), shown.error(), opened.error()));
}

}  // namespace lumexa
