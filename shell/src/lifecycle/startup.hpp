// The start-up sequence: from the location check to the service shown in "main", or one
// problem on the splash page that the user can retry.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "record/splash.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/supervise.hpp"
#include "lifecycle/limits.hpp"

namespace lumexa {

class App;
struct Shell;

// Starts the start-up task unless one is running or the shell is quitting. Any thread.
void start_startup(App& app);

rt::Task<void> startup_task(App& app);

// None: the service runs and "main" shows it.
rt::Task<std::optional<Problem>> run_startup(App& app, Shell& shell);

// Sends "main" to the service at `base` while its record is still the current one; false,
// and nothing changes, once the service's watcher has taken it out.
bool show_service(App& app, const std::string& base);

// True only when the platform's set-up exited by itself with code 0.
rt::Task<bool> run_setup(Supervisor supervisor, std::filesystem::path cli, ChildEnv env, std::filesystem::path work_dir,
                         LineHandler handler, std::chrono::milliseconds silence_limit = startup_limits.setup_silence);

// The service's base address, with one retry on a port the service chooses when the
// remembered port is taken.
rt::Task<std::expected<std::string, Problem>> start_platform_service(App& app, Shell& shell, std::filesystem::path cli,
                                                                     ChildEnv env);

// Whether the executable runs from a place the system does not let it stay in (a mounted
// disk image, a translocated copy).
bool location_refused(std::string_view executable_path);

// The background update check after a start-up: the offer of a newer desktop, and a new
// start-up when a failed install had stopped the platform.
rt::Task<void> run_update_check(App& app);

}  // namespace lumexa
