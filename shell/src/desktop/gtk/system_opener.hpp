// The system's opener for web and mail addresses (xdg-open), and the file manager's reveal
// of one file (org.freedesktop.FileManager1 on the session bus).
#pragma once

#include <filesystem>
#include <string_view>

#include <gio/gio.h>

#include "desktop/desktop.hpp"

namespace lumexa {

// Starts xdg-open, found through PATH, with the address as its only argument and its standard
// streams on /dev/null, and returns without waiting for it: on a desktop it does not know it
// runs the browser in the foreground until the browser ends. A start failure is returned;
// otherwise `ended` (may be empty) is called on the main loop once xdg-open has ended and
// been reaped. A start failure or a non-zero status is a failure that names xdg-open and what
// happened; the caller logs it.
Result<void> start_system_opener(std::string_view address, OpenerDone ended);

// Asks the file manager on `bus` (none: no session bus) to show the file selected, and returns
// without waiting for its answer; when it cannot, the file's folder goes to the system opener.
// `done` (may be empty) is called once on the main loop with the outcome: a failure only when
// the opener could not be started or ended badly too. The file's path is absolute.
void show_in_file_manager(GDBusConnection* bus, const std::filesystem::path& file, OpenerDone done);

}  // namespace lumexa
