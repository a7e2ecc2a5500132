// The one state record of the shell, built once by the set-up hook and shared with every
// command, task and callback. State of a layer above it (the children's registry, the running
// service) and state one module alone keeps (the window's gate) live with their modules, in
// the application (App::module_state).
#pragma once

#include "base/core.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/http.hpp"
#include "base/minisign.hpp"
#include "base/origin.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "record/splash.hpp"
#include "record/state.hpp"

namespace lumexa {

// The distribution base, parsed once at set-up: an https URL whose path ends in "/", or the
// text explaining why the configured value cannot be one. Its href is the form logged and
// remembered.
using DistBase = Result<Url>;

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
    // The updater's key, read from the configuration once: the manifests and the shell's
    // own update archives are checked with it.
    ShippedKey update_key = std::unexpected(ShippedKeyError{.decoded = false, .text = "no update key was read"});

    // Shared services.
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<HttpClient> local_http;

    // Guarded state.
    StateFile state_file;
    Guarded<SplashState> splash;
    Guarded<std::optional<Version>> installed;
    // The login shell is asked for its PATH at most once per run, whatever starts first.
    LoginPathCell login_path_once;

    std::atomic<bool> starting{false};
    std::atomic<bool> quitting{false};
};

}  // namespace lumexa
