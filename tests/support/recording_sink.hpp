// Every test binary installs one RecordingSink as the process-wide log sink, so tests can
// look at what the code under test logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace lumexa::testing {

struct LoggedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// All records logged since the last clear_logs(), in order.
std::vector<LoggedRecord> logged();
void clear_logs();
// True when some record has this target and a message that begins with prefix.
bool has_log(std::string_view target, std::string_view message_prefix);
std::size_t count_logs(std::string_view target, std::string_view message_prefix);

}  // namespace lumexa::testing
