// The AMQP alert consumer against the shared broker. Each test uses an exchange of the
// whitelist that no other test uses, and a consumer name of its own.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "amqp_consumer.hpp"
#include "amqp_test_support.hpp"
#include "task_handle.hpp"

namespace {

using namespace amqp_test;
using namespace tallyglass_core::consumer;
namespace amqp = quillmere_common::amqp;

// Waits (bounded) for the next event.
asio::awaitable<std::optional<AlertEvent>> next_event(EventReceiver& rx,
                                                      std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (auto e = rx.try_recv()) {
        co_return e;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    co_await (rx.wait_ready() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return rx.try_recv();
}

const char* kind(const AlertEvent& e) {
    static const char* names[] = {"Evaluated", "Row", "News", "Connected", "Disconnected", "Error"};
    return names[e.value.index()];
}

// Skips to the next event of the given kind; nullopt after `limit`.
asio::awaitable<std::optional<AlertEvent>> wait_for(EventReceiver& rx, std::size_t index,
                                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = co_await next_event(rx, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             deadline - std::chrono::steady_clock::now()));
        if (e && e->value.index() == index) {
            co_return e;
        }
    }
    co_return std::nullopt;
}

constexpr std::size_t kEvaluated = 0;
constexpr std::size_t kConnected = 3;

std::string symbol_of(const AlertEvent& e) {
    return std::get<AlertEvent::Evaluated>(e.value).alert.enriched.alert.symbol;
}

// One running consumer task with its channel ends.
struct Running {
    EventReceiver rx;
    ShutdownSender stop;
    std::optional<TaskHandle> task;
    std::string queue;
};

asio::awaitable<std::optional<Running>> start(asio::io_context& runtime, const std::string& url,
                                              const std::string& exchange, const std::string& name,
                                              std::size_t capacity = 1000,
                                              bool raise_first = false) {
    auto consumer = co_await AlertConsumer::create(url, exchange, name, 10);
    EXPECT_TRUE(consumer.has_value());
    if (!consumer) {
        co_return std::nullopt;
    }
    auto [tx, rx] = bounded_channel<AlertEvent>(capacity);
    auto [stx, srx] = shutdown_channel();
    if (raise_first) {
        stx.send(true);
    }
    const std::string base = consumer->queue_name();
    auto task = spawn_task(runtime.get_executor(),
                           amqp_consumer_task(std::move(*consumer), std::move(tx), std::move(srx)));
    Running r{std::move(rx), std::move(stx), std::move(task), exchange + "." + base};
    co_return r;
}

std::vector<std::string> alerts(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(alert_json(fmt::format("{}{}", prefix, i)));
    }
    return out;
}

TEST(AlertConsumer, QueueNameIsTheBaseName) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto c = co_await AlertConsumer::create(url, "quillmere.alerts.evaluated", "terminal", 10);
        CO_ASSERT(c.has_value());
        EXPECT_EQ(c->queue_name(), "tallyglass-terminal");
    }());
}

TEST(AlertConsumer, UnreachableBrokerFailsCreationWithContext) {
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        const auto port = co_await closed_port();
        auto c = co_await AlertConsumer::create(
            fmt::format("amqp://guest:hunter2@127.0.0.1:{}/%2f", port),
            "quillmere.alerts.evaluated", "terminal", 10);
        CO_ASSERT(!c.has_value());
        const auto& chain = c.error().chain();
        CO_ASSERT(chain.size() == 2u);
        EXPECT_EQ(chain[0], "Failed to create RabbitMQ pool");
        EXPECT_EQ(chain[1].rfind("RabbitMQ error: Failed to connect: ", 0), 0u) << chain[1];
        EXPECT_EQ(c.error().report().find("hunter2"), std::string::npos);
    }());
}

