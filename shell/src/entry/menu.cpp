/*
 * Builds the application menu model handed to the desktop: an application submenu named after the
 * product, then "编辑" and "窗口".
 */
#include "entry/menu.hpp"

#include <fmt/format.h>

namespace lumexa {

MenuModel build_menu(std::string_view product_name) {
    using K = MenuItem::Kind;
    auto item = [](K kind, std::string text) { return MenuItem{kind, std::move(text), {}, {}}; };
    const MenuItem separator{K::Separator, {}, {}, {}};
    // The one Custom item, so it carries its own id "quit" and the CmdOrCtrl+Q shortcut. Every
    // other item is a built-in kind with an empty id and shortcut.
    MenuItem quit{K::Custom, fmt::format("退出 {}", product_name), "quit", "CmdOrCtrl+Q"};

    MenuModel menu;
    menu.submenus.push_back(Submenu{std::string(product_name),
                                    {item(K::About, fmt::format("关于 {}", product_name)), separator,
                                     item(K::Hide, fmt::format("隐藏 {}", product_name)),
                                     item(K::HideOthers, "隐藏其他"), item(K::ShowAll, "全部显示"), separator, quit},
                                    false});
    menu.submenus.push_back(Submenu{"编辑",
                                    {item(K::Undo, "撤销"), item(K::Redo, "重做"), separator, item(K::Cut, "剪切"),
                                     item(K::Copy, "拷贝"), item(K::Paste, "粘贴"), item(K::SelectAll, "全选")},
                                    false});
    // Only the "窗口" submenu is built with its last field true. The other two pass false.
    menu.submenus.push_back(
        Submenu{"窗口",
                {item(K::Minimize, "最小化"), item(K::Zoom, "缩放"), separator, item(K::CloseWindow, "关闭窗口")},
                true});
    return menu;
}

}  // namespace lumexa
