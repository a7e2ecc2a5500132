// The application menu as a GTK menubar (GMenu plus application actions).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/desktop.hpp"
#include "desktop/gtk/native_window.hpp"

namespace lumexa {

// What the menu's actions need from the backend. Main thread only.
struct MenuHost {
    std::function<void(std::string_view id)> custom;
    std::function<std::vector<NativeWindow*>()> windows;
    // The window the user last worked in, or none.
    std::function<NativeWindow*()> active;
    std::string product_name;
    std::string version;
};

// "CmdOrCtrl+Q" and the like in GTK's form ("<Primary>q"), or why it cannot be one.
Result<std::string> gtk_accelerator(std::string_view accelerator);

// Builds the menubar, registers its actions on the application and installs it in place of
// any earlier one. Main thread only.
Result<void> install_app_menu(GtkApplication* app, const MenuModel& menu, MenuHost host);

}  // namespace lumexa
