// The set-up hook: builds the shell's one record from the desktop's places and the
// environment, puts up the menu and the window, and starts the start-up.
#pragma once

#include "base/core.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "record/shell.hpp"

namespace lumexa {

class App;

// Where the platform lives, from ORVANE_HOME and ORVANE_DESKTOP_CLI (empty counts as unset).
struct PlatformPlaces {
    std::filesystem::path platform_home;
    std::filesystem::path cli_path;
    bool cli_from_source = false;
};
PlatformPlaces platform_places(const std::filesystem::path& user_home, const std::optional<std::string>& orvane_home,
                               const std::optional<std::string>& desktop_cli);

// ORVANE_DIST (or the built-in default when unset) turned into the distribution base.
DistBase dist_base_from(const std::optional<std::string>& orvane_dist);

// The set-up hook: runs once, on the main thread, when the application is ready.
Result<void> setup_shell(App& app);

}  // namespace lumexa
