/*
 * Starts supervised children and follows them to their end. spawn_child builds the child's
 * environment and starts it in a session of its own with three pipes. It then spawns one output
 * reader per stream, registers the child in the shared ChildRegistry and spawns its monitor. The
 * returned ChildHandle carries the exit watch, the registry id and the time of the last output.
 * The readers split output into lines, cut overlong ones, log each line and hand it to the
 * caller's handler. The wait helpers watch the exit status, optionally under a time limit or a
 * silence limit that has the tree killed.
 */
#include "children/supervise.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "record/app.hpp"
#include "base/text.hpp"
#include "children/monitor.hpp"
#include "children/registry.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

// The child's environment: the shell's own, less the removals, plus the set pairs, plus
// the command's extras, in that order, so a later change of a name wins.
std::vector<std::string> build_environment(const CommandSpec& spec) {
    std::vector<std::string> env = proc::current_environment();
    // An entry without '=' counts as all name: find gives npos, and substr then keeps the whole
    // string.
    const auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
    const auto remove = [&](std::string_view name) {
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
    };
    // A name already present is replaced where it stands, so the variable keeps its place; only a
    // new name is appended.
    const auto set = [&](const std::string& name, const std::string& value) {
        std::string entry = name + "=" + value;
        for (auto& existing : env) {
            if (name_of(existing) == name) {
                existing = std::move(entry);
                return;
            }
        }
        env.push_back(std::move(entry));
    };
    for (const auto& name : spec.env.remove) remove(name);
    for (const auto& [name, value] : spec.env.set) set(name, value);
    // For example, removing PATH, then setting PATH=/a, then an extra PATH=/b leaves one PATH=/b
    // entry at the end.
    for (const auto& [name, value] : spec.extra_env) set(name, value);
    return env;
}

void emit_line(std::string_view raw, const std::string& log_target, const LineHandler& handler, LastOutput& last,
               ChildKind kind, OutputStream stream) {
    std::string decoded;
    std::string_view line = raw;
    // Invalid UTF-8 is converted lossily into a local string, so the log and the handler get text
    // that is valid UTF-8.
    if (!utf8::valid(raw)) {
        decoded = utf8_lossy(raw);
        line = decoded;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each emitted line, empty ones included, resets the clock that wait_with_silence_limit reads.
    last.touch();
    if (log::level_passes(log::Level::Info)) log::dispatch(log::Level::Info, log_target, line);
    handler(kind, stream, line);
}

}  // namespace

std::string_view kind_text(ChildKind kind) noexcept {
    switch (kind) {
        case ChildKind::version: return "version";
        case ChildKind::install: return "install";
        case ChildKind::setup: return "setup";
        case ChildKind::serve: return "serve";
    }
    // Reached only for a value outside the enum's four names.
    return "?";
}

namespace {

struct RunChildren {
    Supervisor supervisor;
};

}  // namespace

// One Supervisor per App, kept in its module state; callers copy it to share its registry.
const Supervisor& children_of(App& app) { return app.module_state<RunChildren>()->supervisor; }

// Each default-constructed Supervisor starts with its own new registry, and every forwarding
// method below goes through it.
Supervisor::Supervisor() : registry_(std::make_shared<ChildRegistry>()) {}

bool Supervisor::quitting() const { return registry_->quitting(); }

void Supervisor::set_quitting(bool quitting) const { registry_->set_quitting(quitting); }

std::size_t Supervisor::registered() const { return registry_->registered(); }

std::uint64_t Supervisor::last_id() const { return registry_->last_id(); }

void Supervisor::close_input(std::uint64_t id) const { registry_->close_input(id); }

std::vector<StatusReceiver> Supervisor::wind_down(bool kill_service) const {
    return registry_->wind_down(kill_service);
}

