/*
 * Starts the "serve" command as a supervised child and waits for whichever comes first: its ready
 * line, its exit or a deadline. ready_line_handler sits in front of the caller's line handler. It
 * passes the first parsed ready address through a ReadySlot into a one-shot channel, which
 * start_service awaits next to the child's exit watch and a timer. A ready address gives a
 * ServiceRecord, and an exit is sorted by its code. A timeout, or an exit whose code came too
 * late, stops the child and waits for it. The application's running service lives in a per-app
 * slot that current_service copies from.
 */
#include "children/serve.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "record/app.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

constexpr std::string_view ready_prefix = "ok http://";

}  // namespace

std::string ServeError::text() const {
    switch (kind) {
        case Kind::PortUnusable: return "端口用不了";
        case Kind::ExitedEarly:
            // Only exit codes other than 3 are built as ExitedEarly, since start_service turns
            // code 3 into PortUnusable.
            if (code) return fmt::format("服务一起来就退了（退出码 {}）", *code);
            return "服务一起来就被停了";
        case Kind::NotReady:
            return fmt::format("服务 {} 秒没起来",
                               std::chrono::duration_cast<std::chrono::seconds>(ready_deadline).count());
        case Kind::SpawnFailed: return fmt::format("服务起不来：{}", spawn.text);
    }
    return {};
}

std::optional<boost::urls::url> parse_ready_line(std::string_view line) {
    if (!line.starts_with(ready_prefix)) return std::nullopt;
    // The prefix has been checked, so skipping the three characters "ok " leaves the address
    // starting at its scheme.
    std::string_view address = line.substr(3);
    address = address.substr(0, address.find('\t'));
    address = utf8::trim_space(address);

    // The parser drops the default port, so a port that is left is one the line named.
    auto parsed = parse_url(address);
    if (!parsed || parsed->scheme != "http" || parsed->host_kind != Url::HostKind::ipv4 ||
        parsed->host != loopback_host || !parsed->port)
        return std::nullopt;
    auto resolved = parse_url("/", &*parsed);
    if (!resolved) return std::nullopt;
    // The resolved text is parsed again into the boost type that ServiceRecord keeps.
    auto url = parse_absolute_url(resolved->href());
    if (!url) return std::nullopt;
    return std::move(*url);
}

LineHandler ready_line_handler(std::shared_ptr<ReadySlot> slot, LineHandler next) {
    return LineHandler(
        [slot = std::move(slot), next = std::move(next)](ChildKind kind, OutputStream stream, std::string_view line) {
            // Standard error lines are never searched for the ready line.
            if (stream == OutputStream::stdout_stream) {
                if (auto url = parse_ready_line(line)) {
                    slot->with([&](std::optional<rt::OneShotSender<boost::urls::url>>& sender) {
                        // The sender is taken out under the slot's guard, so a later ready line
                        // finds it empty and sends nothing.
                        if (auto taken = std::exchange(sender, std::nullopt))
                            (void)std::move(*taken).send(std::move(*url));  // a start that gave up drops it
                    });
                }
            }
            // Every line, the ready line included, still reaches the next handler.
            next(kind, stream, line);
        });
}

std::vector<std::string> serve_args(std::uint16_t port) {
    return {"serve", "--host", std::string(loopback_host), "--port", std::to_string(port), "--until-stdin-closes"};
}

rt::Task<std::expected<ServiceRecord, ServeError>> start_service(Supervisor supervisor, std::filesystem::path cli,
                                                                 ChildEnv env, std::filesystem::path work_dir,
                                                                 std::uint16_t port, LineHandler next,
                                                                 std::chrono::milliseconds deadline) {
    namespace asio = rt::asio;
    auto [sender, receiver] = rt::make_oneshot<boost::urls::url>();
    auto slot = std::make_shared<ReadySlot>(std::move(sender));

    CommandSpec spec{
        .program = cli.native(),
        .args = serve_args(port),
        .env = std::move(env),
        .extra_env = {},
        .cwd = std::move(work_dir),
        .kind = ChildKind::serve,
    };
    // Only the readers hold the handler chain, so the channel closes once both have ended.
    auto started = spawn_child(supervisor, std::move(spec), ready_line_handler(std::move(slot), std::move(next)));
    if (!started) co_return std::unexpected(ServeError::spawn_failed(std::move(started.error())));
    ChildHandle handle = std::move(*started);
    // The deadline is fixed once here and shared by the race below and the later wait for an exit
    // code.
    const auto give_up_at = std::chrono::steady_clock::now() + deadline;

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, give_up_at);
    // The three waits race, and wait_for_one cancels the other two once one finishes; order[0] is
    // the first one's index: 0 the ready channel, 1 the exit, 2 the timer.
    auto [order, ready_error, got_url, exit_error, exit_code, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, receiver.ready(), asio::deferred),
                                                         asio::co_spawn(ex, wait_exit(handle.status), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)exit_code;
    (void)timer_ec;

    // Exceptions raised inside the spawned coroutines are rethrown here rather than lost.
    if (order[0] == 0 && ready_error) std::rethrow_exception(ready_error);
    if (order[0] == 1 && exit_error) std::rethrow_exception(exit_error);
    // got_url is false when the channel closed without a send, that is when both readers ended
    // first; that case falls through like an exit.
    if (order[0] == 0 && got_url) {
        auto url = receiver.try_take();
        LOG_INFO(log_target::serve, "serve.ready url={} pid={}", url->buffer(), log::some_or_none(handle.pid));
        co_return ServiceRecord{
            .url = std::move(*url),
            .pid = handle.pid,
            .status = handle.status,
            .supervisor = handle.supervisor,
            .id = handle.id,
            .kind = handle.kind,
        };
    }

    if (order[0] != 2) {
        // The output ended or the child exited: its exit code tells which failure it is.
        const auto left =
            std::max(give_up_at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        // An empty result means the remaining time ran out and falls through to the timeout path.
        // Otherwise *code is the exit code, present only for an exit by itself: 3 becomes
        // PortUnusable, and any other code or none becomes ExitedEarly.
        if (auto code = co_await rt::within(left, wait_exit(handle.status))) {
            LOG_WARN(log_target::serve, "serve.exited_early code={}", log::some_or_none(*code));
            if (*code == 3) co_return std::unexpected(ServeError::port_unusable());
            co_return std::unexpected(ServeError::exited_early(*code));
        }
    }

    LOG_WARN(log_target::serve, "serve.not_ready_in_time pid={}", log::some_or_none(handle.pid));
    // The child is stopped and awaited so that this failure does not return with it still running.
    stop_child(handle.supervisor, handle.id);
    (void)co_await wait_exit(handle.status);
    co_return std::unexpected(ServeError::not_ready());
}

namespace {

struct RunService {
    ServiceSlot slot;
};

}  // namespace

// The slot lives in the application's module state, one per App.
ServiceSlot& service_slot(App& app) { return app.module_state<RunService>()->slot; }

std::optional<ServiceRecord> current_service(App& app) {
    // The copy is a second receiver on the same exit watch and another handle on the same
    // registry: whoever holds it sees the service end like the stored record does.
    return service_slot(app).with([](const std::shared_ptr<const ServiceRecord>& record)
                                      -> std::optional<ServiceRecord> {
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

}  // namespace lumexa
