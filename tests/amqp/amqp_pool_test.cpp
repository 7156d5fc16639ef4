// The connection and channel pool, and the client layer under it, against the shared broker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "amqp_test_support.hpp"
#include "rabbitmq.hpp"

namespace {

using namespace amqp_test;
using quillmere_common::rabbitmq::RabbitMQPool;
using quillmere_common::rabbitmq::RabbitMQPoolConfig;
namespace amqp = quillmere_common::amqp;

asio::awaitable<std::shared_ptr<RabbitMQPool>> make_pool(std::string url, std::size_t size = 1) {
    RabbitMQPoolConfig config{url, size};  // named: see the note on braced temporaries
    auto pool = co_await RabbitMQPool::create(std::move(config));
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message());
    co_return pool ? *pool : nullptr;
}

// Makes the broker close the slot's channel (a passive declaration of a missing queue).
asio::awaitable<void> break_slot(RabbitMQPool& pool, std::size_t slot) {
    auto ch = pool.slot_channel(slot);
    amqp::QueueDeclareFlags passive;
    passive.passive = true;
    auto r = co_await ch->queue_declare(unique("missing"), passive, {});
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(ch->is_connected());
}

TEST(AmqpPool, CreateLogsConnectingWithoutPasswordAndOpensTheSlot) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        EXPECT_EQ(pool->slot_count(), 1u);
        EXPECT_TRUE(pool->slot_channel(0)->is_connected());
    }());
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "INFO Connecting to RabbitMQ: " + quillmere_common::rabbitmq::redacted_url(url));
    EXPECT_EQ(lines[1], "INFO Connected to RabbitMQ");
    EXPECT_EQ(lines[2], "DEBUG Created channel 0");
    EXPECT_EQ(log.text().find(":guest@"), std::string::npos);
}

TEST(AmqpPool, UnreachableBrokerFailsWithConnectText) {
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        const auto port = co_await closed_port();
        RabbitMQPoolConfig config{fmt::format("amqp://guest:secret@127.0.0.1:{}/%2f", port), 1};
        auto pool = co_await RabbitMQPool::create(std::move(config));
        CO_ASSERT(!(pool.has_value()));
        EXPECT_EQ(pool.error().message().rfind("RabbitMQ error: Failed to connect: ", 0), 0u)
            << pool.error().message();
        EXPECT_EQ(pool.error().message().find("secret"), std::string::npos);
    }());
}

TEST(AmqpPool, ZeroSlotsAreRefused) {
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        RabbitMQPoolConfig config{"amqp://127.0.0.1:1", 0};
        auto pool = co_await RabbitMQPool::create(std::move(config));
        EXPECT_FALSE(pool.has_value());
    }());
}

TEST(AmqpPool, HealthyRequestOpensOneNewChannelAndLogsNothing) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto slot_before = pool->slot_channel(0);
        log.clear();
        auto ch = co_await pool->get_healthy_channel();
        CO_ASSERT(ch.has_value());
        EXPECT_TRUE((*ch)->is_connected());
        EXPECT_NE((*ch)->id(), slot_before->id());
        EXPECT_EQ(pool->slot_channel(0), slot_before);
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }());
}

TEST(AmqpPool, ClosedSlotChannelIsReplacedOnceWithOneWarnLine) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        co_await break_slot(*pool, 0);
        log.clear();
        auto ch = co_await pool->get_healthy_channel();
        CO_ASSERT(ch.has_value());
        EXPECT_TRUE((*ch)->is_connected());
        EXPECT_TRUE(pool->slot_channel(0)->is_connected());
        EXPECT_NE(pool->slot_channel(0), *ch);
        EXPECT_EQ(log.text(), "WARN Replaced closed channel in pool slot 0 with new channel\n");
        log.clear();
        auto again = co_await pool->get_healthy_channel();
        EXPECT_TRUE(again.has_value());
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }());
}

TEST(AmqpPool, ConcurrentRequestsOnAClosedSlotReplaceItOnce) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto pool = co_await make_pool(url);
        co_await break_slot(*pool, 0);
        log.clear();
        auto [a, b] = co_await (pool->get_healthy_channel() && pool->get_healthy_channel());
        EXPECT_TRUE(a.has_value());
        EXPECT_TRUE(b.has_value());
        EXPECT_EQ(log.count("WARN Replaced closed channel in pool slot 0 with new channel"), 1u)
            << log.text();
    }());
}

