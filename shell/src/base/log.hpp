// The process-wide logging facade: records with a level, a target and a message, one sink
// installed once, and a global maximum level below which a record is not even formatted.
#pragma once

#include "base/core.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumexa::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// 0 is "off": nothing passes until the sink is installed and the level raised.
inline constexpr int off = 0;

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

namespace detail {
inline std::atomic<int> max_level{off};
}

inline bool level_passes(Level level) noexcept {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide sink. Only the first call succeeds; a later sink is destroyed
// and false returned. An installed sink lives until the process ends.
bool set_sink(std::unique_ptr<Sink> sink);
void set_max_level(int level);
inline void set_max_level(Level level) { set_max_level(static_cast<int>(level)); }
int max_level() noexcept;

void dispatch(Level level, std::string_view target, std::string_view message);
void flush();

std::string_view level_word(Level level) noexcept;

// "Some(v)" or "None": how a value that may be absent is written in log lines.
template <class T>
std::string some_or_none(const std::optional<T>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", *value);
}

}  // namespace lumexa::log

#define LUMEXA_LOG(level, target, ...)                                                                              \
    do {                                                                                                            \
        if (::lumexa::log::level_passes(level)) ::lumexa::log::dispatch(level, target, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(target, ...) LUMEXA_LOG(::lumexa::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LUMEXA_LOG(::lumexa::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LUMEXA_LOG(::lumexa::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LUMEXA_LOG(::lumexa::log::Level::Debug, target, __VA_ARGS__)
