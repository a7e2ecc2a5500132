// The asynchronous runtime: one io_context run by one thread per processor, created on
// first use and kept for the life of the process. Tasks are C++20 coroutines.
//
// Besides spawning, this header holds the few synchronisation types the tasks share: a
// watch (one sender publishes a value, any number of receivers wait for it), a one-shot
// channel, an asynchronous once-cell, join handles for spawned tasks and time limits.
// All of them are safe to use from any thread; none holds a lock across a suspension.
#pragma once

#include "base/core.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lumexa::rt {

namespace asio = boost::asio;
// GCC 12 miscompiles two forms inside a Task, so the tasks avoid them:
// - a co_await inside a condition (`if (co_await …)`): the condition can land ahead of the
//   frame's header and the frame resumes at the wrong address. Await into a named local and
//   test that.
// - a temporary made inside a co_await expression (`co_await f(std::string(…))`): it can be
//   destroyed twice, which for a shared handle is one release too many. Pass named locals.
template <class T = void>
using Task = asio::awaitable<T>;

asio::io_context& io();
inline asio::io_context::executor_type executor() { return io().get_executor(); }
// Every task runs on a strand of its own: the operations it runs side by side (a parallel
// group, the "first of" and "both" operators) then never touch their shared cancellation
// state from two worker threads at once. Tasks still run in parallel with each other.
inline asio::strand<asio::io_context::executor_type> task_executor() { return asio::make_strand(io()); }

// Starts a task that nobody waits for; an exception that escapes it is logged.
void spawn(Task<void> task);

// Starts a task and gives a future of its result.
template <class T>
std::future<T> spawn_future(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(task_executor(), std::move(task), [promise](std::exception_ptr error, auto... value) {
        if (error)
            promise->set_exception(error);
        else if constexpr (sizeof...(value) == 0)
            promise->set_value();
        else
            promise->set_value(std::move(value)...);
    });
    return future;
}

// Blocks the calling plain thread (never a runtime worker) until the task ends.
template <class T>
T block_on(Task<T> task) {
    return spawn_future(std::move(task)).get();
}

// The value carried by channels that only signal.
struct Unit {};

Task<void> sleep(std::chrono::steady_clock::duration d);

namespace detail {

// One suspended waiter. A channel with room for one message, so a wake-up that comes
// before the waiter suspends is not lost, and so cancellation of the wait comes for free.
using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The waiters of one guarded state. enlist() and remove() are called with the owner's
// mutex held; the waiters are woken only through notify_after below, which releases the
// mutex first.
class WaitQueue {
public:
    std::shared_ptr<Waker> enlist(const asio::any_io_executor& ex);
    void remove(const std::shared_ptr<Waker>& waker);

private:
    template <class Change>
    friend void notify_after(std::mutex& lock, WaitQueue& queue, Change change);

    std::vector<std::shared_ptr<Waker>> take_all() { return std::exchange(waiters_, {}); }
    static void wake(const std::vector<std::shared_ptr<Waker>>& wakers);

    std::vector<std::shared_ptr<Waker>> waiters_;
};

// The one way an owner changes its guarded state: change() runs with `lock` held, and the
// waiters it found are woken after the lock was released, so none of them wakes only to
// find it still taken.
template <class Change>
void notify_after(std::mutex& lock, WaitQueue& queue, Change change) {
    std::vector<std::shared_ptr<Waker>> wake;
    {
        std::lock_guard guard(lock);
        change();
        wake = queue.take_all();
    }
    WaitQueue::wake(wake);
}

// Suspends until ready() (evaluated with `lock` held) is true. The owner changes its state
// through notify_after on the same lock and queue, and the woken waiters look again.
template <class Ready>
Task<void> wait_until(std::mutex& lock, WaitQueue& queue, Ready ready) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard guard(lock);
            if (ready()) break;
            waker = queue.enlist(ex);
        }
        auto [ec] = co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            {
                std::lock_guard guard(lock);
                queue.remove(waker);
            }
            throw boost::system::system_error(ec);
        }
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Watch: the latest value, published by one sender and seen by any number of receivers.

template <class T>
struct WatchState {
    std::mutex lock;
    T value;
    std::uint64_t version = 0;
    bool closed = false;  // the sender is gone
    detail::WaitQueue waiters;
    explicit WatchState(T initial) : value(std::move(initial)) {}
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)), seen_(state_->version) {}

    bool valid() const { return state_ != nullptr; }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard guard(state_->lock);
        return state_->value;
    }

    bool sender_gone() const {
        std::lock_guard guard(state_->lock);
        return state_->closed;
    }

    // Waits until the current value satisfies pred; gives that value, or nothing when the
    // sender went away while the value still did not satisfy it. Does not change this
    // receiver, so every caller can wait on its own.
    template <class Pred>
    Task<std::optional<T>> wait_for(Pred pred) const {
        auto state = state_;
        co_await detail::wait_until(state->lock, state->waiters,
                                    [&] { return state->closed || pred(std::as_const(state->value)); });
        std::lock_guard guard(state->lock);
        if (pred(std::as_const(state->value))) co_return state->value;
        co_return std::nullopt;
    }

    // Waits for a value newer than the last one this receiver saw; false when the sender
    // is gone without publishing one.
    Task<bool> changed() {
        auto state = state_;
        const auto seen = seen_;
        co_await detail::wait_until(state->lock, state->waiters,
                                    [&] { return state->closed || state->version != seen; });
        std::lock_guard guard(state->lock);
        if (state->version == seen) co_return false;
        seen_ = state->version;
        co_return true;
    }