TEST(AlertConsumer, DeliveriesBecomeEventsAndAreAcknowledged) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.l2";
    std::string queue;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto r = co_await start(loop.context(), url, exchange, unique("del"));
        CO_ASSERT(r.has_value());
        queue = r->queue;
        CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
        co_await h.publish(exchange, "", alerts("DEL", 3));
        for (int i = 0; i < 3; ++i) {
            auto e = co_await wait_for(r->rx, kEvaluated, std::chrono::seconds(20));
            CO_ASSERT(e.has_value());
            EXPECT_EQ(symbol_of(*e), fmt::format("DEL{}", i));
        }
        r->stop.send(true);
        auto result = co_await r->task->join();
        EXPECT_TRUE(result.has_value());
        // Every delivery was acknowledged: nothing comes back to the queue.
        auto st = co_await h.inspect(queue);
        CO_ASSERT(st.has_value());
        EXPECT_EQ(st->message_count, 0u);
    }());
    EXPECT_EQ(log.count("INFO Consuming from queue: " + queue), 1u) << log.text();
    EXPECT_EQ(log.count("INFO Started periodic binding maintenance task (every 5 minutes)"), 1u);
    EXPECT_EQ(log.count("INFO Started consuming from queue: " + queue + " (prefetch: 10)"), 1u);
    EXPECT_EQ(log.count("INFO Connected to RabbitMQ, consuming from " + queue), 1u);
    EXPECT_EQ(log.count("INFO Shutdown signal received"), 1u);
    // The queue and its DLQ carry exactly the consumer's arguments.
    const std::string args = broker_arguments(queue);
    if (!args.empty()) {
        EXPECT_EQ(args,
                  "[[\"x-dead-letter-exchange\",\"longstr\",\"\"],[\"x-dead-letter-routing-"
                  "key\",\"longstr\",\"" +
                      queue +
                      ".dlq\"],[\"x-message-ttl\",\"long\",5000],[\"x-expires\",\"long\","
                      "120000]]");
        EXPECT_EQ(broker_arguments(queue + ".dlq"),
                  "[[\"x-message-ttl\",\"long\",60000],[\"x-expires\",\"long\",120000]]");
    }
}

TEST(AlertConsumer, UndecodableBodyGoesToTheDeadLetterQueue) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.luld";
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto r = co_await start(loop.context(), url, exchange, unique("dlq"));
        CO_ASSERT(r.has_value());
        CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
        std::vector<std::string> bodies;
        bodies.emplace_back("{\"not\": \"an alert\"}");
        bodies.push_back(alert_json("GOOD"));
        co_await h.publish(exchange, "", std::move(bodies));
        auto e = co_await next_event(r->rx, std::chrono::seconds(20));
        CO_ASSERT(e.has_value());
        EXPECT_STREQ(kind(*e), "Evaluated");  // the bad one produced no event
        EXPECT_EQ(symbol_of(*e), "GOOD");
        // The rejected body waits in "{queue}.dlq".
        std::optional<amqp::QueueDeclareOk> st;
        for (int i = 0; i < 50 && !(st && st->message_count == 1); ++i) {
            st = co_await h.inspect(r->queue + ".dlq");
            co_await sleep_for(std::chrono::milliseconds(100));
        }
        CO_ASSERT(st.has_value());
        EXPECT_EQ(st->message_count, 1u);
        auto ch = co_await h.channel();
        auto stream = co_await ch->basic_consume(r->queue + ".dlq", "check", {}, {});
        CO_ASSERT(stream.has_value());
        auto item = co_await (*stream)->next();
        auto* d = std::get_if<amqp::Delivery>(&item);
        CO_ASSERT(d != nullptr);
        EXPECT_EQ(d->body, "{\"not\": \"an alert\"}");
        r->stop.send(true);
        EXPECT_TRUE((co_await r->task->join()).has_value());
    }());
    std::size_t parse_errors = 0;
    for (const auto& l : log.lines()) {
        parse_errors += l.rfind("ERROR Failed to parse evaluated alert: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(parse_errors, 1u) << log.text();
}

TEST(AlertConsumer, SecondInstanceGetsTheNumberedQueueAndBothSeeEveryAlert) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.ticks";
    const std::string name = unique("two");
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto a = co_await start(loop.context(), url, exchange, name);
        CO_ASSERT(a.has_value());
        CO_ASSERT((co_await wait_for(a->rx, kConnected, std::chrono::seconds(20))).has_value());
        auto b = co_await start(loop.context(), url, exchange, name);
        CO_ASSERT(b.has_value());
        CO_ASSERT((co_await wait_for(b->rx, kConnected, std::chrono::seconds(20))).has_value());
        co_await h.publish(exchange, "", alerts("TWO", 2));
        for (auto* r : {&*a, &*b}) {
            for (int i = 0; i < 2; ++i) {
                auto e = co_await wait_for(r->rx, kEvaluated, std::chrono::seconds(20));
                CO_ASSERT(e.has_value());
                EXPECT_EQ(symbol_of(*e), fmt::format("TWO{}", i));
            }
        }
        a->stop.send(true);
        b->stop.send(true);
        EXPECT_TRUE((co_await a->task->join()).has_value());
        EXPECT_TRUE((co_await b->task->join()).has_value());
    }());
    const std::string base = exchange + ".tallyglass-" + name;
    EXPECT_EQ(log.count("INFO Consuming from queue: " + base), 1u) << log.text();
    EXPECT_EQ(log.count("INFO Consuming from queue: " + base + "-1"), 1u);
}

