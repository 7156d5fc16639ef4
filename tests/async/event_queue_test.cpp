#include "event_queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/bounded_run.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tallyglass_core::consumer::bounded_channel;

namespace {

using test_support::run_bounded;

TEST(EventQueue, FullQueueBlocksTheNextSendUntilOneIsTaken) {
    asio::thread_pool pool(4);
    auto [tx, rx] = bounded_channel<int>(1000);
    std::atomic<int> sent{0};
    run_bounded(pool, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
        }
        sent = 1000;
    });
    auto blocked = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await tx.send(1000); },
        asio::use_future);
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(rx.try_recv(), 0);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    for (int i = 1; i <= 1000; ++i) {
        EXPECT_EQ(rx.try_recv(), i);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(EventQueue, ClosedReceiverFailsSendsAtOnceAndReleasesBlockedSender) {
    asio::thread_pool pool(2);
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(
        run_bounded(pool, [&]() -> asio::awaitable<bool> { co_return co_await tx.send(1); }));
    auto blocked = asio::co_spawn(
        pool, [&]() -> asio::awaitable<bool> { co_return co_await tx.send(2); }, asio::use_future);
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    rx.close();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(rx.try_recv().has_value()) << "buffered items are dropped by close";
    EXPECT_FALSE(
        run_bounded(pool, [&]() -> asio::awaitable<bool> { co_return co_await tx.send(3); }));
}

TEST(EventQueue, ReceiverGetsEveryBufferedItemThenClosedWhenLastSenderGoes) {
    asio::thread_pool pool(4);
    auto [tx, rx] = bounded_channel<int>(10);
    auto tx2 = tx;
    run_bounded(pool,
                [&, t1 = std::move(tx), t2 = std::move(tx2)]() mutable -> asio::awaitable<void> {
                    co_await t1.send(1);
                    co_await t2.send(2);
                    t1.release();
                    co_await t2.send(3);
                    t2.release();
                });
    auto got = run_bounded(pool, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        for (;;) {
            std::optional<int> item = co_await rx.recv();
            if (!item) {
                break;
            }
            v.push_back(*item);
        }
        co_return v;
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(EventQueue, WaitReadyCancelledByARaceLosesNothing) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(10);
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            for (int round = 0; round < 3; ++round) {
                asio::steady_timer t(io, 5ms);
                co_await (rx.wait_ready() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
            }
            co_await tx.send(7);
            co_await rx.wait_ready();
            got.push_back(*rx.try_recv());
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(got, std::vector<int>{7});
}

}  // namespace

#include "task_handle.hpp"

namespace {
TEST(TaskHandle, JoinGivesTheTaskResult) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    auto h = tallyglass_core::consumer::spawn_task(
        io.get_executor(), []() -> tallyglass_core::consumer::OnStrand<tallyglass_core::Result<>> {
            co_return tallyglass_core::fail("set-up failed");
        }());
    auto r = asio::co_spawn(io, h.join(), asio::use_future).get();
    work.reset();
    worker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "set-up failed");
}
}  // namespace