TEST(AmqpPool, RoundRobinOverSlotsAndCounterWraps) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url, 3);
        EXPECT_EQ(pool->slot_for(0), 0u);
        EXPECT_EQ(pool->slot_for(4), 1u);
        co_await break_slot(*pool, 2);
        // The request with counter 2^64-1 selects slot (2^64-1) % 3 == 0; the next wraps to 0.
        pool->set_next_channel(~std::uint64_t{0} - 1);  // selects slot 2 (2^64-2 % 3 == 2)
        log.clear();
        auto a = co_await pool->get_healthy_channel();
        EXPECT_TRUE(a.has_value());
        EXPECT_EQ(log.count("WARN Replaced closed channel in pool slot 2 with new channel"), 1u)
            << log.text();
        auto b = co_await pool->get_healthy_channel();  // counter 2^64-1
        auto c = co_await pool->get_healthy_channel();  // counter wrapped to 0
        EXPECT_TRUE(b.has_value());
        EXPECT_TRUE(c.has_value());
        EXPECT_EQ(pool->next_channel(), 1u);
    }());
    {
        // one slot: every counter value selects slot 0
        Loop l2;
        l2.run([&]() -> asio::awaitable<void> {
            auto pool = co_await make_pool(url, 1);
            EXPECT_EQ(pool->slot_for(7), 0u);
            EXPECT_EQ(pool->slot_for(~std::uint64_t{0}), 0u);
        }());
    }
}

// ---- the client layer ----

TEST(AmqpClient, FailedMethodCarriesTheBrokerReplyText) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto ch = co_await h.channel();
        const std::string q = unique("nope");
        amqp::QueueDeclareFlags passive;
        passive.passive = true;
        auto r = co_await ch->queue_declare(q, passive, {});
        CO_ASSERT(!(r.has_value()));
        EXPECT_NE(r.error().find("NOT_FOUND - no queue '" + q + "' in vhost '/'"),
                  std::string::npos)
            << r.error();
        EXPECT_FALSE(ch->is_connected());
        EXPECT_TRUE(h.conn->is_connected());  // only the channel was closed
        // A method on the closed channel is refused by the client, not sent.
        auto again = co_await ch->queue_declare(q, passive, {});
        EXPECT_FALSE(again.has_value());

        auto ch2 = co_await h.channel();
        auto x = co_await ch2->queue_bind(unique("q"), unique("no-such-exchange"), "", {});
        CO_ASSERT(!(x.has_value()));
        EXPECT_NE(x.error().find("NOT_FOUND - no exchange"), std::string::npos) << x.error();

        // Inequivalent arguments: 406 with the argument named.
        auto ch3 = co_await h.channel();
        const std::string q2 = unique("ttl");
        amqp::FieldTable t1;
        t1.set("x-message-ttl", std::int64_t{1000});
        EXPECT_TRUE((co_await ch3->queue_declare(q2, {}, t1)).has_value());
        amqp::FieldTable t2;
        t2.set("x-message-ttl", std::int64_t{2000});
        auto bad = co_await ch3->queue_declare(q2, {}, t2);
        CO_ASSERT(!(bad.has_value()));
        EXPECT_NE(bad.error().find("PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'"),
                  std::string::npos)
            << bad.error();
        co_await h.delete_queue(q2);
    }());
}

TEST(AmqpClient, ChannelNumbersComeBackOnlyAfterCloseOkAndTheConnectionSurvives) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        amqp::QueueDeclareFlags passive;
        passive.passive = true;
        // Many broker-closed channels in a row: each must be answered before reuse.
        for (int i = 0; i < 30; ++i) {
            auto ch = co_await h.channel();
            CO_ASSERT(ch);
            auto r = co_await ch->queue_declare(unique("gone"), passive, {});
            EXPECT_FALSE(r.has_value());
        }
        EXPECT_TRUE(h.conn->is_connected());
        auto ch = co_await h.channel();
        EXPECT_TRUE(ch && ch->is_connected());
    }());
}

