#include "record/state.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace lumexa {
namespace {

// In file order; the array form of the file relies on it.
constexpr std::array<json::Field, 5> remembered_fields{{
    {"port", json::Kind::u16},
    {"setup_ok", json::Kind::text},
    {"login_path", json::Kind::text},
    {"checked_at", json::Kind::u64},
    {"newest_manifest", json::Kind::text},
}};

// The lock between processes: another shell of the same user may change the file at the same
// time. Held on "shell.json.lock", which is never replaced, so both lock the same file. A lock
// that cannot be had leaves only the lock within this process: the change is still made. A lock
// that someone keeps (a shell stopped with Ctrl+Z, a stuck network home) is waited for only
// briefly: the file is then left alone, as an unreadable one is.
// Waits for the lock on its own thread, so that the kernel's queue of waiters keeps the turns
// fair between busy shells, and the caller can stop waiting at a deadline. A lock that comes
// after the caller has gone on is given straight back.
class BoundedFlock {
public:
    // True when the lock was had within the wait; false when the wait ran out.
    static bool take(int fd, int mode, std::chrono::milliseconds wait) {
        auto state = std::make_shared<BoundedFlock>();
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the thread's, whoever returns first
        if (own < 0) return true;  // nothing to wait with: the lock within the process still holds
        std::thread([state, own, mode] {
            int rc;
            while ((rc = ::flock(own, mode)) != 0 && errno == EINTR) {
            }
            std::lock_guard guard(state->lock_);
            if (state->abandoned_) ::flock(own, LOCK_UN);
            state->done_ = true;
            ::close(own);
            state->changed_.notify_all();
        }).detach();
        std::unique_lock guard(state->lock_);
        if (state->changed_.wait_for(guard, wait, [&] { return state->done_; })) return true;
        state->abandoned_ = true;
        return false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    bool abandoned_ = false;
};

class FileLock {
public:
    FileLock(const std::filesystem::path& name, int mode) {
        // A reader does not make it: without it nobody has written yet, and the rename keeps a
        // reader from seeing half a file anyway.
        const int create = mode == LOCK_EX ? O_CREAT : 0;
        fd_ = ::open(name.c_str(), O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        if (::flock(fd_, mode | LOCK_NB) == 0) return;
        // A lock taken through the duplicate belongs to the open file, which this descriptor
        // shares, and is released when the last of the two is closed.
        busy_ = !BoundedFlock::take(fd_, mode, state_lock_wait);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Another process held the lock for the whole wait.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

// "shell.json.lock" beside "shell.json".
std::filesystem::path lock_file_of(const StateFile& state) { return state.path.native() + ".lock"; }

std::string busy_text(const StateFile& state) {
    return fmt::format("{}.lock is held by another process", state.path.filename().string());
}

template <class T>
std::string number_or_null(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("null");
}

std::string text_or_null(const std::optional<std::string>& value) {
    return value ? json::quote(*value) : std::string("null");
}

}  // namespace

std::optional<SeenManifest> parse_seen_manifest(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto version = parse_version(text.substr(0, space));
    if (!version) return std::nullopt;
    return SeenManifest{.version = *version, .base = std::string(text.substr(space + 1))};
}

std::string seen_manifest_text(const SeenManifest& seen) {
    return fmt::format("{} {}", fmt_version(seen.version), seen.base);
}

Remembered load_remembered(const StateFile& state) {
    auto bytes = read_whole(state.path);
    if (!bytes) {
        LOG_WARN(log_target::state, "state.unreadable path={} error={}", state.path.string(), bytes.error());
        return {};
    }
    if (!*bytes) return {};
    auto record = json::read_record(**bytes, "Remembered", remembered_fields);
    if (!record) {
        LOG_WARN(log_target::state, "state.unreadable path={} error={}", state.path.string(), record.error().text());
        return {};
    }
    return Remembered{
        .port = json::take<std::uint16_t>(*record, 0),
        .setup_ok = json::take<std::string>(*record, 1),
        .login_path = json::take<std::string>(*record, 2),
        .checked_at = json::take<std::uint64_t>(*record, 3),
        // Read here, where it enters; a text that cannot be read counts as never seen.
        .newest_manifest = json::take<std::string>(*record, 4).and_then(parse_seen_manifest),
    };
}

Result<void> save_remembered(const StateFile& state, const Remembered& value) {
    return write_atomically(state.path, remembered_json(value));
}

// The turn may wait on another process's lock, but never past state_lock_wait.
Remembered read_remembered(StateFile& state) {
    const std::lock_guard turn(state.turn_);
    const FileLock between(lock_file_of(state), LOCK_SH);
    if (between.busy()) {
        LOG_WARN(log_target::state, "state.unreadable path={} error={}", state.path.string(), busy_text(state));
        return {};
    }
    return load_remembered(state);
}

void update_remembered(StateFile& state, const std::function<void(Remembered&)>& change) {
    const std::lock_guard turn(state.turn_);
    if (auto parent = state.path.parent_path(); !parent.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    const FileLock between(lock_file_of(state), LOCK_EX);
    if (between.busy()) {
        LOG_WARN(log_target::state, "state.unwritable path={} error={}", state.path.string(), busy_text(state));
        return;
    }
    auto value = load_remembered(state);
    change(value);
    if (auto saved = save_remembered(state, value); !saved)
        LOG_WARN(log_target::state, "state.unwritable path={} error={}", state.path.string(), saved.error());
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    auto since = when.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::string remembered_json(const Remembered& value) {
    return fmt::format(
        "{{\n"
        "  \"port\": {},\n"
        "  \"setup_ok\": {},\n"
        "  \"login_path\": {},\n"
        "  \"checked_at\": {},\n"
        "  \"newest_manifest\": {}\n"
        "}}",
        number_or_null(value.port), text_or_null(value.setup_ok), text_or_null(value.login_path),
        number_or_null(value.checked_at), text_or_null(value.newest_manifest.transform(seen_manifest_text)));
}

}  // namespace lumexa
