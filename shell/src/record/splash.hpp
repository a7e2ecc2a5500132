// The splash record: what the splash page shows, kept by the shell and pushed to the page
// as one compact JSON message per change.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "desktop/desktop.hpp"

namespace lumexa {

struct Problem {
    std::string text;
    bool retry = false;
    bool webview2 = false;
    bool operator==(const Problem&) const = default;
};

struct SplashRow {
    std::string mark;
    std::string label;
    std::string note;
    bool operator==(const SplashRow&) const = default;
};

struct SplashState {
    std::string status;
    std::vector<SplashRow> rows;
    std::optional<Problem> problem;
    std::uint64_t started_at = 0;
    std::shared_ptr<PageChannel> channel;
};

struct SplashSnapshot {
    std::uint64_t started_at;
    std::string status;
    std::vector<SplashRow> rows;
    std::optional<Problem> problem;
};
struct SplashStatus {
    std::string text;
};
struct SplashRowMessage {
    SplashRow row;
};
struct SplashProblem {
    Problem problem;
};
using SplashMessage = std::variant<SplashSnapshot, SplashStatus, SplashRowMessage, SplashProblem>;

using SplashSlot = Guarded<SplashState>;

Problem problem_retry(const std::string& text);

// The message as the page receives it: compact JSON, keys in their fixed order.
std::string splash_message_json(const SplashMessage& message);
SplashMessage splash_snapshot(const SplashState& state);
// Sends on the attached channel, if any; a failed send drops the channel. Lock held.
void splash_emit(SplashState& state, const SplashMessage& message);

void splash_reset(SplashSlot& splash, const std::string& status);
void splash_set_status(SplashSlot& splash, const std::string& status);
void splash_upsert_row(SplashSlot& splash, const SplashRow& row);
void splash_set_problem(SplashSlot& splash, const Problem& problem);
void splash_attach(SplashSlot& splash, std::shared_ptr<PageChannel> channel);
bool splash_can_retry(SplashSlot& splash);
// Forgets the page without a word: it is going away.
void splash_release_channel(SplashSlot& splash);

// Milliseconds since the epoch, 0 before it.
std::uint64_t unix_now_millis();

}  // namespace lumexa