TEST(AlertConsumer, QuitWhileDeliveriesWaitLeavesThemForTheBroker) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.candles";
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        // Room for two events: Connected and the first alert. The second alert's send waits.
        auto r = co_await start(loop.context(), url, exchange, unique("quit"), 2);
        CO_ASSERT(r.has_value());
        for (int i = 0;
             i < 400 && !log.count("INFO Connected to RabbitMQ, consuming from " + r->queue); ++i) {
            co_await sleep_for(std::chrono::milliseconds(50));
        }
        co_await h.publish(exchange, "", alerts("Q", 5));
        // Wait until the broker has handed all five to the consumer (none ready any more).
        std::optional<amqp::QueueDeclareOk> st;
        for (int i = 0; i < 100; ++i) {
            st = co_await h.inspect(r->queue);
            if (st && st->message_count == 0) {
                break;
            }
            co_await sleep_for(std::chrono::milliseconds(50));
        }
        co_await sleep_for(std::chrono::milliseconds(300));
        r->stop.send(true);
        // Free one place: the blocked send of the second alert completes and it is acked;
        // then the raised flag wins over the three waiting deliveries.
        auto first = r->rx.try_recv();
        CO_ASSERT(first.has_value());
        EXPECT_STREQ(kind(*first), "Connected");
        EXPECT_TRUE((co_await r->task->join()).has_value());
        for (int i = 0; i < 50; ++i) {
            st = co_await h.inspect(r->queue);
            if (st && st->message_count == 3) {
                break;
            }
            co_await sleep_for(std::chrono::milliseconds(100));
        }
        CO_ASSERT(st.has_value());
        EXPECT_EQ(st->message_count, 3u);  // requeued, unacknowledged
    }());
    EXPECT_EQ(log.count("INFO Shutdown signal received"), 1u) << log.text();
}

TEST(AlertConsumer, NothingPublishedIsLost) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.market-data";
    constexpr int kGood = 300;
    constexpr int kBad = 30;
    loop.run(
        [&]() -> asio::awaitable<void> {
            auto h = co_await Helper::connect(url);
            auto r = co_await start(loop.context(), url, exchange, unique("count"));
            CO_ASSERT(r.has_value());
            CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
            std::vector<std::string> bodies;
            for (int i = 0; i < kGood; ++i) {
                bodies.push_back(alert_json(fmt::format("N{}", i)));
                if (i % 10 == 0) {
                    bodies.emplace_back("garbage");
                }
            }
            co_await h.publish(exchange, "", std::move(bodies));
            int received = 0;
            while (received < kGood) {
                auto e = co_await wait_for(r->rx, kEvaluated, std::chrono::seconds(20));
                if (!e) {
                    break;
                }
                EXPECT_EQ(symbol_of(*e), fmt::format("N{}", received));
                ++received;
            }
            std::optional<amqp::QueueDeclareOk> dlq;
            for (int i = 0; i < 50; ++i) {
                dlq = co_await h.inspect(r->queue + ".dlq");
                if (dlq && dlq->message_count == kBad) {
                    break;
                }
                co_await sleep_for(std::chrono::milliseconds(100));
            }
            CO_ASSERT(dlq.has_value());
            EXPECT_EQ(received + static_cast<int>(dlq->message_count), kGood + kBad);
            EXPECT_EQ(received, kGood);
            r->stop.send(true);
            EXPECT_TRUE((co_await r->task->join()).has_value());
        }(),
        std::chrono::seconds(120));
}

TEST(AlertConsumer, FailedSetupIsReturnedLoggedAndSendsNothing) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = unique("not-whitelisted");
    std::string queue;
    loop.run([&]() -> asio::awaitable<void> {
        auto r = co_await start(loop.context(), url, exchange, unique("bad"));
        CO_ASSERT(r.has_value());
        queue = r->queue;
        auto result = co_await r->task->join();
        CO_ASSERT(!result.has_value());
        const auto& chain = result.error().chain();
        CO_ASSERT(chain.size() == 2u);
        EXPECT_EQ(chain[0], "Failed to setup fanout consumer queue");
        EXPECT_EQ(chain[1].rfind("RabbitMQ error: Unknown exchange '" + exchange + "'", 0), 0u);
        EXPECT_FALSE(r->rx.try_recv().has_value());
        EXPECT_TRUE(r->rx.is_closed());  // the task's sender is gone
        auto h = co_await Helper::connect(url);
        co_await h.delete_queue(queue);
        co_await h.delete_queue(queue + ".dlq");
        co_await h.delete_exchange(exchange);
    }());
    std::size_t errors = 0;
    for (const auto& l : log.lines()) {
        errors += l.rfind(
                      "ERROR Failed to setup fanout consumer queue: RabbitMQ error: Unknown "
                      "exchange",
                      0) == 0
                      ? 1
                      : 0;
    }
    EXPECT_EQ(errors, 1u) << log.text();
}

