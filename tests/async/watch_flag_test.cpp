/*
 * Checks the shutdown flag channel and reconnect_wait by running each wait as a coroutine on a
 * two-thread pool and reading its result through a future with a time limit, so a wait that never
 * ends fails the test instead of hanging it. changed() yields true for a write and false once
 * every sender is gone, and a write made before the wait is still seen and then consumed.
 * reconnect_wait yields true when its delay runs out and false when the flag changes first.
 */
#include "watch_flag.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "reconnect.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tallyglass_core::consumer::reconnect_wait;
using tallyglass_core::consumer::shutdown_channel;

namespace {

TEST(ShutdownFlag, ChangeWrittenBeforeTheWaitIsSeenAndConsumed) {
    asio::thread_pool pool(2);
    auto [tx, rx] = shutdown_channel();
    // The write happens before any wait exists, so the wait below must find it already pending.
    tx.send(true);
    EXPECT_TRUE(rx.borrow());
    auto fut = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); },
        asio::use_future);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    // Consumed: the next wait blocks until another write.
    auto again = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); },
        asio::use_future);
    // A 100 ms timeout shows the second wait is still pending because the first wait consumed the
    // earlier write.
    EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
    tx.send(true);
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(again.get());
}

TEST(ShutdownFlag, WaitFailsAtOnceWhenEverySenderIsGone) {
    asio::thread_pool pool(2);
    auto [tx, rx] = shutdown_channel();
    auto fut = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); },
        asio::use_future);
    EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
    // Dropping the only sender must end the pending wait, and its result is false, not a change.
    tx.release();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(fut.get());
}

TEST(ReconnectWait, BothOutcomes) {
    asio::thread_pool pool(2);
    auto [tx, rx] = shutdown_channel();
    // The delay runs out first.
    auto timed = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await reconnect_wait(rx, 50ms); },
        asio::use_future);
    ASSERT_EQ(timed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(timed.get());
    // The flag was never written, so after the delay it still reads false.
    EXPECT_FALSE(rx.borrow());
    // The flag changes first; the full delay is not waited.
    auto start = std::chrono::steady_clock::now();
    // This wait uses the default delay; the 4 s bound below checks that it ended early because of
    // the write, without assuming what that delay is.
    auto flagged = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await reconnect_wait(rx); },
        asio::use_future);
    EXPECT_EQ(flagged.wait_for(50ms), std::future_status::timeout);
    tx.send(true);
    ASSERT_EQ(flagged.wait_for(4s), std::future_status::ready);
    EXPECT_FALSE(flagged.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(rx.borrow());
}

}  // namespace