rt::Task<void> read_child_output(proc::Fd pipe, std::string log_target, LineHandler handler,
                                 std::shared_ptr<LastOutput> last_output, ChildKind kind, OutputStream stream) {
    namespace asio = rt::asio;
    // Ownership of the descriptor moves into the asio object, which holds it for the rest of the
    // reader.
    asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, pipe.release());
    reader.non_blocking(true);
    std::array<char, reader_buffer_size> buffer;
    std::string line;      // the part of the current line read so far
    bool cutting = false;  // inside a line that was too long, after its first part
    int reads_in_a_row = 0;
    for (;;) {
        // While output keeps coming it is read right here; only an empty pipe goes back to
        // the reactor, so a busy child costs no hand-over between threads per buffer. Now
        // and then the reader still lets other tasks run, so a chatty child cannot hold a
        // worker (on a one-processor machine, the only one).
        if (++reads_in_a_row == 16) {
            // Every 16 reads in a row, posting to the executor puts this task back in the queue
            // behind others.
            reads_in_a_row = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        boost::system::error_code ec;
        std::size_t n = reader.read_some(asio::buffer(buffer), ec);
        // An empty pipe resets the run and waits for readiness; a failed wait is handled below
        // like a failed read.
        if (ec == asio::error::would_block) {
            reads_in_a_row = 0;
            auto [wait_ec] = co_await reader.async_wait(asio::posix::stream_descriptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
            if (!wait_ec) continue;
            ec = wait_ec;
        }
        // At end of output, a last line without its newline is still emitted.
        if (ec == asio::error::eof) {
            if (!line.empty()) emit_line(line, log_target, handler, *last_output, kind, stream);
            co_return;
        }
        // Any other error ends this reader, and a partial line still held is not emitted.
        if (ec) {
            LOG_WARN(log_target::supervise, "child.read_failed kind={} error={}", kind, ec.message());
            co_return;
        }
        const char* p = buffer.data();
        const char* const end = p + n;
        while (p < end) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (cutting) {
                // The rest of a line already handed on cut: dropped up to its end.
                if (newline == nullptr) break;
                cutting = false;
                p = newline + 1;
                continue;
            }
            // content excludes the newline, so a line of exactly max_line_bytes bytes is still
            // passed on whole.
            const std::size_t content = static_cast<std::size_t>((newline == nullptr ? end : newline) - p);
            if (line.size() + content > max_line_bytes) {
                // A child that never ends its line must not grow the shell or a log line
                // without bound: the first part goes on, marked, and the rest is dropped.
                line.append(p, max_line_bytes - line.size());
                line.append(cut_line_mark);
                emit_line(line, log_target, handler, *last_output, kind, stream);
                line.clear();
                // Without a newline in this buffer, the rest of the line may span further reads,
                // so cutting skips bytes until one appears.
                if (newline == nullptr) {
                    cutting = true;
                    break;
                }
                p = newline + 1;
                continue;
            }
            if (newline == nullptr) {
                line.append(p, end);
                break;
            }
            ++newline;
            // A line lying wholly in this buffer is handed on without a copy; emit_line strips its
            // newline.
            if (line.empty()) {
                emit_line(std::string_view(p, newline), log_target, handler, *last_output, kind, stream);
            } else {
                line.append(p, newline);
                emit_line(line, log_target, handler, *last_output, kind, stream);
                line.clear();
            }
            p = newline;
        }
    }
}

std::expected<ChildHandle, SpawnError> spawn_child(const Supervisor& supervisor, CommandSpec spec,
                                                   LineHandler handler) {
    // While quitting, the call is refused with an empty error code and refusal_text, and nothing
    // is started.
    if (supervisor.quitting()) return std::unexpected(SpawnError{{}, std::string(refusal_text)});

    proc::SpawnOptions options{
        .program = spec.program,
        .args = spec.args,
        .env = build_environment(spec),
        .cwd = spec.cwd,
        .in = proc::Stdio::pipe,
        .out = proc::Stdio::pipe,
        .err = proc::Stdio::pipe,
        // Launched from a terminal, a child in a group of its own is a background job there:
        // one that opens the terminal to ask (git, ssh and sudo do) would be stopped until its
        // limit. Without a controlling terminal its open fails at once instead.
        .new_session = true,
        .marked = true,
    };
    auto started = proc::ProcessGroup::spawn(options);
    if (!started) {
        SpawnError error{started.error(), started.error().message()};
        LOG_WARN(log_target::supervise, "child.spawn_failed kind={} program={} error={}", spec.kind,
                 utf8_lossy(spec.program), error.text);
        return std::unexpected(std::move(error));
    }
    proc::ProcessGroup child = std::move(*started);
    const auto pid = child.pid();

    proc::Fd stdin_pipe = child.take_stdin();
    // Only the service keeps its input; every other child has its stdin closed at once, so a read
    // from it sees end of file.
    if (spec.kind != ChildKind::serve) stdin_pipe.reset();

    // Both readers share it, so output on either stream counts against the silence limit.
    auto last_output = std::make_shared<LastOutput>();

    const std::string log_target = fmt::format("child.{}", spec.kind);
    ChildHandle handle;
    // The stdout reader gets a copy of the handler and the stderr reader the original, so both
    // feed the same chain.
    handle.readers.push_back(rt::spawn_joinable(read_child_output(child.take_stdout(), log_target, handler, last_output,
                                                                  spec.kind, OutputStream::stdout_stream)));
    handle.readers.push_back(rt::spawn_joinable(read_child_output(
        child.take_stderr(), log_target, std::move(handler), last_output, spec.kind, OutputStream::stderr_stream)));

    auto [kill_sender, kill_receiver] = rt::make_oneshot<rt::Unit>();
    auto [status_sender, status_receiver] = rt::make_watch(ChildStatus::running());

    ChildEntry entry;
    entry.stdin_pipe = std::move(stdin_pipe);
    entry.status = status_receiver;
    entry.kind = spec.kind;
    // The entry exists before the monitor starts. If a shutdown began meanwhile, enter fires the
    // kill request, and the monitor acts on it at its first turn.
    const std::uint64_t id = supervisor.registry_->enter(std::move(entry), std::move(kill_sender));

    LOG_INFO(log_target::supervise, "child.start kind={} pid={} program={}", spec.kind, log::some_or_none(pid),
             utf8_lossy(spec.program));

    // The monitor owns the process group from here on, and it holds the registry so it can leave
    // it once the exit is seen.
    rt::spawn(monitor_child(std::move(child), std::move(kill_receiver), id, std::move(status_sender),
                            supervisor.registry_, spec.kind));

    handle.pid = pid;
    handle.status = std::move(status_receiver);
    handle.supervisor = supervisor;
    handle.id = id;
    handle.kind = spec.kind;
    handle.last_output = std::move(last_output);
    return handle;
}

