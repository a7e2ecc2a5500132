// The system's opener for web and mail addresses (xdg-open), and the file manager's reveal
// of one file (org.freedesktop.FileManager1 on the session bus).
#pragma once

#include <filesystem>
#include <string_view>

#include <gio/gio.h>

#include "desktop/desktop.hpp"

namespace lumexa {

// Runs xdg-open, found through PATH, with the address as its only argument and its standard
// streams on /dev/null, and waits for it. A start failure or a non-zero status is a failure
// that names xdg-open and what happened.
Result<void> run_system_opener(std::string_view address);

// Asks the file manager on `bus` (none: no session bus) to show the file selected; when it
// cannot, opens the file's folder with the system opener. The file's path is absolute.
Result<void> show_in_file_manager(GDBusConnection* bus, const std::filesystem::path& file);

}  // namespace lumexa
