// How many assistant turns the local service is still running, asked before anything would
// interrupt it. No answer in time, a failed exchange or an unusable reply all come back as
// no count; the callers decide what that means for them.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/runtime.hpp"

namespace lumexa {

// A hung service must not hold up a quit, the recheck or an update for longer than this.
inline constexpr std::chrono::milliseconds health_time_limit{2000};

// GET "/health" at the root of the service's host and port, whatever path base_url has,
// with any status accepted. Logs nothing. The address is taken by value because the probe is
// often started now and awaited later; the client must outlive the call.
rt::Task<std::optional<std::uint64_t>> active_turns(const HttpClient& client, std::string base_url);

// The running-turn count of a /health body: a JSON object whose "turns" is a plain
// non-negative integer that fits 64 bits; anything else is no count.
std::optional<std::uint64_t> turns_from_health_body(std::string_view body);

}  // namespace lumexa
