// The one state record of the shell, built once by the set-up hook and shared with every
// command, task and callback.
#pragma once

#include "base/core.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/splash.hpp"
#include "app/state.hpp"
#include "app/window.hpp"
#include "base/guarded.hpp"
#include "base/http.hpp"
#include "children/env.hpp"
#include "children/serve.hpp"
#include "children/supervise.hpp"
#include "desktop/desktop.hpp"
#include "lifecycle/version.hpp"

namespace lumexa {

class App;

// The distribution base: an https URL that ends in "/", or the text explaining why the
// configured value cannot be one.
using DistBase = std::expected<std::string, std::string>;

struct Shell {
    explicit Shell(std::filesystem::path state_path) : state_file(std::move(state_path)) {}

    // Places and settings, fixed after set-up.
    std::filesystem::path log_path;
    std::filesystem::path platform_home;
    std::filesystem::path cli_path;
    bool cli_from_source = false;
    std::filesystem::path work_dir;
    std::string home_url;
    std::optional<Origin> home_origin;
    DistBase dist_base;

    // Shared services.
    Supervisor children;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<HttpClient> local_http;

    // Guarded state.
    StateFile state_file;
    Guarded<SplashState> splash;
    Guarded<NavGate> nav_gate;
    Guarded<std::optional<ServiceRecord>> service;
    Guarded<std::optional<Version>> installed;
    // The login shell is asked for its PATH at most once per run, whatever starts first.
    LoginPathCell login_path_once;

    std::atomic<bool> starting{false};
    std::atomic<bool> quitting{false};
    // Tasks started through spawn_app_task that have not ended yet.
    std::atomic<std::size_t> tasks_in_flight{0};
};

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

std::optional<ServiceRecord> current_service(Shell& shell);

// Starts a task of the application that nobody awaits (a start-up, a watcher, a check),
// counted in tasks_in_flight until it ends, however it ends.
void spawn_app_task(App& app, rt::Task<void> task);

}  // namespace lumexa
