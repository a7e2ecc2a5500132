// The platform step of the start-up: read the installed version, plan, and install or
// upgrade when the plan says so. An optional upgrade never stops the start-up.
#pragma once

#include "base/core.hpp"

#include <expected>
#include <optional>

#include "record/splash.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "lifecycle/manifest.hpp"
#include "base/version.hpp"

namespace lumexa {

class App;
struct Shell;

struct EnsuredPlatform {
    Version version;
    // Installed in this step: the set-up runs after it whatever was remembered.
    bool fresh_install = false;
};

rt::Task<std::expected<EnsuredPlatform, Problem>> ensure_platform(App& app, Shell& shell, ChildEnv plain_env,
                                                                  std::optional<Manifest> planning,
                                                                  std::optional<Version> desktop, bool required_update);

// Stores the version the shell runs in `installed`; no version is the problem
// "没有能跑的平台：点重试".
std::expected<Version, Problem> record_installed(Shell& shell, std::optional<Version> version);

}  // namespace lumexa
