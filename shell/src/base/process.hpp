// The process-group wrapper: a child started as the leader of a process group of its own,
// so that it and everything it starts in that group can be ended with one signal.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/fd.hpp"
#include "base/runtime.hpp"

namespace lumexa::proc {

enum class Stdio { pipe, null, inherit };

struct SpawnOptions {
    std::string program;            // a path, or a bare name looked up in PATH
    std::vector<std::string> args;  // after the program name
    // "NAME=value" entries, exactly the child's environment; absent: the caller's own.
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::pipe;
    Stdio out = Stdio::pipe;
    Stdio err = Stdio::pipe;
    // A session of its own as well: a child that opens the controlling terminal of the
    // caller (an interactive shell does) would be stopped there as a background group.
    // It is still the leader of its own group, so the group kill reaches it.
    bool new_session = false;
    // The child and whatever it starts carry a mark of this child in their environment, so
    // that its helpers can be told from the user's own programs once they have left its
    // tree (see orphaned_helpers).
    bool marked = false;
};

// The caller's environment as "NAME=value" entries, in its own order.
std::vector<std::string> current_environment();

// One process as /proc shows it. `started` (field 22 of its stat line, in clock ticks after
// boot) tells it from a later process that was given the same id.
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t pgrp = 0;
    std::uint64_t started = 0;
    char state = 0;     // the state letter; 'Z' for a zombie or a process whose first thread ended
    bool runs = false;  // false for one that has ended
};

class ProcessGroup {
public:
    // Starts the program in a new process group whose id is the child's process id. The
    // child gets the default disposition of SIGPIPE and SIGXFSZ and an empty signal mask whatever the
    // caller has, and no descriptor of the caller but its three standard streams.
    static std::expected<ProcessGroup, std::error_code> spawn(const SpawnOptions& options);

    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&& other) noexcept;
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    // A child that still runs is killed with its group; it is reaped without blocking
    // the caller.
    ~ProcessGroup();

    // The process id; absent once the child has been reaped.
    std::optional<std::uint32_t> pid() const;

    Fd take_stdin() { return std::move(stdin_); }
    Fd take_stdout() { return std::move(stdout_); }
    Fd take_stderr() { return std::move(stderr_); }

    // Returns at once: absent while the child runs, else its raw wait status. The exited
    // child is left unreaped, so its process id (and with it the group id) cannot be
    // taken by another process before reap(): a group kill after the exit reaches only
    // what is left of this child's group.
    std::expected<std::optional<int>, std::error_code> try_wait();

    // SIGKILL to every process of the child's group. A stop of the child for this kill
    // (stop_for_kill) is over once it returns.
    std::error_code kill_group();

    // Stops the child ahead of the kill of its group, through its pidfd, so that it starts
    // nothing new meanwhile. The stop is recorded until kill_group, the child's discard or
    // end_stopped_processes ends it. False (nothing sent) once the exit steps have ended
    // every stop for good.
    bool stop_for_kill();

    // Collects an exited child (after try_wait gave its status). Waits for nothing.
    void reap();

    // Waits, without blocking a thread, until the child has exited, and gives its raw wait
    // status. The child is left unreaped, as by try_wait.
    rt::Task<std::expected<int, std::error_code>> wait();

    // The orphans adopted by this process that still run and carry this child's mark: its
    // helpers that left its tree. Empty for a child started unmarked.
    std::vector<std::uint32_t> orphaned_helpers() const;
    // The same, found in a listing of every process.
    std::vector<std::uint32_t> orphaned_helpers(const std::vector<ProcessInfo>& all) const;

private:
    ProcessGroup() = default;
    void discard() noexcept;

    pid_t pid_ = -1;
    bool exited_ = false;  // try_wait saw the exit; the zombie is still ours
    int raw_status_ = 0;
    bool reaped_ = false;
    std::uint64_t mark_ = 0;  // 0: unmarked
    Fd pidfd_;                // the child itself, whatever becomes of its process id
    Fd stdin_, stdout_, stderr_;
};

// Ignores the signals that would end the process when a write fails (a closed pipe, a file
// past the size limit): the write returns an error instead, which the caller handles.
// Children get the default disposition of both back.
void ignore_write_failure_signals();

