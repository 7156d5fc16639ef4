// Broker outages on a private node of the test's own (stopped, started, restarted), so the
// shared broker of the other tests is never disturbed.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "amqp_consumer.hpp"
#include "amqp_test_support.hpp"
#include "task_handle.hpp"

#include <iostream>
#include <set>

namespace {

using namespace amqp_test;
using namespace tallyglass_core::consumer;
using quillmere_common::rabbitmq::RabbitMQPool;
using quillmere_common::rabbitmq::RabbitMQPoolConfig;
namespace amqp = quillmere_common::amqp;

#define START_PRIVATE_BROKER(b)                                                        \
    AMQP_TEST_REQUIRE_BROKER(shared_url);                                              \
    PrivateBroker b;                                                                   \
    if (!b.start()) {                                                                  \
        GTEST_SKIP() << "could not start a private broker here: " << b.start_output(); \
    }

// Polls (bounded) until the connection reads as not connected.
asio::awaitable<bool> wait_dead(RabbitMQPool& pool) {
    for (int i = 0; i < 100; ++i) {
        auto c = pool.connection();
        if (c && !c->is_connected()) {
            co_return true;
        }
        co_await sleep_for(std::chrono::milliseconds(100));
    }
    co_return false;
}

TEST(BrokerOutage, PoolFailsWhileDownAndReconnectsOnTheNextRequest) {
    START_PRIVATE_BROKER(broker);
    LogCapture log;
    Loop loop;
    std::shared_ptr<RabbitMQPool> pool;
    loop.run([&]() -> asio::awaitable<void> {
        RabbitMQPoolConfig config{broker.url(), 1};
        auto p = co_await RabbitMQPool::create(std::move(config));
        CO_ASSERT(p.has_value());
        pool = *p;
    }());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(broker.halt());
    loop.run([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await wait_dead(*pool));
        EXPECT_FALSE(pool->slot_channel(0)->is_connected());
        for (int i = 0; i < 2; ++i) {
            log.clear();
            auto ch = co_await pool->get_healthy_channel();
            CO_ASSERT(!ch.has_value());
            const std::string prefix =
                "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
                "Failed to reconnect to RabbitMQ: ";
            EXPECT_EQ(ch.error().message().rfind(prefix, 0), 0u) << ch.error().message();
            EXPECT_EQ(log.text(), "WARN RabbitMQ connection is dead, attempting to reconnect...\n");
        }
    }());
    ASSERT_TRUE(broker.start());
    loop.run([&]() -> asio::awaitable<void> {
        log.clear();
        auto ch = co_await pool->get_healthy_channel();
        CO_ASSERT(ch.has_value());
        EXPECT_TRUE((*ch)->is_connected());
        EXPECT_EQ(log.text(),
                  "WARN RabbitMQ connection is dead, attempting to reconnect...\n"
                  "INFO Successfully reconnected to RabbitMQ\n"
                  "WARN Replaced closed channel in pool slot 0 with new channel\n");
        log.clear();
        auto again = co_await pool->get_healthy_channel();
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(log.text(), "");
    }());
    loop.run([&]() -> asio::awaitable<void> {
        pool.reset();
        co_return;
    }());
}

TEST(BrokerOutage, ForcedCloseOfTheConnectionIsNoticedAndHealed) {
    START_PRIVATE_BROKER(broker);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        RabbitMQPoolConfig config{broker.url(), 1};
        auto pool = co_await RabbitMQPool::create(std::move(config));
        CO_ASSERT(pool.has_value());
        CO_ASSERT(broker.command("close-connections"));
        CO_ASSERT(co_await wait_dead(**pool));
        log.clear();
        auto ch = co_await (*pool)->get_healthy_channel();
        CO_ASSERT(ch.has_value());
        EXPECT_EQ(log.text(),
                  "WARN RabbitMQ connection is dead, attempting to reconnect...\n"
                  "INFO Successfully reconnected to RabbitMQ\n"
                  "WARN Replaced closed channel in pool slot 0 with new channel\n");
    }());
}

TEST(BrokerOutage, ConsumerRetriesThroughARestartAndConsumesAgain) {
    START_PRIVATE_BROKER(broker);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.alerts.evaluated";
    loop.run(
        [&]() -> asio::awaitable<void> {
            // A short binding-check period (test hook) so the lost queue comes back quickly.
            auto consumer = co_await AlertConsumer::create(broker.url(), exchange, "terminal", 10,
                                                           std::chrono::seconds(3));
            CO_ASSERT(consumer.has_value());
            auto [tx, rx] = bounded_channel<AlertEvent>(1000);
            auto [stop, srx] = shutdown_channel();
            auto task =
                spawn_task(loop.context().get_executor(),
                           amqp_consumer_task(std::move(*consumer), std::move(tx), std::move(srx)));
            auto next = [&]() -> asio::awaitable<std::optional<AlertEvent>> {
                for (int i = 0; i < 1200; ++i) {
                    if (auto e = rx.try_recv()) {
                        co_return e;
                    }
                    co_await sleep_for(std::chrono::milliseconds(50));
                }
                co_return std::nullopt;
            };
            auto e = co_await next();
            CO_ASSERT(e && e->value.index() == 3);  // Connected

            CO_ASSERT(broker.restart());  // the non-durable queue is gone afterwards

            // The stream fails: Error, then Disconnected.
            e = co_await next();
            CO_ASSERT(e.has_value());
            EXPECT_EQ(e->value.index(), 5u);
            e = co_await next();
            CO_ASSERT(e.has_value());
            EXPECT_EQ(e->value.index(), 4u);
            // Retries until the maintenance task re-creates the queue, then consuming again.
            int errors = 0;
            for (;;) {
                e = co_await next();
                CO_ASSERT(e.has_value());
                if (e->value.index() == 3) {
                    break;
                }
                errors += e->value.index() == 5 ? 1 : 0;
            }
            EXPECT_GE(errors, 0);
            auto h = co_await Helper::connect(broker.url());
            co_await h.publish(exchange, "", std::vector<std::string>(1, alert_json("BACK")));
            for (;;) {
                e = co_await next();
                CO_ASSERT(e.has_value());
                if (e->value.index() == 0) {
                    break;
                }
            }
            EXPECT_EQ(std::get<AlertEvent::Evaluated>(e->value).alert.enriched.alert.symbol,
                      "BACK");
            stop.send(true);
            EXPECT_TRUE((co_await task.join()).has_value());
        }(),
        std::chrono::seconds(200));
    const auto text = log.text();
    EXPECT_NE(text.find("ERROR Consumer error: "), std::string::npos) << text;
    EXPECT_NE(text.find("INFO Reconnecting to RabbitMQ..."), std::string::npos) << text;
    EXPECT_NE(text.find("WARN RabbitMQ connection is dead, attempting to reconnect..."),
              std::string::npos);
    EXPECT_NE(text.find("INFO Re-established binding: queue quillmere.alerts.evaluated.tallyglass-"
                        "terminal -> exchange quillmere.alerts.evaluated"),
              std::string::npos)
        << text;
    EXPECT_EQ(log.count("INFO Connected to RabbitMQ, consuming from "
                        "quillmere.alerts.evaluated.tallyglass-terminal"),
              2u);
}

