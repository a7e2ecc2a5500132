/*
 * Turns a MenuModel into a GTK menubar and binds every entry to an application action. Each
 * submenu becomes a GMenu whose items are split into sections at separators. Custom items all
 * share one action that takes a string parameter, the item id, and hand it to the host's custom
 * callback. Each predefined kind gets an action of its own, made the first time the kind appears,
 * whose effect works on the windows the host reports. The MenuHost is moved to the heap once and
 * freed when the custom action's signal connection is released, while each predefined action keeps
 * its own copy. gtk_accelerator rewrites portable shortcut strings in GTK's syntax and checks that
 * GTK can read the result.
 */
#include "desktop/gtk/app_menu.hpp"

#include <memory>

#include <fmt/format.h>

#include "desktop/gtk/glib_ptr.hpp"

namespace lumexa {

namespace {

constexpr const char* custom_action = "menu-item";

// Underscores would be taken as mnemonic marks.
std::string literal_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Doubling keeps a literal underscore: "save_as" becomes "save__as", which GTK draws as
        // "save_as" with no mnemonic.
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Null when the host reports no active window, so the editing commands below then do nothing.
WebKitWebView* focused_view(const MenuHost& host) {
    NativeWindow* w = host.active();
    return w ? w->view : nullptr;
}

void edit(const MenuHost& host, const char* command) {
    if (WebKitWebView* view = focused_view(host)) webkit_web_view_execute_editing_command(view, command);
}

void show_about(const MenuHost& host) {
    // One panel at a time; asking again brings it forward.
    static GtkWidget* panel = nullptr;
    if (panel != nullptr) {
        gtk_window_present(GTK_WINDOW(panel));
        return;
    }
    panel = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(panel);
    gtk_about_dialog_set_program_name(about, host.product_name.c_str());
    gtk_about_dialog_set_version(about, host.version.c_str());
    // GListPtr frees only the list's links; the first pixbuf of the default icon list stays GTK's
    // and becomes the logo.
    if (GListPtr icons{gtk_window_get_default_icon_list()}) gtk_about_dialog_set_logo(about, GDK_PIXBUF(icons->data));
    if (NativeWindow* w = host.active()) gtk_window_set_transient_for(GTK_WINDOW(panel), w->window);
    // Any response, the close button included, destroys the panel.
    g_signal_connect(panel, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(panel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { panel = nullptr; }), nullptr);
    gtk_widget_show(panel);
}

using Effect = void (*)(const MenuHost&);

struct Predefined {
    MenuItem::Kind kind;
    const char* action;
    Effect effect;
};

// The predefined kinds as the desktop's own operations. Hiding the other applications has
// no meaning on a Linux desktop, so that item does nothing.
const Predefined predefined[] = {
    {MenuItem::Kind::About, "about", show_about},
    {MenuItem::Kind::Hide, "hide",
     [](const MenuHost& h) {
         for (NativeWindow* w : h.windows()) gtk_widget_hide(GTK_WIDGET(w->window));
     }},
    {MenuItem::Kind::HideOthers, "hide-others", [](const MenuHost&) {}},
    {MenuItem::Kind::ShowAll, "show-all",
     [](const MenuHost& h) {
         for (NativeWindow* w : h.windows()) gtk_window_present(w->window);
     }},
    {MenuItem::Kind::Undo, "undo", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_UNDO); }},
    {MenuItem::Kind::Redo, "redo", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_REDO); }},
    {MenuItem::Kind::Cut, "cut", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_CUT); }},
    {MenuItem::Kind::Copy, "copy", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_COPY); }},
    {MenuItem::Kind::Paste, "paste", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_PASTE); }},
    {MenuItem::Kind::SelectAll, "select-all", [](const MenuHost& h) { edit(h, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {MenuItem::Kind::Minimize, "minimize",
     [](const MenuHost& h) {
         if (NativeWindow* w = h.active()) gtk_window_iconify(w->window);
     }},
    {MenuItem::Kind::Zoom, "zoom",
     [](const MenuHost& h) {
         if (NativeWindow* w = h.active()) {
             if (gtk_window_is_maximized(w->window))
                 gtk_window_unmaximize(w->window);
             else
                 gtk_window_maximize(w->window);
         }
     }},
    // The same request as the window's close button, which the core answers.
    {MenuItem::Kind::CloseWindow, "close-window",
     [](const MenuHost& h) {
         if (NativeWindow* w = h.active()) gtk_window_close(w->window);
     }},
};

// A linear search of the table; kinds missing from it, Custom and Separator among them, give null.
const Predefined* find_predefined(MenuItem::Kind kind) {
    for (const auto& p : predefined)
        if (p.kind == kind) return &p;
    return nullptr;
}

// The menu's host lives as long as the application, which owns it through its actions.
struct MenuActions {
    MenuHost host;
    Effect effect = nullptr;
};

// data is the MenuActions bound when the action was connected, so the host and effect come from
// that moment.
void on_predefined(GSimpleAction*, GVariant*, gpointer data) {
    auto* action = static_cast<MenuActions*>(data);
    action->effect(action->host);
}

void on_custom(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* host = static_cast<MenuHost*>(data);
    // An activation without a string parameter carries no id and is ignored.
    if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
    if (host->custom) host->custom(g_variant_get_string(parameter, nullptr));
}

}  // namespace

// Example: "Ctrl++" first yields the part "Ctrl" (giving <Primary>) and the rest "+". Next, find
// gives 0 on a one-character rest, so "+" is the key; it is not a letter and maps through its
// keyval to "plus", giving "<Primary>plus". "Ctrl+" fails: after "Ctrl" the rest is empty, so no
// key is ever set.
Result<std::string> gtk_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    std::string key;
    while (!rest.empty()) {
        auto plus = rest.find('+');
        // A trailing "+" is the plus key itself.
        if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
        std::string_view part = rest.substr(0, plus);
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
        // Only the last part, the one with no '+' after it, is the key; every part before it must
        // be a modifier.
        if (rest.empty() && plus == std::string_view::npos) {
            key = std::string(part);
            break;
        }
        std::string lower;
        // Modifier names match in any case: "SHIFT", "Shift" and "shift" all give <Shift>.
        for (char c : part) lower += static_cast<char>(g_ascii_tolower(c));
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control" ||
            lower == "cmd" || lower == "command")
            out += "<Primary>";
        else if (lower == "shift")
            out += "<Shift>";
        else if (lower == "alt" || lower == "option")
            out += "<Alt>";
        else if (lower == "super" || lower == "meta")
            out += "<Super>";
        else
            return std::unexpected(fmt::format("unknown modifier {} in the accelerator {}", part, accelerator));
    }
    if (key.empty()) return std::unexpected(fmt::format("the accelerator {} names no key", accelerator));
    // A single letter is lowercased ("S" gives "s"). Keys longer than one character, such as "F5",
    // pass through as written and are left for the check below.
    if (key.size() == 1) {
        const char c = key[0];
        if (g_ascii_isalpha(c))
            out += static_cast<char>(g_ascii_tolower(c));
        else {
            const gchar* name =
                gdk_keyval_name(gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
            if (name == nullptr)
                return std::unexpected(fmt::format("no key {} for the accelerator {}", key, accelerator));
            out += name;
        }
    } else {
        out += key;
    }
    guint keyval = 0;
    GdkModifierType mods{};
    // gtk_accelerator_parse sets keyval to 0 for a string it cannot read, so only accelerators
    // that GTK accepts are returned.
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0) return std::unexpected(fmt::format("GTK does not know the accelerator {}", accelerator));
    return out;
}

