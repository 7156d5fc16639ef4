// A task's races on a multi-threaded runtime: the losing branch is always cancelled, also when
// the other side is written from another thread while the race is being set up.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "event_queue.hpp"
#include "task_handle.hpp"
#include "watch_flag.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tallyglass_core::consumer;

namespace {

TEST(TaskStrand, RacedWaitsAlwaysEndWhileAnotherThreadWrites) {
    constexpr int kItems = 20000;
    asio::thread_pool pool(4);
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
        pool,
        on_own_strand([](Receiver<int>& rx, ShutdownReceiver& flag_rx) -> asio::awaitable<int> {
            using namespace asio::experimental::awaitable_operators;
            int n = 0;
            while (n < kItems) {
                co_await (flag_rx.changed() || rx.wait_ready());
                while (rx.try_recv()) {
                    ++n;
                }
            }
            co_return n;
        }(rx, flag.second)),
        asio::use_future);
    auto sent = asio::co_spawn(
        pool,
        [](Sender<int> tx) -> asio::awaitable<void> {
            for (int i = 0; i < kItems; ++i) {
                co_await tx.send(i);
            }
        }(std::move(tx)),
        asio::use_future);
    const bool finished = taken.wait_for(60s) == std::future_status::ready;
    done = true;
    writer.join();
    ASSERT_TRUE(finished) << "a raced wait never ended";
    EXPECT_EQ(taken.get(), kItems);
    sent.get();
}

}  // namespace