TEST(AmqpClient, DeliveriesWhileAnotherChannelRunsMethodsAreNotStuck) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        auto pub = co_await Helper::connect(url);
        const std::string q = unique("busy");
        auto setup = co_await h.channel();
        EXPECT_TRUE((co_await setup->queue_declare(q, {}, {})).has_value());
        auto cch = co_await h.channel();
        auto stream = co_await cch->basic_consume(q, "t", {}, {});
        CO_ASSERT(stream.has_value());
        std::vector<std::string> bodies;
        for (const char* b : {"a", "b", "c"}) {
            bodies.emplace_back(b);
        }
        co_await pub.publish("", q, std::move(bodies));
        // Keep the connection busy with methods on another channel while deliveries arrive.
        for (int i = 0; i < 20; ++i) {
            auto ok = co_await setup->queue_declare(q, {}, {});
            EXPECT_TRUE(ok.has_value());
        }
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            auto item = co_await (*stream)->next();
            auto* d = std::get_if<amqp::Delivery>(&item);
            CO_ASSERT((d) != (nullptr));
            got.push_back(d->body);
            EXPECT_TRUE((co_await (*stream)->ack(d->delivery_tag)).has_value());
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(got, ",")), "a,b,c");
        stream->reset();
        co_await h.delete_queue(q);
    }());
}

TEST(AmqpClient, DeletedQueueEndsTheDeliveryStream) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        const std::string q = unique("cancel");
        auto setup = co_await h.channel();
        EXPECT_TRUE((co_await setup->queue_declare(q, {}, {})).has_value());
        auto cch = co_await h.channel();
        auto stream = co_await cch->basic_consume(q, "t", {}, {});
        CO_ASSERT(stream.has_value());
        co_await h.delete_queue(q);
        auto item = co_await (*stream)->next();
        EXPECT_TRUE(std::holds_alternative<amqp::StreamEnd>(item));
    }());
}

TEST(AmqpClient, ReleasingTheStreamReturnsUnackedDeliveries) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        const std::string q = unique("requeue");
        auto setup = co_await h.channel();
        EXPECT_TRUE((co_await setup->queue_declare(q, {}, {})).has_value());
        std::vector<std::string> bodies(2, "x");
        co_await h.publish("", q, std::move(bodies));
        {
            auto cch = co_await h.channel();
            auto stream = co_await cch->basic_consume(q, "t", {}, {});
            CO_ASSERT(stream.has_value());
            auto item = co_await (*stream)->next();
            EXPECT_TRUE(std::holds_alternative<amqp::Delivery>(item));
            auto st = co_await h.inspect(q);
            EXPECT_EQ(st->consumer_count, 1u);
        }
        // The channel closes with the last handle; the broker requeues both.
        std::optional<amqp::QueueDeclareOk> st;
        for (int i = 0; i < 50; ++i) {
            st = co_await h.inspect(q);
            if (st && st->message_count == 2 && st->consumer_count == 0) {
                break;
            }
            co_await sleep_for(std::chrono::milliseconds(100));
        }
        CO_ASSERT(st.has_value());
        EXPECT_EQ(st->message_count, 2u);
        EXPECT_EQ(st->consumer_count, 0u);
        co_await h.delete_queue(q);
    }());
}

// A loop destroyed while a call runs on the connection's I/O thread takes the waiting coroutine
// back: the call's end later posts nothing to the loop that is gone (AddressSanitizer would
// report that), and the connection's thread ends with it.
TEST(AmqpClient, LoopDestroyedDuringACallTakesItsCoroutineBack) {
    // A listener that accepts, says nothing, and hangs up after a second: the login runs on
    // the I/O thread until then.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::promise<void> accepted;
    std::thread silent([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        accepted.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (peer >= 0) {
            ::close(peer);
        }
    });
    {
        Loop loop;
        asio::co_spawn(
            asio::make_strand(loop.context()),
            [port = ntohs(addr.sin_port)]() -> asio::awaitable<void> {
                auto c = co_await amqp::Connection::connect(
                    fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", port));
                (void)c;
                ADD_FAILURE() << "the call completed on a destroyed loop";
            },
            asio::detached);
        ASSERT_EQ(accepted.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
    silent.join();
    ::close(listener);
    // Time for a stray completion to arrive, had the coroutine been left with the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST(AmqpClient, EmptyVhostPathFailsLogin) {
    AMQP_TEST_REQUIRE_BROKER(url);
    // "amqp://h:p/" names the empty virtual host, which does not exist.
    const auto base = url.substr(0, url.rfind('/'));
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto bad = co_await amqp::Connection::connect(base + "/");
        EXPECT_FALSE(bad.has_value());
        auto good = co_await amqp::Connection::connect(base);
        EXPECT_TRUE(good.has_value()) << (good ? "" : good.error());
    }());
}

TEST(AmqpClient, TlsAgainstAPlainPortFailsVerification) {
    AMQP_TEST_REQUIRE_BROKER(url);
    const std::string tls = "amqps" + url.substr(4);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto c = co_await amqp::Connection::connect(tls);
        EXPECT_FALSE(c.has_value());
    }());
}

}  // namespace
