/*
 * Captures every log record in one process-wide list for tests to inspect. install_recording_sink
 * replaces the logger's sink and lowers the threshold to Trace; each record is copied in under a
 * mutex, and logged, clear_logs and count_logs use the same mutex.
 */
#include "recording_sink.hpp"

namespace lumexa::testing {
namespace {

std::mutex records_lock;
std::vector<LoggedRecord> records;

class RecordingSink final : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard lock(records_lock);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}
};

}  // namespace

void install_recording_sink() {
    log::set_sink(std::make_unique<RecordingSink>());
    log::set_max_level(log::Level::Trace);
}

std::vector<LoggedRecord> logged() {
    std::lock_guard lock(records_lock);
    return records;
}

void clear_logs() {
    std::lock_guard lock(records_lock);
    records.clear();
}

std::size_t count_logs(std::string_view target, std::string_view prefix) {
    std::lock_guard lock(records_lock);
    std::size_t n = 0;
    for (const auto& r : records)
        if (r.target == target && std::string_view(r.message).starts_with(prefix)) ++n;
    return n;
}

bool has_log(std::string_view target, std::string_view prefix) { return count_logs(target, prefix) > 0; }

}  // namespace lumexa::testing
