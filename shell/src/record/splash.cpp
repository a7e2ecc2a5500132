/*
 * Keeps the splash record and pushes each change to the attached page as one JSON message. Every
 * mutator takes the slot's lock, changes the state and emits the matching message inside that same
 * lock, so the page sees changes in the order they were made. A snapshot goes out on reset and on
 * attach, and smaller status, row or problem messages go out for single changes. A send that fails
 * or throws drops the channel; later changes are still kept but not sent until a page attaches
 * again.
 */
#include "record/splash.hpp"

#include <chrono>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace lumexa {

namespace {

void append_row(std::string& out, const SplashRow& row) {
    out += "{\"mark\":" + json::quote(row.mark) + ",\"label\":" + json::quote(row.label) +
           ",\"note\":" + json::quote(row.note) + "}";
}

void append_problem(std::string& out, const Problem& p) {
    out += "{\"text\":" + json::quote(p.text) + ",\"retry\":" + (p.retry ? "true" : "false") +
           ",\"webview2\":" + (p.webview2 ? "true" : "false") + "}";
}

// One overload per message kind, picked by std::visit; each output starts with its "kind" so the
// page can tell the messages apart.
struct JsonWriter {
    std::string operator()(const SplashSnapshot& m) const {
        std::string out = "{\"kind\":\"snapshot\",\"startedAt\":" + std::to_string(m.started_at) +
                          ",\"status\":" + json::quote(m.status) + ",\"rows\":[";
        // A comma goes before every row but the first.
        for (std::size_t i = 0; i < m.rows.size(); ++i) {
            if (i) out += ",";
            append_row(out, m.rows[i]);
        }
        out += "],\"problem\":";
        if (m.problem)
            append_problem(out, *m.problem);
        else
            out += "null";
        return out + "}";
    }
    std::string operator()(const SplashStatus& m) const {
        return "{\"kind\":\"status\",\"text\":" + json::quote(m.text) + "}";
    }
    std::string operator()(const SplashRowMessage& m) const {
        std::string out = "{\"kind\":\"row\",\"row\":";
        append_row(out, m.row);
        return out + "}";
    }
    std::string operator()(const SplashProblem& m) const {
        std::string out = "{\"kind\":\"problem\",\"problem\":";
        append_problem(out, m.problem);
        return out + "}";
    }
};
}  // namespace

Problem problem_retry(const std::string& text) { return Problem{text, true, false}; }

std::string splash_message_json(const SplashMessage& message) { return std::visit(JsonWriter{}, message); }

SplashMessage splash_snapshot(const SplashState& state) {
    return SplashSnapshot{state.started_at, state.status, state.rows, state.problem};
}

void splash_emit(SplashState& state, const SplashMessage& message) {
    if (!state.channel) return;
    bool sent = false;
    // A throwing send is treated like a refused one, so no exception leaves the lock's callback.
    try {
        sent = state.channel->send(splash_message_json(message));
    } catch (...) {
        sent = false;
    }
    if (!sent) state.channel.reset();
}

std::uint64_t unix_now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives a negative count, which is clamped to 0 rather than wrapping
    // to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void splash_reset(SplashSlot& splash, const std::string& status) {
    splash.with([&](SplashState& s) {
        s.started_at = unix_now_millis();
        s.status = status;
        s.rows.clear();
        s.problem.reset();
        // A full snapshot is sent, since the rows and problem the page holds are all stale now.
        splash_emit(s, splash_snapshot(s));
    });
}

void splash_set_status(SplashSlot& splash, const std::string& status) {
    splash.with([&](SplashState& s) {
        s.status = status;
        splash_emit(s, SplashStatus{status});
    });
}

void splash_upsert_row(SplashSlot& splash, const SplashRow& row) {
    splash.with([&](SplashState& s) {
        bool replaced = false;
        // Rows are keyed by label: the first row with the same label is replaced in place and
        // keeps its position, and a new label is appended.
        for (auto& existing : s.rows) {
            if (existing.label == row.label) {
                existing = row;
                replaced = true;
                break;
            }
        }
        if (!replaced) s.rows.push_back(row);
        splash_emit(s, SplashRowMessage{row});
    });
}

void splash_set_problem(SplashSlot& splash, const Problem& problem) {
    // Logged before the lock: the splash lock is never held while logging.
    LOG_WARN(log_target::splash, "splash.problem text={} retry={}", problem.text, problem.retry ? "true" : "false");
    splash.with([&](SplashState& s) {
        s.problem = problem;
        splash_emit(s, SplashProblem{problem});
    });
}

void splash_attach(SplashSlot& splash, std::shared_ptr<PageChannel> channel) {
    splash.with([&](SplashState& s) {
        s.channel = std::move(channel);
        // The new page gets the whole state at once, since it missed every earlier message.
        splash_emit(s, splash_snapshot(s));
    });
}

bool splash_can_retry(SplashSlot& splash) {
    return splash.with([](const SplashState& s) { return s.problem && s.problem->retry; });
}

void splash_release_channel(SplashSlot& splash) {
    splash.with([](SplashState& s) { s.channel.reset(); });
}

}  // namespace lumexa
