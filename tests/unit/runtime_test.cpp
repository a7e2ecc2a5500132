// The runtime's watch, one-shot channel, once-cell, join handles and time limits.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "support/poll.hpp"

namespace lumexa::rt {
namespace {

using namespace std::chrono_literals;

// All eight waiters need a value of at least 2. Sending 1 wakes none of them, and sending 2 gives
// each of them 2.
TEST(WatchTest, EveryWaiterSeesThePublishedValue) {
    auto [sender, receiver] = make_watch(0);
    std::vector<std::future<std::optional<int>>> waiters;
    for (int i = 0; i < 8; ++i) waiters.push_back(spawn_future(receiver.wait_for([](int v) { return v >= 2; })));
    sender.send(1);
    // Only the first waiter is checked for the timeout; all eight use the same condition.
    EXPECT_EQ(waiters[0].wait_for(50ms), std::future_status::timeout);
    sender.send(2);
    for (auto& w : waiters) EXPECT_EQ(w.get(), 2);
    // A value already there answers at once, as often as asked.
    EXPECT_EQ(block_on(receiver.wait_for([](int v) { return v == 2; })), 2);
    EXPECT_EQ(receiver.borrow(), 2);
}

TEST(WatchTest, ASenderThatGoesAwayEndsTheWaits) {
    auto [sender, receiver] = make_watch(std::string("running"));
    auto waiting = spawn_future(receiver.wait_for([](const std::string& v) { return v == "exited"; }));
    // A coroutine copies its by-value parameters into its own frame, so this copy of the receiver
    // lives as long as the task.
    auto changed =
        spawn_future([](WatchReceiver<std::string> r) -> Task<bool> { co_return co_await r.changed(); }(receiver));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(sender); }
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_FALSE(changed.get());
    EXPECT_TRUE(receiver.sender_gone());
}

// changed() is true once for the 5 that was sent. The next call waits until 6 arrives.
TEST(WatchTest, ChangedReportsEachNewValueOnce) {
    auto [sender, receiver] = make_watch(0);
    sender.send(5);
    EXPECT_TRUE(block_on(receiver.changed()));
    // Here the receiver is taken by reference, so the frame refers to the local receiver, which
    // lives until the test ends.
    auto next = spawn_future([](WatchReceiver<int>& r) -> Task<bool> { co_return co_await r.changed(); }(receiver));
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    sender.send(6);
    EXPECT_TRUE(next.get());
    EXPECT_EQ(receiver.borrow(), 6);
}

// Three outcomes: the value is delivered; a dropped sender makes receive give nullopt; a dropped
// receiver makes send give false.
TEST(OneShotTest, DeliversOneValueOrTheSendersEnd) {
    {
        auto [sender, receiver] = make_oneshot<std::string>();
        EXPECT_TRUE(std::move(sender).send("url"));
        EXPECT_EQ(block_on(receiver.receive()), std::optional<std::string>("url"));
    }
    {
        auto [sender, receiver] = make_oneshot<std::string>();
        { auto gone = std::move(sender); }
        EXPECT_EQ(block_on(receiver.receive()), std::nullopt);
    }
    {
        auto [sender, receiver] = make_oneshot<std::string>();
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(std::move(sender).send("nobody"));
    }
}

// sender_gone is also true once a value has been sent, and it stays true after the value is taken.
// A sender dropped without sending leaves nothing to take.
TEST(OneShotTest, TheSendersEndShowsWithoutWaiting) {
    {
        auto [sender, receiver] = make_oneshot<Unit>();
        EXPECT_FALSE(receiver.sender_gone());
        (void)std::move(sender).send(Unit{});
        EXPECT_TRUE(receiver.sender_gone());
        EXPECT_TRUE(receiver.try_take());
        EXPECT_TRUE(receiver.sender_gone());
    }
    {
        auto [sender, receiver] = make_oneshot<Unit>();
        { auto gone = std::move(sender); }
        EXPECT_TRUE(receiver.sender_gone());
        EXPECT_FALSE(receiver.try_take());
    }
}

TEST(OneShotTest, WaitingForItUnderATimeLimitLosesNothing) {
    // The monitor races the kill request against its tick again and again; a request that
    // arrives while a race is being decided must still be there for the next one.
    auto [sender, receiver] = make_oneshot<Unit>();
    auto fired = std::async(std::launch::async, [s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(30ms);
        (void)std::move(s).send(Unit{});
    });
    bool seen = false;
    // The value arrives after about 30 ms, while the loop runs up to 2000 one-millisecond waits. A
    // wait that times out gives false through value_or.
    for (int i = 0; i < 2000 && !seen; ++i) seen = block_on(within(1ms, receiver.ready())).value_or(false);
    fired.get();
    EXPECT_TRUE(seen);
    // ready() does not use up the value: exactly one try_take gets it afterwards, and the second
    // gets nothing.
    EXPECT_TRUE(receiver.try_take());
    EXPECT_FALSE(receiver.try_take());
}

// The six callers start together, and the 100 ms sleep keeps the first initialisation running
// while the others arrive. All of them get its result.
TEST(OnceCellTest, ConcurrentCallersShareOneInitialisation) {
    OnceCell<std::optional<std::string>> cell;
    std::atomic<int> runs{0};
    auto init = [&]() -> Task<std::optional<std::string>> {
        runs.fetch_add(1);
        co_await sleep(100ms);
        co_return std::nullopt;  // an absent value is a value too
    };
    std::vector<std::future<std::optional<std::string>>> callers;
    for (int i = 0; i < 6; ++i) callers.push_back(spawn_future(cell.get_or_init(init)));
    for (auto& c : callers) EXPECT_EQ(c.get(), std::nullopt);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(block_on(cell.get_or_init(init)), std::nullopt);
    EXPECT_EQ(runs.load(), 1);
    // The cell holds a value whose inner optional is empty, so the outer has_value is still true.
    EXPECT_TRUE(cell.get().has_value());
}

TEST(OnceCellTest, AFailedInitialisationLeavesTheCellForTheNextCaller) {
    OnceCell<int> cell;
    auto failing = []() -> Task<int> {
        throw std::runtime_error("probe failed");
        co_return 0;
    };
    // The exception reaches the caller, and the cell stays empty, so the next get_or_init runs
    // again and stores 42.
    EXPECT_THROW(block_on(cell.get_or_init(failing)), std::runtime_error);
    EXPECT_FALSE(cell.get());
    EXPECT_EQ(block_on(cell.get_or_init([]() -> Task<int> { co_return 42; })), 42);
}

TEST(WithinTest, GivesTheResultOrNothingAfterTheLimit) {
    EXPECT_EQ(block_on(within(1s, []() -> Task<int> { co_return 7; }())), 7);
    // A task left to run would sleep out the hang guard and say so.
    std::atomic<bool> slept_out = false;
    // The task sleeps for the hang guard. The 50 ms limit must cancel it, so slept_out stays
    // false.
    EXPECT_EQ(block_on(within(50ms,
                              [](std::atomic<bool>& done) -> Task<int> {
                                  co_await sleep(lumexa::testing::hang_guard);
                                  done = true;
                                  co_return 7;
                              }(slept_out))),
              std::nullopt);
    EXPECT_FALSE(slept_out.load()) << "the sleep was not cancelled";
    // With a task that gives no value, within gives true if the task finished and false if the
    // limit ran out.
    EXPECT_TRUE(block_on(within(1s, sleep(1ms))));
    EXPECT_FALSE(block_on(within(1ms, sleep(10s))));
    // An exception inside the limit is passed on to the caller, not turned into an empty result.
    EXPECT_THROW(block_on(within(1s,
                                 []() -> Task<int> {
                                     throw std::runtime_error("boom");
                                     co_return 0;
                                 }())),
                 std::runtime_error);
}

TEST(WithinTest, CancelsAWatchWait) {
    auto [sender, receiver] = make_watch(0);
    // A wait that times out gives an empty outer optional. After 1 is sent, the inner optional 1
    // comes back inside the outer one.
    EXPECT_EQ(block_on(within(20ms, receiver.wait_for([](int v) { return v == 1; }))), std::nullopt);
    sender.send(1);
    EXPECT_EQ(block_on(within(1s, receiver.wait_for([](int v) { return v == 1; }))),
              std::optional<std::optional<int>>(1));
}

TEST(JoinHandleTest, JoinWaitsForTheTaskAndDroppingItDoesNot) {
    std::atomic<bool> ran{false};
    auto handle = spawn_joinable([](std::atomic<bool>& flag) -> Task<void> {
        co_await sleep(50ms);
        flag = true;
    }(ran));
    EXPECT_FALSE(handle.finished());
    block_on(handle.join());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(handle.finished());
    // Joining a task that has already finished returns at once, well within 10 ms.
    EXPECT_TRUE(block_on(within(10ms, handle.join())));

    std::atomic<bool> unattended{false};
    {
        // The handle is destroyed as soon as it is made, but the task still runs to the end.
        spawn_joinable([](std::atomic<bool>& flag) -> Task<void> {
            flag = true;
            co_return;
        }(unattended));
    }
    EXPECT_TRUE(lumexa::testing::eventually([&] { return unattended.load(); }));
}

}  // namespace
}  // namespace lumexa::rt
