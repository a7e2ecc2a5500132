// The child supervisor: every platform command runs through one registry of children.
// Each child leads a process group of its own, its output is read line by line (each line
// logged and handed to a chain of line handlers), and its monitor publishes how it ended.
// The supervisor never restarts a child.
#pragma once

#include "base/core.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/status.hpp"

namespace lumexa {

enum class OutputStream : int { stdout_stream = 0, stderr_stream = 1 };

// The only way to ask for a process.
struct CommandSpec {
    std::string program;  // an absolute path
    std::vector<std::string> args;
    ChildEnv env;
    std::vector<std::pair<std::string, std::string>> extra_env;  // set after env
    std::filesystem::path cwd;
    ChildKind kind = ChildKind::version;
};

// A shared, thread-safe callable for each output line. The two readers of a child call it
// concurrently; lines of one stream arrive in order. Handlers chain by holding the next
// one and passing every line on after their own work. A default one takes lines and does
// nothing with them.
class LineHandler {
public:
    using Fn = std::function<void(ChildKind, OutputStream, std::string_view)>;

    LineHandler() = default;
    explicit LineHandler(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

    void operator()(ChildKind kind, OutputStream stream, std::string_view line) const {
        if (fn_) (*fn_)(kind, stream, line);
    }

private:
    std::shared_ptr<const Fn> fn_;
};

class App;
class ChildRegistry;
struct ChildHandle;
struct SpawnError;

// A shared handle on the registry; copies share it. The registry itself, with its lock, is
// the supervisor's own (children/registry.hpp): everyone else has these operations, and
// spawn_child and stop_child below, which reach it directly.
class Supervisor {
public:
    Supervisor();

    bool quitting() const;
    // Only a failed desktop-update install opens the registry again.
    void set_quitting(bool quitting) const;
    std::size_t registered() const;
    // The id given to the latest child; 0 while none was ever started.
    std::uint64_t last_id() const;
    // True when both are copies of one supervisor.
    bool shares_registry(const Supervisor& other) const noexcept { return registry_ == other.registry_; }

    // Closes the child's standard input if it is registered and the input is still held.
    void close_input(std::uint64_t id) const;
    // Closes the registry to new children, closes every input still held and fires the kill
    // requests not fired yet, of the service too only with `kill_service`. Gives the
    // statuses of the children it found.
    std::vector<StatusReceiver> wind_down(bool kill_service) const;

private:
    friend std::expected<ChildHandle, SpawnError> spawn_child(const Supervisor& supervisor, CommandSpec spec,
                                                              LineHandler handler);
    friend void stop_child(const Supervisor& supervisor, std::uint64_t id);

    std::shared_ptr<ChildRegistry> registry_;
};

// The registry of every child of this application's run, made when first asked for and kept
// as long as the application.
const Supervisor& children_of(App& app);

// When a child last wrote a line (its start before the first). Written by both readers for
// every line and read by the watchdog; an atomic, since a lock per line is measurable.
class LastOutput {
public:
    using Clock = std::chrono::steady_clock;
    LastOutput() { touch(); }
    void touch() noexcept { ticks_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point at() const noexcept {
        return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<Clock::rep> ticks_{0};
};

// What spawn_child gives its caller. Discarding it does not stop the child.
struct ChildHandle {
    std::vector<rt::JoinHandle> readers;  // standard output's reader first
    std::optional<std::uint32_t> pid;
    StatusReceiver status;
    Supervisor supervisor;
    std::uint64_t id = 0;
    ChildKind kind = ChildKind::version;
    std::shared_ptr<LastOutput> last_output;

    ChildHandle() = default;
    ChildHandle(ChildHandle&&) = default;
    ChildHandle& operator=(ChildHandle&&) = default;
    ChildHandle(const ChildHandle&) = delete;
    ChildHandle& operator=(const ChildHandle&) = delete;
};

// A start that did not happen: the system's error, or the refusal while quitting.
struct SpawnError {
    std::error_code os;  // empty for the refusal
    std::string text;
};

inline constexpr std::string_view refusal_text = "外壳正在退出，不再起子进程";
inline constexpr std::size_t reader_buffer_size = 8192;
// The longest part of one output line that is kept; a longer line is handed on cut to this
// length with the mark after it, and the rest of it, up to its line break, is dropped.
inline constexpr std::size_t max_line_bytes = 64 * 1024;
inline constexpr std::string_view cut_line_mark = "…(cut)";
inline constexpr auto reader_join_limit = std::chrono::seconds(1);

// Starts the command and its tasks and returns at once.
std::expected<ChildHandle, SpawnError> spawn_child(const Supervisor& supervisor, CommandSpec spec, LineHandler handler);

// Fires the child's kill request if it is registered and the request was not fired yet.
void stop_child(const Supervisor& supervisor, std::uint64_t id);

// The exit code once the child's status is Exited; no code when the sender went away
// without publishing.
rt::Task<std::optional<std::int32_t>> wait_exit(const StatusReceiver& status);

struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

// The handle's own wait under a time limit; the child is left as it is on a time-out.
rt::Task<std::expected<std::optional<std::int32_t>, TimedOut>> wait_exit_within(const ChildHandle& handle,
                                                                                std::chrono::milliseconds limit);

// The exit code, after the exit and after each reader was given up to a second to finish.
rt::Task<std::optional<std::int32_t>> wait_exit_and_join_readers(ChildHandle handle);

// How wait_with_silence_limit ended: the exit (with its code, if any), or the watchdog.
struct WaitOutcome {
    bool silenced = false;
    std::optional<std::int32_t> code;

    static WaitOutcome exited(std::optional<std::int32_t> code) { return {false, code}; }
    static WaitOutcome killed_for_silence() { return {true, std::nullopt}; }
    bool operator==(const WaitOutcome&) const = default;
};

// Waits for the exit, killing the child's tree once it wrote no line for `limit`.
rt::Task<WaitOutcome> wait_with_silence_limit(ChildHandle handle, std::chrono::milliseconds limit);

// The body of each output reader.
rt::Task<void> read_child_output(proc::Fd pipe, std::string target, LineHandler handler,
                                 std::shared_ptr<LastOutput> last_output, ChildKind kind, OutputStream stream);

}  // namespace lumexa