private:
    std::shared_ptr<WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void send(T value) {
        detail::notify_after(state_->lock, state_->waiters, [&] {
            state_->value = std::move(value);
            ++state_->version;
        });
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    void close() {
        if (!state_) return;
        detail::notify_after(state_->lock, state_->waiters, [&] { state_->closed = true; });
        state_.reset();
    }

    std::shared_ptr<WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// One-shot channel: at most one value from one sender to one receiver.

template <class T>
struct OneShotState {
    std::mutex lock;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    detail::WaitQueue waiters;
};

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { finish(std::nullopt); }

    // Hands the value over and uses the sender up. False when the receiver is already gone
    // (the value is then dropped).
    bool send(T value) && { return finish(std::move(value)); }

private:
    bool finish(std::optional<T> value) {
        if (!state_) return false;
        bool delivered = false;
        detail::notify_after(state_->lock, state_->waiters, [&] {
            if (value && !state_->receiver_gone) {
                state_->value = std::move(value);
                delivered = true;
            }
            state_->sender_gone = true;
        });
        state_.reset();
        return delivered;
    }

    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { leave(); }

    // Waits until a value is there (true) or the sender went away without one (false),
    // leaving the value in place. A wait that is cancelled loses nothing, so this can be
    // raced against a timer.
    Task<bool> ready() const {
        auto state = state_;
        co_await detail::wait_until(state->lock, state->waiters,
                                    [&] { return state->value.has_value() || state->sender_gone; });
        std::lock_guard guard(state->lock);
        co_return state->value.has_value();
    }

    std::optional<T> try_take() {
        std::lock_guard guard(state_->lock);
        return std::exchange(state_->value, std::nullopt);
    }

    // True once the sender has sent or went away without sending: ready() then answers at
    // once.
    bool sender_gone() const {
        std::lock_guard guard(state_->lock);
        return state_->sender_gone;
    }

    // The value, or nothing when the sender went away without sending.
    Task<std::optional<T>> receive() {
        co_await ready();
        co_return try_take();
    }

private:
    void leave() {
        if (!state_) return;
        std::lock_guard guard(state_->lock);
        state_->receiver_gone = true;
        state_->value.reset();
    }

    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// Asynchronous once-cell: the first caller runs the initialiser, concurrent callers wait
// for it, and everyone gets a copy of the one value. An initialiser that fails (throws or
// is cancelled) leaves the cell empty, and a waiting caller takes over.

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    std::optional<T> get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

    // init: a callable giving a Task<T>.
    template <class Init>
    Task<T> get_or_init(Init init) {
        for (;;) {
            bool mine = false;
            {
                std::lock_guard guard(lock_);
                if (value_) co_return *value_;
                if (!initialising_) initialising_ = mine = true;
            }
            if (mine) break;
            co_await detail::wait_until(lock_, waiters_, [&] { return value_.has_value() || !initialising_; });
        }
        std::optional<T> made;
        std::exception_ptr failure;
        try {
            made.emplace(co_await init());
        } catch (...) {
            failure = std::current_exception();
        }
        detail::notify_after(lock_, waiters_, [&] {
            initialising_ = false;
            if (made) value_ = *made;
        });
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*made);
    }

private:
    mutable std::mutex lock_;
    std::optional<T> value_;
    bool initialising_ = false;
    detail::WaitQueue waiters_;
};

// ---------------------------------------------------------------------------------------
// Join handles: a spawned task that others can wait for. Dropping the handle leaves the
// task running.

struct JoinState {
    std::mutex lock;
    bool done = false;
    detail::WaitQueue waiters;
};

class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<JoinState> state) : state_(std::move(state)) {}

    bool finished() const;
    // Returns when the task has ended, however it ended.
    Task<void> join() const;

private:
    std::shared_ptr<JoinState> state_;
};

JoinHandle spawn_joinable(Task<void> task);

// ---------------------------------------------------------------------------------------
// Time limits. The task is cancelled when the limit passes first.

// The task's result, or nothing when the limit passed first.
template <class T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> task) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)timer_ec;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::optional<T>(std::move(value));
}

// True when the task finished within the limit.
Task<bool> within(std::chrono::steady_clock::duration limit, Task<void> task);

}  // namespace lumexa::rt