TEST(AlertConsumer, FlagRaisedBeforeTheFirstAttemptStopsWithoutConsuming) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto r = co_await start(loop.context(), url, "quillmere.bars", unique("early"), 1000, true);
        CO_ASSERT(r.has_value());
        EXPECT_TRUE((co_await r->task->join()).has_value());
        EXPECT_FALSE(r->rx.try_recv().has_value());
    }());
    EXPECT_EQ(log.count("INFO Shutdown requested, stopping consumer"), 1u) << log.text();
    EXPECT_EQ(log.text().find("Started consuming"), std::string::npos);
}

}  // namespace

namespace oversized {

// Waits (bounded) until the queue holds `count` ready messages.
asio::awaitable<bool> wait_ready_count(Helper& h, const std::string& queue, std::uint32_t count) {
    for (int i = 0; i < 100; ++i) {
        auto st = co_await h.inspect(queue);
        if (st && st->message_count == count) {
            co_return true;
        }
        co_await sleep_for(std::chrono::milliseconds(100));
    }
    co_return false;
}

}  // namespace oversized

TEST(AlertConsumer, BodiesPastTheLimitAreRejectedUndecodedAndTheNextAlertArrives) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.news.context";
    const std::size_t limit = amqp::MAX_BODY_BYTES;
    struct Case {
        std::size_t size;
        std::string line;  // the one error line it gives
    };
    const std::vector<Case> cases = {
        // At the limit the body is assembled and decoded (and fails as JSON).
        {limit, "ERROR Failed to parse evaluated alert: "},
        {limit + 1, fmt::format("ERROR Rejected oversized delivery: {} bytes (limit {} bytes)",
                                limit + 1, limit)},
        {40u << 20, fmt::format("ERROR Rejected oversized delivery: {} bytes (limit {} bytes)",
                                40u << 20, limit)},
    };
    std::string queue;
    loop.run(
        [&]() -> asio::awaitable<void> {
            auto h = co_await Helper::connect(url);
            auto r = co_await start(loop.context(), url, exchange, unique("big"));
            CO_ASSERT(r.has_value());
            queue = r->queue;
            CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
            // The per-second budget of the process-wide parse-failure throttle starts afresh, so
            // an earlier test's burst in this process cannot hide the line looked for below.
            co_await sleep_for(std::chrono::milliseconds(1100));
            std::uint32_t dead = 0;
            for (const auto& c : cases) {
                log.clear();
                std::vector<std::string> bodies;
                bodies.emplace_back(c.size, ' ');
                bodies.push_back(alert_json(fmt::format("BIG{}", c.size)));
                co_await h.publish(exchange, "", std::move(bodies));
                auto e = co_await next_event(r->rx, std::chrono::seconds(60));
                CO_ASSERT(e.has_value());
                EXPECT_STREQ(kind(*e), "Evaluated");  // the large body gave no event
                EXPECT_EQ(symbol_of(*e), fmt::format("BIG{}", c.size));
                // It waits in the DLQ, whole.
                EXPECT_TRUE(co_await oversized::wait_ready_count(h, r->queue + ".dlq", ++dead))
                    << c.size;
                const auto lines = log.lines();
                std::size_t errors = 0;
                for (const auto& l : lines) {
                    // (A summary of lines an earlier test left out may come first.)
                    errors += l.rfind("ERROR ", 0) == 0 && l.find("Suppressed") == std::string::npos
                                  ? 1
                                  : 0;
                }
                EXPECT_EQ(errors, 1u) << log.text();
                EXPECT_NE(log.text().find(c.line), std::string::npos) << c.size << log.text();
            }
            r->stop.send(true);
            EXPECT_TRUE((co_await r->task->join()).has_value());
            auto st = co_await h.inspect(queue + ".dlq");
            CO_ASSERT(st.has_value());
            co_await h.delete_queue(queue + ".dlq");
        }(),
        std::chrono::seconds(120));
}

