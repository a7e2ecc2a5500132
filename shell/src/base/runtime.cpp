/*
 * Holds the shared io_context and the task helpers built on it. spawn and spawn_joinable start
 * each task on a fresh strand and log any exception that escapes it. A joinable task's completion
 * handler sets its shared done flag through notify_after, which wakes the tasks suspended in join.
 * within races a task against a timer in a parallel group and cancels whichever loses.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace lumexa::rt {

asio::io_context& io() {
    // Never destroyed: worker threads run until the process ends, and a static destructor
    // racing them at exit would be worse than the leak.
    // The work guard keeps the workers running while no task is queued.
    struct Runtime {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> guard;
        explicit Runtime(unsigned threads) : context(static_cast<int>(threads)), guard(context.get_executor()) {}
    };
    static Runtime* runtime = [] {
        // hardware_concurrency may return 0, so max keeps at least one worker thread.
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        auto* made = new Runtime(n);
        // Detached threads each run the one context; the work guard keeps run() from returning
        // while the queue is empty.
        for (unsigned i = 0; i < n; ++i) std::thread([made] { made->context.run(); }).detach();
        return made;
    }();
    return runtime->context;
}

namespace {
// A task nobody awaits has no one to hand its exception to: it ends up in the log.
void log_task_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        LOG_ERROR(log_target::runtime, "task.failed error={}", e.what());
    } catch (...) {
        LOG_ERROR(log_target::runtime, "task.failed error=unknown");
    }
}
}  // namespace

void spawn(Task<void> task) {
    // A fresh strand per task, as task_executor() gives, so the completion handler only logs and
    // never rethrows.
    asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr error) { log_task_failure(error); });
}

}  // namespace lumexa::rt

namespace lumexa::rt {

Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

std::shared_ptr<Waker> WaitQueue::enlist(const asio::any_io_executor& ex) {
    auto waker = std::make_shared<Waker>(ex, 1);
    waiters_.push_back(waker);
    return waker;
}

void WaitQueue::remove(const std::shared_ptr<Waker>& waker) { std::erase(waiters_, waker); }

void WaitQueue::wake(const std::vector<std::shared_ptr<Waker>>& wakers) {
    // try_send fails on a full channel, so a second wake before the waiter receives is dropped;
    // one pending message is enough to make it look again.
    for (const auto& waker : wakers) waker->try_send(boost::system::error_code{});
}

}  // namespace detail

bool JoinHandle::finished() const {
    std::lock_guard guard(state_->lock);
    return state_->done;
}

Task<void> JoinHandle::join() const {
    // The state is copied into the frame so it outlives a JoinHandle destroyed while this waits.
    auto state = state_;
    co_await detail::wait_until(state->lock, state->waiters, [&] { return state->done; });
}

JoinHandle spawn_joinable(Task<void> task) {
    auto state = std::make_shared<JoinState>();
    asio::co_spawn(task_executor(), std::move(task), [state](std::exception_ptr error) {
        log_task_failure(error);
        // done is set even when the task threw, so join returns however the task ended.
        detail::notify_after(state->lock, state->waiters, [&] { state->done = true; });
    });
    return JoinHandle(std::move(state));
}

Task<bool> within(std::chrono::steady_clock::duration limit, Task<void> task) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)timer_ec;
    // order[0] is the index of the operation that finished first: with a 2 s limit and a 5 s task
    // the timer wins, order[0] is 1, and the task is cancelled.
    if (order[0] != 0) co_return false;
    // A task that failed within the limit rethrows its own exception rather than reporting a
    // timeout.
    if (error) std::rethrow_exception(error);
    co_return true;
}

}  // namespace lumexa::rt
