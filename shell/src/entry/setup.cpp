#include "entry/setup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/minisign.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "children/supervise.hpp"
#include "entry/menu.hpp"
#include "lifecycle/startup.hpp"
#include "record/app.hpp"
#include "record/config.hpp"
#include "record/log.hpp"
#include "record/shell.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

PlatformPlaces platform_places(const std::filesystem::path& user_home, const std::optional<std::string>& orvane_home,
                               const std::optional<std::string>& desktop_cli) {
    PlatformPlaces places;
    places.platform_home = orvane_home ? std::filesystem::path(*orvane_home) : user_home / ".orvane";
    if (desktop_cli) {
        places.cli_path = *desktop_cli;
        places.cli_from_source = true;
    } else {
        places.cli_path = places.platform_home / "bin" / "orvane";
    }
    return places;
}

DistBase dist_base_from(const std::optional<std::string>& orvane_dist) {
    const std::string given = orvane_dist ? utf8_lossy(*orvane_dist) : std::string(bundle::default_dist_base);
    // The parser drops these anyway; dropped first, the final slashes before them are found.
    std::string text(trim_c0_control_or_space(given));
    while (!text.empty() && text.back() == '/') text.pop_back();
    const std::string trimmed = text;
    text.push_back('/');
    auto url = parse_url(text);
    if (!url) return std::unexpected(fmt::format("{} 不是地址：{}（{}）", "ORVANE_DIST", trimmed, url.error()));
    if (url->scheme != "https")
        return std::unexpected(fmt::format("{} 只认 https，这里是 {}：{}", "ORVANE_DIST", url->scheme, trimmed));
    return std::move(*url);
}

Result<void> setup_shell(App& app) {
    Desktop& desktop = app.desktop();

    // The file log first, so every later step can log; one that cannot be opened only costs
    // the log.
    auto log_dir = desktop.log_dir();
    if (!log_dir) return std::unexpected(log_dir.error());
    std::filesystem::path log_path = install_shell_logger(*log_dir);

    // The shell's own page.
    std::string home_url = std::string(desktop.page_scheme()) + "://localhost/index.html";

    // The home folder and the platform's places.
    auto user_home = desktop.home_dir();
    if (!user_home) return std::unexpected(user_home.error());
    PlatformPlaces places =
        platform_places(*user_home, env_nonempty("ORVANE_HOME"), env_nonempty("ORVANE_DESKTOP_CLI"));

    // The distribution base; a bad value is kept as its explanation, shown when it is needed.
    DistBase dist_base = dist_base_from(env_nonempty("ORVANE_DIST"));

    // The work folder: this user's alone, since the install script is checked there and then run.
    auto work_dir = paths::make_work_folder(
        paths::work_dir_places(desktop.temp_dir(), desktop.runtime_dir(), bundle::identifier, ::geteuid()));
    if (!work_dir) return std::unexpected(work_dir.error());

    // The two HTTP clients: one for the distribution server (proxies honoured), one for the
    // local service (never through a proxy).
    const std::string version(app.context().package.version);
    auto http = HttpClient::create(HttpOptions{
        .user_agent = fmt::format("LUMEXA/{}", version),
        .connect_timeout = std::chrono::seconds(10),
        .use_proxy = true,
    });
    if (!http) return std::unexpected(http.error());
    auto local_http = HttpClient::create(
        HttpOptions{.user_agent = std::nullopt, .connect_timeout = std::nullopt, .use_proxy = false});
    if (!local_http) return std::unexpected(local_http.error());

    LOG_INFO(log_target::shell, "shell.start version={} cli={} from_source={} home={} dist={}", version,
             path_text(places.cli_path), places.cli_from_source ? "true" : "false", path_text(places.platform_home),
             dist_base ? dist_base->href() : dist_base.error());

    // The record, with the state file's place.
    auto support = desktop.app_support_dir();
    if (!support) return std::unexpected(support.error());
    auto shell = std::make_shared<Shell>(*support / "shell.json");
    shell->log_path = log_path;
    shell->platform_home = places.platform_home;
    shell->cli_path = places.cli_path;
    shell->cli_from_source = places.cli_from_source;
    shell->work_dir = *work_dir;
    shell->home_url = home_url;
    shell->home_origin = url_origin(home_url);
    shell->dist_base = std::move(dist_base);
    shell->update_key = read_shipped_key(app.context().config.updater.pubkey);
    shell->http = std::move(*http);
    shell->local_http = std::move(*local_http);

    app.manage(shell);

    // The application menu; its events reach the core through the run events.
    if (auto installed = desktop.install_menu(build_menu(app.context().package.name)); !installed) return installed;

    // The window "main", on the splash page.
    const bundle::WindowEntry* entry = window_entry(app.context(), "main");
    if (entry == nullptr) return std::unexpected(fmt::format("{} 里没有 main 窗口", bundle::config_file_name));
    if (auto created = desktop.create_window(*entry, home_url); !created) return created;
    if (auto shown = desktop.show_window("main"); !shown) return shown;

    if (app.startup_at_setup) start_startup(app);
    return {};
}

}  // namespace lumexa