Result<void> install_app_menu(GtkApplication* app, const MenuModel& menu, MenuHost host) {
    if (app == nullptr) return std::unexpected(std::string("the application is not built"));
    // The custom action's closure owns this copy: the destroy notify below deletes it when that
    // connection is released.
    auto* shared_host = new MenuHost(std::move(host));
    GActionMap* actions = G_ACTION_MAP(app);

    // One action for every custom item; adding it to the map replaces an earlier action of the
    // same name from a previous install.
    GObjectPtr<GSimpleAction> custom(g_simple_action_new(custom_action, G_VARIANT_TYPE_STRING));
    g_signal_connect_data(
        custom.get(), "activate", G_CALLBACK(on_custom), shared_host,
        [](gpointer p, GClosure*) { delete static_cast<MenuHost*>(p); }, GConnectFlags{});
    g_action_map_add_action(actions, G_ACTION(custom.get()));

    // The menus take references of their own to what is appended to them.
    GObjectPtr<GMenu> bar(g_menu_new());
    for (const Submenu& submenu : menu.submenus) {
        // Separators split an item list into sections, as GMenu draws them.
        GObjectPtr<GMenu> items(g_menu_new());
        GObjectPtr<GMenu> section(g_menu_new());
        // A section is appended only when it has items, so leading, trailing or doubled separators
        // make no empty sections. A fresh section then follows.
        auto close_section = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
                g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
            section.reset(g_menu_new());
        };
        for (const MenuItem& item : submenu.items) {
            if (item.kind == MenuItem::Kind::Separator) {
                close_section();
                continue;
            }
            std::string detailed;
            if (item.kind == MenuItem::Kind::Custom) {
                // An item error returns before the menubar is set, so any earlier menubar stays in
                // place.
                if (item.id.empty()) return std::unexpected(fmt::format("the menu item {} has no id", item.text));
                // The detailed name carries the id as the action's target, so each item activates
                // the shared action with its own parameter.
                GCharPtr name(g_action_print_detailed_name((std::string("app.") + custom_action).c_str(),
                                                           g_variant_new_string(item.id.c_str())));
                detailed = name.get();
                if (!item.accelerator.empty()) {
                    auto accel = gtk_accelerator(item.accelerator);
                    if (!accel) return std::unexpected(accel.error());
                    const gchar* accels[] = {accel->c_str(), nullptr};
                    // Shortcuts are bound to the detailed name, so each one fires the shared
                    // action with its own item's id.
                    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
                }
            } else {
                const Predefined* known = find_predefined(item.kind);
                if (known == nullptr) continue;
                // A predefined action that is already registered keeps the host copy it was first
                // bound to.
                if (g_action_map_lookup_action(actions, known->action) == nullptr) {
                    GObjectPtr<GSimpleAction> action(g_simple_action_new(known->action, nullptr));
                    // Each predefined action gets its own copy of the host, deleted by that
                    // action's closure destroy notify.
                    auto* bound = new MenuActions{*shared_host, known->effect};
                    g_signal_connect_data(
                        action.get(), "activate", G_CALLBACK(on_predefined), bound,
                        [](gpointer p, GClosure*) { delete static_cast<MenuActions*>(p); }, GConnectFlags{});
                    g_action_map_add_action(actions, G_ACTION(action.get()));
                }
                detailed = std::string("app.") + known->action;
            }
            GObjectPtr<GMenuItem> entry(g_menu_item_new(literal_label(item.text).c_str(), detailed.c_str()));
            g_menu_append_item(section.get(), entry.get());
        }
        close_section();
        // GTK has no reserved Window menu: the window submenu is an ordinary one here.
        g_menu_append_submenu(bar.get(), literal_label(submenu.title).c_str(), G_MENU_MODEL(items.get()));
    }
    // Replaces whatever menubar the application had before.
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));
    return {};
}

}  // namespace lumexa
