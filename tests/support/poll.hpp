// Waiting for something another thread or process makes happen: tests and their servers
// poll for it up to a deadline instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace lumexa::testing {

// How long a test waits for what must come before it calls it lost: only a guard against a
// hang, far above the slowest loaded run, never a figure a test judges by. A bound of the
// code under test (a grace, a stall limit) is the test's own and small, and the test asserts
// what the code did when it ran out and the reason it logged.
inline constexpr std::chrono::milliseconds hang_guard = std::chrono::minutes(2);

// Polls pred() every few milliseconds (`every`: a question that costs more, such as one to a
// page, asks less often) until it holds or the limit passes; gives its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = hang_guard,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(every);
    }
}

}  // namespace lumexa::testing
