#include "lifecycle/startup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "record/app.hpp"
#include "record/shell.hpp"
#include "record/state.hpp"
#include "record/window.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "children/serve.hpp"
#include "lifecycle/ensure.hpp"
#include "lifecycle/limits.hpp"
#include "lifecycle/manifest.hpp"
#include "lifecycle/progress.hpp"
#include "lifecycle/watch.hpp"
#include "lifecycle/update.hpp"
#include "base/version.hpp"
#include "lifecycle/plan.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

// Clears `starting` however the run ends, an exception included, so a failed run never
// blocks every later one.
struct StartingGuard {
    Shell& shell;
    ~StartingGuard() { shell.starting.store(false); }
};

}  // namespace

bool location_refused(std::string_view executable_path) {
    return executable_path.starts_with("/Volumes/") ||
           executable_path.find("/AppTranslocation/") != std::string_view::npos;
}

void start_startup(App& app) {
    Shell& shell = app.shell();
    if (shell.quitting.load()) return;
    if (shell.starting.exchange(true)) return;
    spawn_app_task(app, startup_task(app));
}

rt::Task<void> startup_task(App& app) {
    Shell& shell = app.shell();
    StartingGuard guard{shell};
    splash_reset(shell.splash, "正在打开");
    // Before anything can start an update: what an interrupted one left goes first.
    co_await tidy_update_leftovers(app);
    std::optional<Problem> problem = co_await run_startup(app, shell);
    // A problem met while the shell goes down (the quit question, an update's restart)
    // would only confuse: nothing of it is shown.
    if (problem && !shell.quitting.load()) splash_set_problem(shell.splash, *problem);
}

rt::Task<std::optional<Problem>> run_startup(App& app, Shell& shell) {
    using namespace boost::asio::experimental::awaitable_operators;

    // A copy run from where the system does not let it stay is refused before anything else.
    if (auto exe = app.desktop().executable_path()) {
        if (location_refused(path_text(*exe))) {
            co_return Problem{"先把 LUMEXA 拖进『应用程序』再打开", false, false};
        }
    }

    // The newest manifest and the login PATH, side by side: each may take seconds.
    splash_set_status(shell.splash, "查新版本");
    auto [newest, login_path] = co_await (fetch_newest_manifest(shell, shell.update_key) &&
                                          resolve_login_path(shell.state_file, shell.login_path_once));
    if (newest) {
        const std::uint64_t now = unix_now_secs();
        update_remembered(shell.state_file, [&](Remembered& r) { r.checked_at = now; });
    }

    // A desktop too old for the platform is updated before anything else.
    const std::optional<Version> desktop = app.context().version.desktop;
    bool required_update = false;
    std::optional<Manifest> planning = newest;
    if (newest && desktop && release_below(*desktop, newest->min_desktop)) {
        required_update = true;
        splash_set_status(shell.splash, "先更新桌面 App");
        auto updated = co_await required_desktop_update(app);
        if (!updated) LOG_WARN(log_target::startup, "update.required_failed reason={}", updated.error());
        // Whatever happened, the platform is planned as if no manifest had come: a manifest
        // that needs another desktop says nothing about what this one can run.
        planning.reset();
    }

    // The environments of the platform's commands.
    const std::filesystem::path cli = shell.cli_path;
    const bool from_source = shell.cli_from_source;
    const bool lang_set = env_has("LANG");
    const ChildEnv plain = with_opener(plain_env(login_path, lang_set));
    const ChildEnv cli_environment = with_opener(cli_env(cli, login_path, lang_set));

    if (!from_source) {
        // The platform installed or upgraded as the plan says.
        auto ensured = co_await ensure_platform(app, shell, plain, planning, desktop, required_update);
        if (!ensured) co_return ensured.error();

        // Its set-up, once per platform version and platform home.
        const std::string marker = fmt::format("{} {}", fmt_version(ensured->version), path_text(shell.platform_home));
        const Remembered remembered = read_remembered(shell.state_file);
        const bool done_before = !ensured->fresh_install && remembered.setup_ok == marker;
        if (!done_before) {
            splash_set_status(shell.splash, "准备 Git、Claude Code 与 Codex");
            const bool ok = co_await run_setup(children_of(app), cli, cli_environment, shell.work_dir,
                                               progress_line_handler(app), startup_limits.setup_silence);
            if (ok) {
                update_remembered(shell.state_file, [&](Remembered& r) { r.setup_ok = marker; });
            } else {
                LOG_WARN(log_target::startup, "setup.incomplete version={}", fmt_version(ensured->version));
            }
        }
    }

    // The service.
    splash_set_status(shell.splash, "正在启动");
    auto base = co_await start_platform_service(app, shell, cli, cli_environment);
    if (!base) co_return base.error();

    (void)show_service(app, *base);

    // A start-up that already tried a required update does not ask about one again.
    if (!required_update) spawn_app_task(app, run_update_check(app));
    co_return std::nullopt;
}

