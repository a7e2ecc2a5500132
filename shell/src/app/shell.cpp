/*
 * Builds the shell's one shared record at set-up: it finds the log, home, platform and work
 * folders, reads the ORVANE_* environment values and makes two HTTP clients. setup_shell hands the
 * record to the application before it installs the menu and opens "main", and it returns at the
 * first failing step. current_service copies the guarded service record while holding its guard.
 * spawn_app_task wraps a task so that tasks_in_flight rises when the task is spawned and falls
 * when it ends.
 */
#include "app/shell.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/config.hpp"
#include "app/lib.hpp"
#include "app/log.hpp"
#include "app/menu.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "lifecycle/startup.hpp"

namespace lumexa {

namespace {
constexpr std::string_view target = "lumexa::shell";

// Every missing parent too; the permission bits are 0777 less the umask.
std::expected<void, std::string> create_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // A path that already exists but is not a folder is reported as ENOTDIR, so it never counts as
    // made.
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(std::error_code(ENOTDIR, std::generic_category()).message());
    return {};
}
}  // namespace

PlatformPlaces platform_places(const std::filesystem::path& user_home, const std::optional<std::string>& orvane_home,
                               const std::optional<std::string>& desktop_cli) {
    PlatformPlaces places;
    // ORVANE_HOME replaces ~/.orvane outright. With home /home/u and neither value set, the home
    // is /home/u/.orvane and the CLI is /home/u/.orvane/bin/orvane.
    places.platform_home = orvane_home ? std::filesystem::path(*orvane_home) : user_home / ".orvane";
    // ORVANE_DESKTOP_CLI wins over the platform home and marks the CLI as coming from source.
    if (desktop_cli) {
        places.cli_path = *desktop_cli;
        places.cli_from_source = true;
    } else {
        places.cli_path = places.platform_home / "bin" / "orvane";
    }
    return places;
}

DistBase dist_base_from(const std::optional<std::string>& orvane_dist) {
    std::string text = orvane_dist ? utf8_lossy(*orvane_dist) : std::string(bundle::default_dist_base);
    while (!text.empty() && text.back() == '/') text.pop_back();
    const std::string trimmed = text;
    text.push_back('/');
    auto url = parse_absolute_url(text);
    if (!url) return std::unexpected(fmt::format("{} 不是地址：{}（{}）", "ORVANE_DIST", trimmed, url.error()));
    // Only https passes, so an http value fails with the scheme and the value named.
    if (url->scheme() != "https")
        return std::unexpected(fmt::format("{} 只认 https，这里是 {}：{}", "ORVANE_DIST", std::string(url->scheme()), trimmed));
    // The result is the parser's own text of the URL, which keeps the trailing slash added above.
    return std::string(url->buffer());
}

