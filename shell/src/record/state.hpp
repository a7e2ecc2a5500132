// The facts the shell remembers from one run to the next, kept in "shell.json". Nothing is
// cached: every read and every change goes to the file, so the file is the only copy.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/runtime.hpp"

namespace lumexa {

// The defaults let a caller name only the fields it sets ({.port = p}) without a
// missing-initializer warning.
struct Remembered {
    std::optional<std::uint16_t> port = {};
    std::optional<std::string> setup_ok = {};
    std::optional<std::string> login_path = {};
    std::optional<std::uint64_t> checked_at = {};
    std::optional<std::string> newest_manifest = {};

    bool operator==(const Remembered&) const = default;
};

// How long a read or a change waits for another process's hold on the file's lock before it
// goes on without the file.
inline constexpr auto state_lock_wait = std::chrono::seconds(2);

struct StateFile {
    explicit StateFile(std::filesystem::path file) : path(std::move(file)) {}
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    std::filesystem::path path;
    // Guards no data: it makes each read and each read-change-write of the file one step.
    std::mutex lock;
};

// The caller holds the lock. Never fails: a missing file reads as all absent, and an
// unreadable or invalid one does too, after a warning.
Remembered load_remembered(const StateFile& state);
// The caller holds the lock. Replaces the file in one rename, so a reader never sees half of
// it.
std::expected<void, std::error_code> save_remembered(const StateFile& state, const Remembered& value);

// Under the lock. When another process keeps the lock past the wait, a warning is logged and
// the record reads as all absent.
Remembered read_remembered(StateFile& state);
// Load, change, save under the lock; a failed save, or a lock another process keeps past the
// wait, is only logged and the change is lost.
void update_remembered(StateFile& state, const std::function<void(Remembered&)>& change);

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);
std::uint64_t unix_now_secs();

// The exact text written to the file.
std::string remembered_json(const Remembered& value);

// Holds the login PATH of this run once it was looked for; an absent PATH is a value too.
using LoginPathCell = rt::OnceCell<std::optional<std::string>>;

}  // namespace lumexa
