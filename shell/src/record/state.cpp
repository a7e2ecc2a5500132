#include "record/state.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"

namespace lumexa {
namespace {

constexpr std::string_view target = "lumexa::state";

// In file order; the array form of the file relies on it.
constexpr std::array<json::Field, 5> remembered_fields{{
    {"port", json::Kind::u16},
    {"setup_ok", json::Kind::text},
    {"login_path", json::Kind::text},
    {"checked_at", json::Kind::u64},
    {"newest_manifest", json::Kind::text},
}};

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    std::string bytes;
    std::array<char, 4096> chunk;
    for (;;) {
        auto got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            auto error = last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (got == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    while (!bytes.empty()) {
        auto put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            auto error = last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::close(fd) != 0) return std::unexpected(last_os_error());
    return {};
}

template <class T>
std::string number_or_null(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("null");
}

std::string text_or_null(const std::optional<std::string>& value) {
    return value ? json::quote(*value) : std::string("null");
}

}  // namespace

Remembered load_remembered(const StateFile& state) {
    auto bytes = read_whole(state.path);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory)
            LOG_WARN(target, "state.unreadable path={} error={}", state.path.string(), bytes.error().message());
        return {};
    }
    auto record = json::read_record(*bytes, "Remembered", remembered_fields);
    if (!record) {
        LOG_WARN(target, "state.unreadable path={} error={}", state.path.string(), record.error().text());
        return {};
    }
    return Remembered{
        .port = json::take<std::uint16_t>(*record, 0),
        .setup_ok = json::take<std::string>(*record, 1),
        .login_path = json::take<std::string>(*record, 2),
        .checked_at = json::take<std::uint64_t>(*record, 3),
        .newest_manifest = json::take<std::string>(*record, 4),
    };
}

std::expected<void, std::error_code> save_remembered(const StateFile& state, const Remembered& value) {
    if (auto parent = state.path.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return std::unexpected(error);
    }
    auto temp = state.path;
    temp.replace_extension("json.tmp");
    if (auto written = write_whole(temp, remembered_json(value)); !written) return written;
    if (::rename(temp.c_str(), state.path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

Remembered read_remembered(StateFile& state) {
    std::lock_guard hold(state.lock);
    return load_remembered(state);
}

void update_remembered(StateFile& state, const std::function<void(Remembered&)>& change) {
    std::lock_guard hold(state.lock);
    auto value = load_remembered(state);
    change(value);
    if (auto saved = save_remembered(state, value); !saved)
        LOG_WARN(target, "state.unwritable path={} error={}", state.path.string(), saved.error().message());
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
        number_or_null(value.checked_at), text_or_null(value.newest_manifest));
}

}  // namespace lumexa