void stop_child(const Supervisor& supervisor, std::uint64_t id) { supervisor.registry_->stop(id); }

rt::Task<std::optional<std::int32_t>> wait_exit(const StatusReceiver& status) {
    // Waiting on a copy leaves the caller's receiver untouched, so the same status can be awaited
    // again.
    StatusReceiver own = status;
    auto seen = co_await own.wait_for([](const ChildStatus& s) { return s.exited; });
    // A lost sender yields no status and is reported like an end without a code.
    if (!seen) co_return std::nullopt;
    co_return seen->code;
}

rt::Task<std::expected<std::optional<std::int32_t>, TimedOut>> wait_exit_within(const ChildHandle& handle,
                                                                                std::chrono::milliseconds limit) {
    // rt::within wraps the optional code once more; only an empty outer value means the limit
    // passed.
    auto code = co_await rt::within(limit, wait_exit(handle.status));
    if (!code) co_return std::unexpected(TimedOut{});
    co_return *code;
}

rt::Task<std::optional<std::int32_t>> wait_exit_and_join_readers(ChildHandle handle) {
    auto code = co_await wait_exit(handle.status);
    // Each reader gets reader_join_limit to finish, so its last lines reach the handler; one that
    // needs longer is not waited for further.
    for (const auto& reader : handle.readers) (void)co_await rt::within(reader_join_limit, reader.join());
    co_return code;
}

rt::Task<WaitOutcome> wait_with_silence_limit(ChildHandle handle, std::chrono::milliseconds limit) {
    for (;;) {
        // The clamp keeps a last-output time that reads as later than now from producing a
        // negative elapsed time.
        const auto elapsed = std::max(std::chrono::steady_clock::now() - handle.last_output->at(),
                                      std::chrono::steady_clock::duration::zero());
        if (elapsed >= limit) {
            LOG_WARN(log_target::supervise, "child.silent kind={} pid={} secs={}", handle.kind,
                     log::some_or_none(handle.pid), std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
            // The kill is only requested here; awaiting the exit and the readers makes the outcome
            // return after the child has ended.
            stop_child(handle.supervisor, handle.id);
            (void)co_await wait_exit_and_join_readers(std::move(handle));
            co_return WaitOutcome::killed_for_silence();
        }
        // Only the rest of the limit is waited, and a timeout loops back because new output may
        // have moved the clock. For example, with a 60 s limit and output 20 s ago, it waits 40 s;
        // if a line came 10 s into that wait, the next turn finds 30 s elapsed and waits 30 s.
        auto code = co_await rt::within(limit - elapsed, wait_exit(handle.status));
        if (code) co_return WaitOutcome::exited(co_await wait_exit_and_join_readers(std::move(handle)));
    }
}

}  // namespace lumexa
