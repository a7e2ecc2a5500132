// A value behind its own lock. The lock is held only while the given step runs, and the
// step must not wait on anything.
#pragma once

#include "base/core.hpp"

#include <mutex>
#include <utility>

namespace lumexa {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& step) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(step)(value_);
    }
    template <class F>
    decltype(auto) with(F&& step) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(step)(value_);
    }
    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace lumexa
