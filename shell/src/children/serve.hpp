// Starting the platform's local web service: the "serve" command runs as a supervised
// child on the loopback address, and the shell waits for the line on its standard output
// that says where it answers.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "children/env.hpp"
#include "children/supervise.hpp"

namespace lumexa {

class App;

// The running service. Copies are cheap and share the exit-status watch.
struct ServiceRecord {
    boost::urls::url url;  // http://127.0.0.1:{port}/
    std::optional<std::uint32_t> pid;
    StatusReceiver status;
    Supervisor supervisor;
    std::uint64_t id = 0;
    ChildKind kind = ChildKind::serve;
};

// Why no service is running.
struct ServeError {
    enum class Kind { PortUnusable, ExitedEarly, NotReady, SpawnFailed };

    Kind kind = Kind::NotReady;
    std::optional<std::int32_t> code;  // ExitedEarly only: absent after a signal or a kill
    SpawnError spawn;                  // SpawnFailed only

    static ServeError port_unusable() { return {Kind::PortUnusable, std::nullopt, {}}; }
    static ServeError exited_early(std::optional<std::int32_t> code) { return {Kind::ExitedEarly, code, {}}; }
    static ServeError not_ready() { return {Kind::NotReady, std::nullopt, {}}; }
    static ServeError spawn_failed(SpawnError error) { return {Kind::SpawnFailed, std::nullopt, std::move(error)}; }

    // What the start-up shows inside its problem text.
    std::string text() const;
};

// The one time the service is given to print its ready line; start_service takes a
// shorter one only so tests need not wait a minute.
inline constexpr auto ready_deadline = std::chrono::seconds(60);
inline constexpr std::string_view loopback_host = "127.0.0.1";

// Where the first accepted ready line goes: a sender that the first acceptance takes out,
// so at most one address is ever sent, whichever of the two output readers sees it.
using ReadySlot = Guarded<std::optional<rt::OneShotSender<boost::urls::url>>>;

// The service's base address when the line is a ready line ("ok http://127.0.0.1:{port}",
// anything after a TAB ignored), resolved against "/".
std::optional<boost::urls::url> parse_ready_line(std::string_view line);

// Looks at every standard-output line for the ready line and hands every line, unchanged,
// to `next`.
LineHandler ready_line_handler(std::shared_ptr<ReadySlot> slot, LineHandler next);

// The command's arguments after the program.
std::vector<std::string> serve_args(std::uint16_t port);

// Starts "serve" on the port (0: the service chooses) and waits for its ready line, its
// exit or the deadline. On every failure the child has ended, or was stopped, on return.
rt::Task<std::expected<ServiceRecord, ServeError>> start_service(Supervisor supervisor, std::filesystem::path cli,
                                                                 ChildEnv env, std::filesystem::path work_dir,
                                                                 std::uint16_t port, LineHandler next,
                                                                 std::chrono::milliseconds deadline = ready_deadline);

// Where this application keeps its running service, if any: the start-up puts it there, and
// whoever ends the service takes it out first.
using ServiceSlot = Guarded<std::shared_ptr<const ServiceRecord>>;
ServiceSlot& service_slot(App& app);

// A copy of the running service's record, if any.
std::optional<ServiceRecord> current_service(App& app);

}  // namespace lumexa
