// A task's races on a multi-threaded runtime: the losing branch is always cancelled, also when
// the other side is written from another thread while the race is being set up.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "event_queue.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tallyglass_core::consumer;

namespace {

TEST(TaskStrand, RacedWaitsAlwaysEndWhileAnotherThreadWrites) {
    constexpr int kItems = 20000;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] { io.run(); });
    }
    auto [tx, rx] = bounded_channel<int>(4);
    auto flag = shutdown_channel();
    ShutdownSender& flag_tx = flag.first;
    std::atomic<bool> done{false};
    // The flag is written again and again without being raised: each write wins some races.
    std::thread writer([&] {
        while (!done.load()) {
            flag_tx.send(false);
            std::this_thread::yield();
        }
    });
    auto taken = asio::co_spawn(
        asio::make_strand(io),
        [](Receiver<int>& rx, ShutdownReceiver& flag_rx) -> OnStrand<int> {
            using namespace asio::experimental::awaitable_operators;
            int n = 0;
            while (n < kItems) {
                co_await (flag_rx.changed(on_strand) || rx.wait_ready(on_strand));
                while (rx.try_recv()) {
                    ++n;
                }
            }
            co_return n;
        }(rx, flag.second),
        asio::use_future);
    auto sent = asio::co_spawn(
        io,
        [](Sender<int> tx) -> asio::awaitable<void> {
            for (int i = 0; i < kItems; ++i) {
                co_await tx.send(i);
            }
        }(std::move(tx)),
        asio::use_future);
    const bool finished = taken.wait_for(60s) == std::future_status::ready;
    done = true;
    writer.join();
    if (finished) {
        EXPECT_EQ(taken.get(), kItems);
        sent.get();
    }
    work.reset();
    io.stop();
    for (auto& w : workers) {
        w.join();
    }
    ASSERT_TRUE(finished) << "a raced wait never ended";
}

}  // namespace
