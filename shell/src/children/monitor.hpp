// The monitor of one child: it notices the exit, acts on the one kill request by killing
// the child's whole process tree (its group and the descendants that left it), and
// publishes how the child ended.
//
// The periodic exit checks of all children share one timer: a wake-up per child every
// 100 ms would cost an idle shell more than the children's supervision is worth. The
// shared check only looks whether a child has ended (without collecting it) and wakes
// that child's monitor, which then makes the real check.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "children/status.hpp"

namespace lumexa {

// In children/registry.hpp, which only the supervisor's own files include.
class ChildRegistry;

// The monitor's end of the child's kill request (KillSender, in the registry's entry).
using KillReceiver = rt::OneShotReceiver<rt::Unit>;

inline constexpr auto exit_check_period = std::chrono::milliseconds(100);
// Each pass is one listing of every process.
inline constexpr int tree_kill_passes = 3;
// Looks below the shell within a pass, for what the processes held stopped forked before
// their stop; each look that finds more holds it, so a few suffice.
inline constexpr int tree_kill_looks = 64;
inline constexpr int descendant_depth_limit = 64;

using PsPair = std::pair<std::uint32_t, std::uint32_t>;  // (pid, ppid)

struct PsField {
    enum class Kind { absent, invalid, number } kind = Kind::absent;
    std::uint32_t value = 0;
    bool operator==(const PsField&) const = default;
};

// One token of a listing line (absent past the last one): an optional "+" and decimal
// digits up to 4294967295.
PsField parse_ps_field(std::optional<std::string_view> token);

// The (pid, ppid) pairs of a listing, in its order; lines that do not start with two
// numbers are skipped.
std::vector<PsPair> parse_ps_lines(std::string_view text);

// Appends the descendants of root, each after its own descendants, siblings in listing
// order; generations deeper than the depth limit are not followed.
void collect_descendants(const std::vector<PsPair>& pairs, std::uint32_t root, std::vector<std::uint32_t>& out,
                         int depth);

// Kills the child's process tree: its group, its descendants, and its own helpers that left
// the tree, in at most three listings; the monitor then sees the exit on a later check. The
// child is stopped meanwhile, and the stop ends with the group kill.
rt::Task<void> kill_tree(proc::ProcessGroup& child, std::optional<std::uint32_t> pid);

// Ends the helpers that left their children's trees and were handed to the shell, and what
// they started, in at most three passes; no listing runs past the deadline. The user's own
// programs that the shell adopted are left alone.
rt::Task<void> kill_orphaned_helpers(std::chrono::steady_clock::time_point deadline);

// A process lister for the tests (a slow one, a stale one), which must print "pid ppid" lines
// of every process, with the start time as a third column where it knows it. An empty
// program goes back to the listing the shell makes itself, one pass over /proc.
void use_process_lister(std::string program, std::vector<std::string> args);

// Owns the started child until it has ended and its end is published, the child leaving
// the registry first. The child is checked at once, then every 100 ms, and at once again
// after a tree kill.
rt::Task<void> monitor_child(proc::ProcessGroup child, KillReceiver kill, std::uint64_t id, StatusSender status,
                             std::shared_ptr<ChildRegistry> registry, ChildKind kind);

}  // namespace lumexa