bool show_service(App& app, const std::string& base) {
    // A service that ended right after its ready line has been taken out by its watcher,
    // whose way home and problem must stand; and a watcher that wakes while "main" is sent
    // here waits for the lock and then sends it home.
    return service_slot(app).with([&](std::shared_ptr<const ServiceRecord>& slot) {
        if (!slot || slot->url.buffer() != base) return false;
        navigate_to_service(app, base);
        return true;
    });
}

rt::Task<bool> run_setup(Supervisor supervisor, std::filesystem::path cli, ChildEnv env, std::filesystem::path work_dir,
                         LineHandler handler, std::chrono::milliseconds silence_limit) {
    CommandSpec spec{
        .program = cli.string(),
        .args = {"setup", "--no-serve", "--no-input"},
        .env = std::move(env),
        .extra_env = {},
        .cwd = std::move(work_dir),
        .kind = ChildKind::setup,
    };
    auto child = spawn_child(supervisor, std::move(spec), std::move(handler));
    if (!child) co_return false;
    const WaitOutcome outcome = co_await wait_with_silence_limit(std::move(*child), silence_limit);
    co_return !outcome.silenced && outcome.code == 0;
}

rt::Task<std::expected<std::string, Problem>> start_platform_service(App& app, Shell& shell, std::filesystem::path cli,
                                                                     ChildEnv env) {
    const std::optional<std::uint16_t> remembered = read_remembered(shell.state_file).port;
    auto started = co_await start_service(children_of(app), cli, env, shell.work_dir, remembered.value_or(0),
                                          progress_line_handler(app), startup_limits.ready_line);
    if (!started && started.error().kind == ServeError::Kind::PortUnusable && remembered) {
        LOG_WARN(log_target::startup, "serve.port_busy port=Some({}) fallback=os", *remembered);
        started = co_await start_service(children_of(app), cli, env, shell.work_dir, 0, progress_line_handler(app),
                                         startup_limits.ready_line);
    }
    if (!started) co_return std::unexpected(problem_retry(fmt::format("服务没起来：{}", started.error().text())));

    const ServiceRecord& service = *started;
    if (!remembered) {
        // The first port the service settled on is kept for good: pages the user bookmarked
        // in the service keep working. A fallback port is never remembered over it.
        const auto port = static_cast<std::uint16_t>(service.url.port_number());
        update_remembered(shell.state_file, [&](Remembered& r) { r.port = port; });
    }
    service_slot(app).with(
        [&](std::shared_ptr<const ServiceRecord>& slot) { slot = std::make_shared<const ServiceRecord>(service); });
    spawn_app_task(app, watch_service_exit(app, service));
    co_return std::string(service.url.buffer());
}

rt::Task<void> run_update_check(App& app) {
    // Awaited into a local, not in the condition (GCC 12: see rt::Task).
    const bool platform_stopped = co_await offer_desktop_update(app);
    if (platform_stopped) start_startup(app);
    co_return;
}

}  // namespace lumexa