Result<void> setup_shell(App& app) {
    Desktop& desktop = app.desktop();

    // 1. The file log; one that cannot be opened only costs the log.
    auto log_dir = desktop.log_dir();
    if (!log_dir) return std::unexpected(log_dir.error());
    std::filesystem::path log_path = install_shell_logger(*log_dir);

    // 2. The shell's own page.
    std::string home_url = std::string(desktop.page_scheme()) + "://localhost/index.html";

    // 3-5. Home folder and the platform's places.
    auto user_home = desktop.home_dir();
    if (!user_home) return std::unexpected(user_home.error());
    PlatformPlaces places =
        platform_places(*user_home, env_nonempty("ORVANE_HOME"), env_nonempty("ORVANE_DESKTOP_CLI"));

    // 6. Distribution base; a bad value is kept as its explanation.
    DistBase dist_base = dist_base_from(env_nonempty("ORVANE_DIST"));

    // 7. Work folder.
    std::filesystem::path work_dir = desktop.temp_dir() / std::string(bundle::identifier);
    if (auto made = create_folder(work_dir); !made) return std::unexpected(made.error());

    // 8-10. The two HTTP clients.
    const std::string version(app.context().package.version);
    // This client carries the version in its user agent, gives up connecting after 10 seconds and
    // goes through the proxy.
    auto http = HttpClient::create(HttpOptions{
        .user_agent = fmt::format("LUMEXA/{}", version),
        .connect_timeout = std::chrono::seconds(10),
        .use_proxy = true,
    });
    if (!http) return std::unexpected(http.error());
    // The second client bypasses the proxy and sets neither a user agent nor a connect timeout.
    auto local_http = HttpClient::create(HttpOptions{.user_agent = std::nullopt, .connect_timeout = std::nullopt, .use_proxy = false});
    if (!local_http) return std::unexpected(local_http.error());

    // 11.
    LOG_INFO(target, "shell.start version={} cli={} from_source={} home={} dist={}", version,
             path_text(places.cli_path), places.cli_from_source ? "true" : "false", path_text(places.platform_home),
             dist_base ? *dist_base : dist_base.error());

    // 12-13. The record, with the state file's place.
    auto support = desktop.app_support_dir();
    if (!support) return std::unexpected(support.error());
    // Every field is filled before app.manage, so no other code sees a half-built record. The
    // state file sits in the app support folder as shell.json.
    auto shell = std::make_shared<Shell>(*support / "shell.json");
    shell->log_path = log_path;
    shell->platform_home = places.platform_home;
    shell->cli_path = places.cli_path;
    shell->cli_from_source = places.cli_from_source;
    shell->work_dir = work_dir;
    shell->home_url = home_url;
    shell->home_origin = url_origin(home_url);
    shell->dist_base = std::move(dist_base);
    shell->http = std::move(*http);
    shell->local_http = std::move(*local_http);

    // 14.
    app.manage(shell);

    // 15. The application menu; its events reach the core through the run events.
    if (auto installed = desktop.install_menu(build_menu(app.context().package.name)); !installed) return installed;

    // 16. The window "main", on the splash page.
    const bundle::WindowEntry* entry = window_entry(app.context(), "main");
    // A configuration without a "main" window entry stops set-up before any window exists.
    if (entry == nullptr) return std::unexpected(fmt::format("{} 里没有 main 窗口", bundle::config_file_name));
    // The window is created on the home page and only then shown, and each failure is returned as
    // it is.
    if (auto created = desktop.create_window(*entry, home_url); !created) return created;
    if (auto shown = desktop.show_window("main"); !shown) return shown;

    // 17.
    if (app.startup_at_setup) start_startup(app);
    return {};
}

std::optional<ServiceRecord> current_service(Shell& shell) {
    // The copy is a second receiver on the same exit watch and another handle on the same
    // registry: whoever holds it sees the service end like the stored record does.
    return shell.service.with([](const std::optional<ServiceRecord>& record) -> std::optional<ServiceRecord> {
        // With no service running the copy is empty as well.
        if (!record) return std::nullopt;
        return ServiceRecord{
            .url = record->url,
            .pid = record->pid,
            .status = record->status,
            .supervisor = record->supervisor,
            .id = record->id,
            .kind = record->kind,
        };
    });
}

namespace {

// The destructor runs when the frame of counted is destroyed, so the count falls whether the
// awaited task returns or throws.
struct TaskCount {
    std::shared_ptr<Shell> shell;
    ~TaskCount() { shell->tasks_in_flight.fetch_sub(1); }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The guard lives in this coroutine's frame, which ties the decrement to the end of the wrapped
// task rather than to the spawn.
rt::Task<void> counted(std::shared_ptr<Shell> shell, rt::Task<void> task) {
    TaskCount count{std::move(shell)};
    co_await std::move(task);
}
#pragma GCC diagnostic pop

}  // namespace

void spawn_app_task(App& app, rt::Task<void> task) {
    auto shell = app.try_shell();
    // Before setup_shell has managed the record there is nothing to count on, so the task runs
    // uncounted.
    if (!shell) {
        rt::spawn(std::move(task));
        return;
    }
    // The count goes up before the spawn, so it is already raised even if the task ends at once.
    shell->tasks_in_flight.fetch_add(1);
    rt::spawn(counted(std::move(shell), std::move(task)));
}

}  // namespace lumexa
