// Waiting for something another thread or process makes happen: tests and their servers
// poll for it up to a deadline instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

namespace lumexa::testing {

// Polls pred() every few milliseconds (`every`: a question that costs more, such as one to a
// page, asks less often) until it holds or the limit passes; gives its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(every);
    }
}

}  // namespace lumexa::testing