// Reads a child's standard output, started as a pipe, to its end, taking the pipe from the
// child. Cancelled, it stops at once and gives nothing; a read that fails gives its error.
rt::Task<std::expected<std::string, std::error_code>> read_stdout(ProcessGroup& child);

// Runs a program (standard input from the null device, standard error discarded), reads
// its standard output to the end and waits for its exit. Its exit status is not examined.
rt::Task<std::expected<std::string, std::error_code>> capture_output(SpawnOptions options);

// Replaces the process with `executable`, keeping the arguments after the first; returns
// only when that failed, with the reason.
std::string replace_process(const std::filesystem::path& executable, int argc, char** argv);

// After a restart the process still has the old release's children (the web engine's
// helpers); nothing in the new release knows them, so they are waited for here, each on its
// own, to leave no zombie behind. Call before anything is spawned.
void reap_inherited_children();

// Makes this process the reaper of every orphan among its descendants, so that a helper
// that left its tree (a double fork, a parent that exited) stays within reach instead of
// going to init. Linux only; an error leaves things as they were.
//
// It adopts the user's own programs as well: the browser the system opener starts, an agent
// the login profile starts, the session bus GLib starts when there is none. Those are never
// signalled here, only collected when they end, as init would.
std::error_code become_subreaper();

// The orphans adopted by this process that still run and carry the mark of any child started
// marked here: the helpers of every supervised child, and nothing the user started.
//
// The mark is an environment entry naming this run and the child, read from
// /proc/<pid>/environ; it survives a new session and any change of parent, and only what
// descends from a marked child inherits it. A helper that replaces its whole environment
// before it detaches loses it, and is then left alone like the user's programs.
std::vector<std::uint32_t> orphaned_helpers();

// False once the process is gone or has ended (a zombie).
bool still_running(std::uint32_t pid);

// Every process there is, from one pass over /proc.
std::vector<ProcessInfo> list_processes();

// The start time of the process now holding the id; absent when there is none.
std::optional<std::uint64_t> start_time(std::uint32_t pid);

// Processes held stopped until they are killed together, each through a descriptor bound to
// the process found, checked against its start time: one that ended meanwhile, and whatever
// took its id, is left alone. A held process starts nothing new and cannot end, so what it
// forked before it was stopped stays among its children, to be looked for there. Whatever is
// still held when the holder goes is killed, and so is everything held when the process ends
// (end_stopped_processes): nothing stopped here outlives the hold.
class HeldStopped {
public:
    HeldStopped() = default;
    HeldStopped(const HeldStopped&) = delete;
    HeldStopped& operator=(const HeldStopped&) = delete;
    ~HeldStopped();

    // False when nothing was stopped: gone, another process, or the process is ending, when
    // the one found is killed at once instead.
    bool stop(std::uint32_t pid, std::uint64_t started);
    bool holds(std::uint32_t pid) const;
    // SIGKILL to each, the last one stopped first, and lets go of them.
    void kill_all();

private:
    std::vector<std::pair<std::uint32_t, Fd>> held_;
};

// Every process below this one, found through the kernel's lists of children (each thread's),
// without a pass over /proc: the cost follows this process's own tree. A list can drop an
// entry while a sibling ends, so only what cannot end (held stopped) is sure to be found.
std::vector<ProcessInfo> processes_below_this_one();

// The run's orphaned helpers (orphaned_helpers()) found in a listing of every process.
std::vector<std::uint32_t> orphaned_helpers(const std::vector<ProcessInfo>& all);

// Ends every stop made for a kill that has not ended yet (stop_for_kill): each such child's
// group is killed, as the kill would have done. Called as the process ends (before it exits,
// or replaces itself with a new release); afterwards no stop is made any more, so nothing
// this process stopped outlives it.
void end_stopped_processes();

// Starts, once, a thread that collects the adopted orphans that have ended; children
// started here are left to their owners, who wait for them by pid. Its cost follows the
// shell's own children, not the number of processes on the machine.
void start_orphan_reaper();

// Runs `spawn`, which starts a child of this process outside its process group that someone
// else waits for by its id (GLib's child watch), and keeps the orphan reaper from collecting
// it until forget_kept_child. Gives what `spawn` gave.
pid_t keep_child_for_its_owner(const std::function<pid_t()>& spawn);
void forget_kept_child(pid_t pid);

}  // namespace lumexa::proc