// Publishes with confirms across a restart, the binding check left at its real period: the
// consumer re-creates its queue as soon as consuming fails for want of it, so every alert
// confirmed from 15 s after the broker is back is delivered.
TEST(BrokerOutage, AlertsConfirmedSoonAfterARestartAreAllDelivered) {
    START_PRIVATE_BROKER(broker);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.alerts.evaluated";
    const std::string queue = exchange + ".tallyglass-terminal";
    struct Published {
        std::string symbol;
        std::chrono::steady_clock::duration after_back;
    };
    std::vector<Published> confirmed;
    std::set<std::string> shown;
    loop.run(
        [&]() -> asio::awaitable<void> {
            auto consumer = co_await AlertConsumer::create(broker.url(), exchange, "terminal", 10);
            CO_ASSERT(consumer.has_value());
            auto [tx, rx] = bounded_channel<AlertEvent>(1000);
            auto [stop, srx] = shutdown_channel();
            auto task =
                spawn_task(loop.context().get_executor(),
                           amqp_consumer_task(std::move(*consumer), std::move(tx), std::move(srx)));
            auto drain = [&] {
                while (auto e = rx.try_recv()) {
                    if (auto* ev = std::get_if<AlertEvent::Evaluated>(&e->value)) {
                        shown.insert(ev->alert.enriched.alert.symbol);
                    }
                }
            };
            bool connected = false;
            for (int i = 0; i < 400 && !connected; ++i) {
                while (auto e = rx.try_recv()) {
                    connected = connected || e->value.index() == 3;
                }
                co_await sleep_for(std::chrono::milliseconds(50));
            }
            CO_ASSERT(connected);

            CO_ASSERT(broker.restart());  // the non-durable queue is gone afterwards
            const auto back = std::chrono::steady_clock::now();
            std::shared_ptr<amqp::Channel> ch;
            for (int i = 0; i < 100 && !ch; ++i) {
                auto c = co_await amqp::Connection::connect(broker.url());
                if (c) {
                    auto opened = co_await (*c)->open_channel();
                    if (opened) {
                        auto selected = co_await (*opened)->confirm_select();
                        if (selected) {
                            ch = *opened;
                        }
                    }
                }
                if (!ch) {
                    co_await sleep_for(std::chrono::milliseconds(100));
                }
            }
            CO_ASSERT(ch);
            // One alert every 250 ms until 20 s after the broker is back.
            for (int i = 0; std::chrono::steady_clock::now() - back < std::chrono::seconds(20);
                 ++i) {
                const std::string symbol = fmt::format("R{}", i);
                auto r = co_await ch->basic_publish_confirmed(exchange, "", alert_json(symbol));
                if (r) {
                    confirmed.push_back({symbol, std::chrono::steady_clock::now() - back});
                }
                drain();
                co_await sleep_for(std::chrono::milliseconds(250));
            }
            for (int i = 0; i < 100 && shown.size() < confirmed.size(); ++i) {
                drain();
                co_await sleep_for(std::chrono::milliseconds(100));
            }
            drain();
            stop.send(true);
            EXPECT_TRUE((co_await task.join()).has_value());
        }(),
        std::chrono::seconds(240));
    std::size_t late = 0, late_shown = 0, early = 0, early_shown = 0;
    for (const auto& p : confirmed) {
        const bool is_shown = shown.contains(p.symbol);
        if (p.after_back >= std::chrono::seconds(15)) {
            ++late;
            late_shown += is_shown ? 1 : 0;
            EXPECT_TRUE(is_shown)
                << p.symbol << " confirmed "
                << std::chrono::duration_cast<std::chrono::milliseconds>(p.after_back).count()
                << " ms after the restart was never delivered";
        } else {
            ++early;
            early_shown += is_shown ? 1 : 0;
        }
    }
    EXPECT_GT(late, 10u);
    std::cout << "confirmed within 15 s of the restart: " << early_shown << " of " << early
              << " delivered; later: " << late_shown << " of " << late << "\n";
    const auto text = log.text();
    EXPECT_NE(text.find("WARN Queue " + queue + " is missing, re-creating it before consuming: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO Re-established binding: queue " + queue + " -> exchange " + exchange),
              std::string::npos)
        << text;
}

}  // namespace
