// The application menu: the application submenu, "编辑" and "窗口".
#pragma once

#include "base/core.hpp"

#include <string_view>

#include "desktop/desktop.hpp"

namespace lumexa {

MenuModel build_menu(std::string_view product_name);

}  // namespace lumexa