TEST(AlertConsumer, PeerTextsInLogLinesAreEscaped) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.watchlist.updates";
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto r = co_await start(loop.context(), url, exchange, unique("esc"));
        CO_ASSERT(r.has_value());
        CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
        // An unknown alert type that carries a C1 control (NEL) and a right-to-left override:
        // the reader's message names the value.
        std::string bad = alert_json("ESC");
        const std::string type_key = "\"alert_type\": \"hod_break\"";
        const auto at = bad.find(type_key);
        CO_ASSERT(at != std::string::npos);
        bad.replace(at, type_key.size(), "\"alert_type\": \"x\xC2\x85y\xE2\x80\xAEz\"");
        std::vector<std::string> bodies{bad, alert_json("AFTER")};
        co_await h.publish(exchange, "", std::move(bodies));
        auto e = co_await wait_for(r->rx, kEvaluated, std::chrono::seconds(20));
        CO_ASSERT(e.has_value());
        EXPECT_EQ(symbol_of(*e), "AFTER");
        r->stop.send(true);
        EXPECT_TRUE((co_await r->task->join()).has_value());
        co_await h.delete_queue(r->queue + ".dlq");
    }());
    std::string line;
    for (const auto& l : log.lines()) {
        if (l.rfind("ERROR Failed to parse evaluated alert: ", 0) == 0) {
            line = l;
        }
    }
    EXPECT_NE(line.find("x\\u{85}y\\u{202e}z"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xC2\x85"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << line;
}

// The DLQ has no consumer: only its renewal keeps its idle expiry from deleting it.
TEST(DlqRenewal, KeepsTheDlqPastItsExpiryAndStops) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string q = unique("renew-q");
    const std::string dlq = q + ".dlq";
    const quillmere_common::rabbitmq::QueueLimits limits{1500, 60000, 5000};
    loop.run(
        [&]() -> asio::awaitable<void> {
            quillmere_common::rabbitmq::RabbitMQPoolConfig config{url, 1};
            auto pool = co_await quillmere_common::rabbitmq::RabbitMQPool::create(config);
            CO_ASSERT(pool.has_value());
            auto h = co_await Helper::connect(url);
            CO_ASSERT(
                (co_await (*pool)->setup_queues_with_message_ttl(
                     q, dlq, limits.queue_expires_ms, limits.dlq_ttl_ms, limits.message_ttl_ms))
                    .has_value());
            auto renewal = DlqRenewal::start(co_await asio::this_coro::executor, *pool, dlq, limits,
                                             std::chrono::milliseconds(400));
            co_await sleep_for(std::chrono::milliseconds(4000));  // well past the expiry
            EXPECT_TRUE((co_await h.inspect(dlq)).has_value()) << "DLQ expired while renewed";
            EXPECT_FALSE((co_await h.inspect(q)).has_value()) << "the unrenewed queue stayed";
            renewal->stop();
            co_await sleep_for(std::chrono::milliseconds(4000));
            EXPECT_FALSE((co_await h.inspect(dlq)).has_value()) << "DLQ outlived its renewal";
        }(),
        std::chrono::seconds(60));
    EXPECT_GE(log.count("DEBUG Renewed DLQ: " + dlq), 3u) << log.text();
    // Declared again with the set-up's arguments: no migration, nothing else logged.
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.find("different arguments"), std::string::npos) << l;
    }
}

// The real period: a rejected delivery still reaches the DLQ 150 s after the start, past the
// DLQ's 120 s idle expiry. Long; it runs as an entry of its own.
TEST(AlertConsumer, DlqStillTakesRejectedDeliveriesAfterItsExpiryTime) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string exchange = "quillmere.watchlist.commands";
    std::string dlq;
    loop.run(
        [&]() -> asio::awaitable<void> {
            auto h = co_await Helper::connect(url);
            auto r = co_await start(loop.context(), url, exchange, unique("dlqlife"));
            CO_ASSERT(r.has_value());
            dlq = r->queue + ".dlq";
            CO_ASSERT((co_await wait_for(r->rx, kConnected, std::chrono::seconds(20))).has_value());
            co_await sleep_for(std::chrono::seconds(150));
            std::vector<std::string> bodies{"{\"late\": true}", alert_json("LATE")};
            co_await h.publish(exchange, "", std::move(bodies));
            auto e = co_await wait_for(r->rx, kEvaluated, std::chrono::seconds(20));
            CO_ASSERT(e.has_value());
            EXPECT_TRUE(co_await oversized::wait_ready_count(h, r->queue + ".dlq", 1));
            r->stop.send(true);
            EXPECT_TRUE((co_await r->task->join()).has_value());
            co_await h.delete_queue(r->queue + ".dlq");
        }(),
        std::chrono::seconds(240));
    EXPECT_EQ(log.count("WARN DLQ " + dlq +
                        " exists with different arguments, deleting and recreating..."),
              0u);
}
