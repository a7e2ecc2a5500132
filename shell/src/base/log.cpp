/*
 * Keeps the one process-wide sink in an atomic pointer that is set at most once, and hands each
 * record that passed the header's level check to that sink, after the sink's own enabled filter
 * for the level and target.
 */
#include "base/log.hpp"

namespace lumexa::log {
namespace {
std::atomic<Sink*> installed{nullptr};
}

bool set_sink(std::unique_ptr<Sink> sink) {
    Sink* expected = nullptr;
    // When the compare fails, the unique_ptr still owns the rejected sink and destroys it on
    // return; release runs only after the pointer is stored, so the installed sink is never freed.
    if (!installed.compare_exchange_strong(expected, sink.get())) return false;
    sink.release();  // owned by the process from here on
    return true;
}

void set_max_level(int level) { detail::max_level.store(level, std::memory_order_relaxed); }

int max_level() noexcept { return detail::max_level.load(std::memory_order_relaxed); }

void dispatch(Level level, std::string_view target, std::string_view message) {
    Sink* sink = installed.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(level, target)) return;
    sink->log(Record{level, target, message});
}

void flush() {
    if (Sink* sink = installed.load(std::memory_order_acquire)) sink->flush();
}

std::string_view level_word(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

}  // namespace lumexa::log
