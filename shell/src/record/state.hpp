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
#include <string_view>

#include "base/runtime.hpp"
#include "base/version.hpp"

namespace lumexa {

// The newest manifest version seen, and the distribution base (its text as configured) it was
// seen at. Written "1.10.0 https://dist.example/", the version in its display form.
struct SeenManifest {
    Version version;
    std::string base;

    bool operator==(const SeenManifest&) const = default;
};

// Nothing for a text without a space or whose version cannot be read: it counts as never seen.
std::optional<SeenManifest> parse_seen_manifest(std::string_view text);
std::string seen_manifest_text(const SeenManifest& seen);

// The defaults let a caller name only the fields it sets ({.port = p}) without a
// missing-initializer warning.
struct Remembered {
    std::optional<std::uint16_t> port = {};
    std::optional<std::string> setup_ok = {};
    std::optional<std::string> login_path = {};
    std::optional<std::uint64_t> checked_at = {};
    std::optional<SeenManifest> newest_manifest = {};

    bool operator==(const Remembered&) const = default;
};

// How long a read or a change waits for another process's hold on the file's lock before it
// goes on without the file.
inline constexpr auto state_lock_wait = std::chrono::seconds(2);

class StateFile {
public:
    explicit StateFile(std::filesystem::path file) : path(std::move(file)) {}
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    const std::filesystem::path path;

private:
    friend Remembered read_remembered(StateFile& state);
    friend void update_remembered(StateFile& state, const std::function<void(Remembered&)>& change);

    // This process's turn, taken before the lock between processes, so that each read and each
    // read-change-write of the file is one step here as well.
    std::mutex turn_;
};

// Without the turn or the lock, for a caller that alone uses the file. Never fails: a missing
// file reads as all absent, and an unreadable or invalid one does too, after a warning.
Remembered load_remembered(const StateFile& state);
// Without the turn or the lock, as load_remembered. Replaces the file in one rename, so a
// reader never sees half of it.
Result<void> save_remembered(const StateFile& state, const Remembered& value);

// In its turn and under the lock. When another process keeps the lock past the wait, a warning
// is logged and the record reads as all absent.
Remembered read_remembered(StateFile& state);
// Load, change, save in one turn and under the lock; a failed save, or a lock another process
// keeps past the wait, is only logged and the change is lost.
void update_remembered(StateFile& state, const std::function<void(Remembered&)>& change);

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);
std::uint64_t unix_now_secs();

// The exact text written to the file.
std::string remembered_json(const Remembered& value);

// Holds the login PATH of this run once it was looked for; an absent PATH is a value too.
using LoginPathCell = rt::OnceCell<std::optional<std::string>>;

}  // namespace lumexa
