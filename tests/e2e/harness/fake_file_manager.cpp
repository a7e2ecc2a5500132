// A stand-in file manager for the end-to-end tests: owns org.freedesktop.FileManager1 on
// the session bus and appends one line per ShowItems call to the record file given as its
// argument ("ShowItems<TAB>uri<TAB>...<TAB>startup=<id>"). Its first line, "ready", is
// written once the name is owned. Ends on SIGTERM or SIGINT.
//
// A slow or unwilling one, as the test asks: while "<record>.hold" exists, a call is recorded
// at once and answered only once that file is gone; while "<record>.refuse" exists, a call is
// answered with an error. Each answer appends "<method><TAB>ok" or "<method><TAB>refused" to
// "<record>.answers".
#include <cstdio>
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <glib-unix.h>

namespace {

constexpr const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)XML";

std::string record_path;

void append(const std::string& path, const std::string& line) {
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void answer(GDBusMethodInvocation* invocation) {
    const std::string method = g_dbus_method_invocation_get_method_name(invocation);
    if (exists(record_path + ".refuse")) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the stand-in file manager refuses");
        append(record_path + ".answers", method + "\trefused");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    append(record_path + ".answers", method + "\tok");
}

// Answers a held call once the hold is lifted.
gboolean answer_when_released(gpointer data) {
    if (exists(record_path + ".hold")) return G_SOURCE_CONTINUE;
    answer(static_cast<GDBusMethodInvocation*>(data));
    return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = method;
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) line += std::string("\t") + uri;
    g_variant_iter_free(uris);
    line += std::string("\tstartup=") + startup;
    append(record_path, line);
    if (exists(record_path + ".hold"))
        g_timeout_add(20, answer_when_released, invocation);
    else
        answer(invocation);
}

const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORD_FILE\n", argv[0]);
        return 2;
    }
    record_path = argv[1];
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, gpointer data) {
            auto* info = static_cast<GDBusNodeInfo*>(data);
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              nullptr, nullptr, nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) { append(record_path, "ready"); },
        [](GDBusConnection*, const gchar*, gpointer) {
            std::fprintf(stderr, "fake file manager: lost or could not own the name\n");
            std::exit(1);
        },
        node, nullptr);
    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    return 0;
}
