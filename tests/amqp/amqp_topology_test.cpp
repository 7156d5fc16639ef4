// Exchanges, the binding whitelist, queue/DLQ declaration and migration, binding repair and
// the unique-queue search, against the shared broker. Every test uses names of its own.
#include <gtest/gtest.h>

#include "amqp_test_support.hpp"
#include "rabbitmq.hpp"

namespace {

using namespace amqp_test;
using quillmere_common::rabbitmq::QueueLimits;
using quillmere_common::rabbitmq::RabbitMQPool;
using quillmere_common::rabbitmq::RabbitMQPoolConfig;
namespace amqp = quillmere_common::amqp;

// Reports a non-fatal failure and yields nullptr when creation fails, so the test records why
// instead of hanging on the error.
asio::awaitable<std::shared_ptr<RabbitMQPool>> make_pool(std::string url) {
    RabbitMQPoolConfig config{url, 1};
    auto pool = co_await RabbitMQPool::create(std::move(config));
    EXPECT_TRUE(pool.has_value());
    co_return pool ? *pool : nullptr;
}

// Counts the entries of the JSON argument list and checks each expected one is present.
void expect_arguments(const std::string& queue, const std::vector<std::string>& expected) {
    // broker_arguments returns "" only when no node name is configured. For a queue it can't find
    // it returns "<missing>", which has no "x-" entry, so the count check below fails.
    const std::string args = broker_arguments(queue);
    if (args.empty()) {
        return;  // no node name: the redeclaration checks below still ran
    }
    std::size_t entries = 0;
    // Each argument entry starts with a quoted key beginning "x-". Searching again from p + 1
    // counts each one once. Example: ["x-message-ttl",...] and ["x-expires",...] give 2.
    for (std::size_t p = args.find("\"x-"); p != std::string::npos; p = args.find("\"x-", p + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, expected.size()) << queue << ": " << args;
    for (const auto& e : expected) {
        EXPECT_NE(args.find(e), std::string::npos) << queue << " lacks " << e << ": " << args;
    }
}

// The test expects this exchange name to be in KNOWN_EXCHANGES.
const std::string kWhitelisted = "quillmere.scanner";

TEST(Whitelist, UnknownExchangesAreRejectedWithoutBrokerTraffic) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    std::string known;
    // Joins the whitelist with ", " in its own order, which the expected error text must reproduce
    // exactly.
    for (auto n : quillmere_common::rabbitmq::KNOWN_EXCHANGES) {
        known += (known.empty() ? "" : ", ") + std::string(n);
    }
    // Each name differs from a listed one by case, a trailing space, a missing prefix, being empty
    // or being unknown. The test expects exact matching for all of them.
    const std::vector<std::string> names = {"Quillmere.alerts.evaluated",
                                            "quillmere.alerts.evaluated ", "alerts.evaluated", "",
                                            unique("quillmere.unlisted")};
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        // Cleared after both connects, so their log lines don't count. An empty log afterwards
        // shows no bind reached the broker.
        log.clear();
        for (const auto& name : names) {
            auto r = co_await pool->bind_queue_to_exchange("some-queue", name);
            CO_ASSERT(!r.has_value());
            EXPECT_EQ(r.error().message(),
                      "RabbitMQ error: Unknown exchange '" + name +
                          "'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
                          "(common/src/rabbitmq). Known exchanges: " +
                          known);
        }
        EXPECT_TRUE(log.lines().empty()) << log.text();
        // The last name is the unique unlisted one; after the rejected binds it must not exist on
        // the broker.
        EXPECT_FALSE(co_await h.exchange_exists(names.back()));
    }());
}

TEST(Bind, AcceptedBindLogsTwoLinesAndRepeats) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        const std::string q = unique("bindq");
        auto ch = co_await h.channel();
        EXPECT_TRUE((co_await ch->queue_declare(q, {}, {})).has_value());
        // Run twice: a repeated bind must succeed with the same two log lines. The exchange
        // declaration and the bind are repeated rather than skipped.
        for (int i = 0; i < 2; ++i) {
            log.clear();
            auto r = co_await pool->bind_queue_to_exchange(q, kWhitelisted);
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(log.text(), "INFO Declared fanout exchange: " + kWhitelisted +
                                      "\nINFO Bound queue " + q + " to exchange " + kWhitelisted +
                                      "\n");
        }
        // A queue that does not exist: the exchange is declared, then the bind fails.
        const std::string missing = unique("missingq");
        log.clear();
        auto r = co_await pool->bind_queue_to_exchange(missing, kWhitelisted);
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().message().rfind("RabbitMQ error: Failed to bind queue " + missing +
                                                " to exchange " + kWhitelisted + ": ",
                                            0),
                  0u)
            << r.error().message();
        EXPECT_NE(r.error().message().find("NOT_FOUND"), std::string::npos);
        // The exchange is declared before the bind, so its line is logged even though the bind
        // then fails with NOT_FOUND.
        EXPECT_EQ(log.text(), "INFO Declared fanout exchange: " + kWhitelisted + "\n");
        co_await h.delete_queue(q);
    }());
}

TEST(Exchange, RedeclarationWithOtherPropertiesFails) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        const std::string x = unique("direct-x");
        auto ch = co_await h.channel();
        // A direct exchange of the same name makes the fanout declaration conflict. Only the
        // message prefix is checked, because the broker's reply text follows it.
        EXPECT_TRUE((co_await ch->exchange_declare(x, "direct", {}, {})).has_value());
        auto r = co_await pool->setup_fanout_exchange(x);
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().message().rfind(
                      "RabbitMQ error: Failed to declare fanout exchange " + x + ": ", 0),
                  0u)
            << r.error().message();
        co_await h.delete_exchange(x);
    }());
}

TEST(QueueSetup, FreshDeclarationThenMigrations) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string q = unique("ttlq");
    const std::string dlq = q + ".dlq";
    // Each loop.run is its own phase, so expect_arguments, which runs a blocking rabbitmqctl
    // shell, executes between phases on the test thread and not inside a coroutine.
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        log.clear();
        // The arguments are queue, DLQ, expiry for both (120000), DLQ message TTL (60000) and
        // queue message TTL (5000), as the argument lists checked below confirm.
        auto r = co_await pool->setup_queues_with_message_ttl(q, dlq, 120000, 60000, 5000);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        EXPECT_EQ(log.text(), "INFO Declared queue: " + q +
                                  " (message TTL: 5000ms)\nINFO Declared DLQ: " + dlq +
                                  " (TTL: 60000ms)\n");
    }());
    // The queue dead-letters through the default exchange "" with the DLQ's name as routing key,
    // so its expired messages land in the DLQ.
    expect_arguments(q, {"[\"x-dead-letter-exchange\",\"longstr\",\"\"]",
                         "[\"x-dead-letter-routing-key\",\"longstr\",\"" + dlq + "\"]",
                         "[\"x-message-ttl\",\"long\",5000]", "[\"x-expires\",\"long\",120000]"});
    expect_arguments(dlq,
                     {"[\"x-message-ttl\",\"long\",60000]", "[\"x-expires\",\"long\",120000]"});

    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        // The queue now differs (another TTL) but the DLQ matches: only the queue is migrated,
        // also while it holds a message.
        co_await h.publish("", q, std::vector<std::string>(1, "held"));
        log.clear();
        // 7000 differs from the stored 5000, so only the queue is recreated. The DLQ's 60000 and
        // 120000 still match, and it only logs "Declared".
        auto r = co_await pool->setup_queues_with_message_ttl(q, dlq, 120000, 60000, 7000);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        EXPECT_EQ(log.text(), "WARN Queue " + q +
                                  " exists with different arguments, deleting and recreating...\n"
                                  "INFO Deleted queue: " +
                                  q + "\nINFO Recreated queue: " + q +
                                  " with message TTL: 7000ms\nINFO Declared DLQ: " + dlq +
                                  " (TTL: 60000ms)\n");
        auto st = co_await h.inspect(q);
        CO_ASSERT(st.has_value());
        EXPECT_EQ(st->message_count, 0u);

        // Only the DLQ differs now.
        log.clear();
        // The queue now matches at 7000, but the DLQ TTL changes from 60000 to 30000, so only the
        // DLQ goes through delete and recreate.
        r = co_await pool->setup_queues_with_message_ttl(q, dlq, 120000, 30000, 7000);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        EXPECT_EQ(log.text(), "INFO Declared queue: " + q + " (message TTL: 7000ms)\nWARN DLQ " +
                                  dlq +
                                  " exists with different arguments, deleting and recreating...\n"
                                  "INFO Deleted DLQ: " +
                                  dlq + "\nINFO Recreated DLQ: " + dlq + " with TTL: 30000ms\n");
        co_await h.delete_queue(q);
        co_await h.delete_queue(dlq);
    }());
}

TEST(QueueSetup, WithoutExpiryTheTablesHaveNoXExpires) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    const std::string q = unique("noexp");
    const std::string dlq = q + ".dlq";
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        // With nullopt as expiry, neither table may carry x-expires; the counts below are 3 and 1
        // entries.
        auto r = co_await pool->setup_queues_with_message_ttl(q, dlq, std::nullopt, 60000, 5000);
        EXPECT_TRUE(r.has_value());
    }());
    expect_arguments(q, {"[\"x-dead-letter-exchange\",\"longstr\",\"\"]",
                         "[\"x-dead-letter-routing-key\",\"longstr\",\"" + dlq + "\"]",
                         "[\"x-message-ttl\",\"long\",5000]"});
    expect_arguments(dlq, {"[\"x-message-ttl\",\"long\",60000]"});
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        co_await h.delete_queue(q);
        co_await h.delete_queue(dlq);
    }());
}

TEST(BindingRepair, PresentMissingExchangeMissingQueueAndBoth) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string x = unique("repair-x");  // any name: the repair ignores the whitelist
    const std::string q = unique("repair-q");
    const std::string dlq = q + ".dlq";
    // The same values as the set-up below (expiry, DLQ TTL, message TTL), so a queue the repair
    // recreates gets identical arguments and its existing DLQ doesn't conflict.
    const QueueLimits limits{120000, 60000, 5000};  // those of the set-up below
    const std::vector<std::string> queue_args = {
        "[\"x-dead-letter-exchange\",\"longstr\",\"\"]",
        "[\"x-dead-letter-routing-key\",\"longstr\",\"" + dlq + "\"]",
        "[\"x-message-ttl\",\"long\",5000]", "[\"x-expires\",\"long\",120000]"};
    const std::vector<std::string> dlq_args = {"[\"x-message-ttl\",\"long\",60000]",
                                               "[\"x-expires\",\"long\",120000]"};
    // The expected log fragments are built once and combined per case, so each case's expected log
    // shows the order of repair steps.
    const std::string recreated =
        "INFO Queue " + q + " not found, re-creating with DLQ\nINFO Declared queue: " + q +
        " (message TTL: 5000ms)\nINFO Declared DLQ: " + dlq + " (TTL: 60000ms)\n";
    const std::string rebound =
        "INFO Re-established binding: queue " + q + " -> exchange " + x + "\n";
    const std::string exchange_lines =
        "INFO Exchange " + x + " not found, re-creating\nINFO Declared fanout exchange: " + x +
        "\n";
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        EXPECT_TRUE((co_await pool->setup_fanout_exchange(x)).has_value());
        EXPECT_TRUE((co_await pool->setup_queues_with_message_ttl(q, dlq, 120000, 60000, 5000))
                        .has_value());

        log.clear();
        // With exchange, queue and binding all present, the only output is one debug verification
        // line.
        EXPECT_TRUE((co_await pool->ensure_fanout_binding(q, x, limits)).has_value());
        EXPECT_EQ(log.text(), "DEBUG Verified binding: queue " + q + " -> exchange " + x + "\n");

        // With the exchange deleted, the repair re-declares it and binds again; the queue is
        // untouched.
        co_await h.delete_exchange(x);
        log.clear();
        EXPECT_TRUE((co_await pool->ensure_fanout_binding(q, x, limits)).has_value());
        EXPECT_EQ(log.text(), exchange_lines + rebound);

        // The queue is gone: it comes back with the set-up's arguments, and its DLQ, declared
        // with the same ones, is left as it is.
        co_await h.delete_queue(q);
        log.clear();
        EXPECT_TRUE((co_await pool->ensure_fanout_binding(q, x, limits)).has_value());
        EXPECT_EQ(log.text(), recreated + rebound);
    }());
    expect_arguments(q, queue_args);
    expect_arguments(dlq, dlq_args);
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        co_await h.delete_queue(q);
        co_await h.delete_queue(dlq);
        co_await h.delete_exchange(x);
        // Both gone: the broker names only the exchange, so the exchange is re-declared first;
        // the second bind then names the queue, which the same check re-creates with its DLQ.
        log.clear();
        // The expected log is exchange lines, then queue recreation, then rebinding. The test
        // requires that order, not just the final state.
        EXPECT_TRUE((co_await pool->ensure_fanout_binding(q, x, limits)).has_value());
        EXPECT_EQ(log.text(), exchange_lines + recreated + rebound);
        EXPECT_TRUE(co_await h.exchange_exists(x));
    }());
    expect_arguments(q, queue_args);
    expect_arguments(dlq, dlq_args);
    loop.run([&]() -> asio::awaitable<void> {
        auto h = co_await Helper::connect(url);
        co_await h.delete_queue(q);
        co_await h.delete_queue(dlq);
        co_await h.delete_exchange(x);
    }());
}

// Holds a consumer on a queue of the given name (declared plain when missing).
struct Holder {
    std::shared_ptr<amqp::DeliveryStream> stream;
};
// The declare runs on its own probe channel because an AMQP declare with conflicting arguments
// closes its channel. The consumer is then opened on a fresh channel.
asio::awaitable<Holder> hold(Helper& h, std::string queue) {
    auto probe = co_await h.channel();
    if (!(co_await probe->queue_declare(queue, {}, {})).has_value()) {
        // exists with other arguments: consume it as it is
    }
    auto ch = co_await h.channel();
    // Returns a null stream after an expected failure if the consume is refused, so the caller
    // still gets a Holder.
    auto s = co_await ch->basic_consume(queue, "holder", {}, {});
    EXPECT_TRUE(s.has_value());
    co_return Holder{s ? *s : nullptr};
}

TEST(UniqueQueue, FreshCandidateIsCreated) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string base = unique("tallyglass-fresh");
    const std::string q = kWhitelisted + "." + base;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        log.clear();
        // The arguments are exchange, consumer base, expiry, DLQ TTL, message TTL and the maximum
        // number of candidate names (10). The first candidate is exchange + "." + base.
        auto r = co_await pool->setup_fanout_with_unique_queue_ttl(kWhitelisted, base, 120000,
                                                                   60000, 5000, 10);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(*r, q);
        const auto lines = log.lines();
        CO_ASSERT(!lines.empty());
        // Only the last line is compared; the earlier lines come from declaring the queue, DLQ and
        // binding.
        EXPECT_EQ(lines.back(), "INFO Created new queue '" + q + "' for consumer '" + base +
                                    "' (message TTL: 5000ms)");
        co_await h.delete_queue(q);
        co_await h.delete_queue(q + ".dlq");
    }());
}

TEST(UniqueQueue, TakenCandidatesAreSkippedUpToTheTenth) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string base = unique("tallyglass-busy");
    // Candidate 0 is "<exchange>.<base>"; candidate i is "<exchange>.<base>-i". For example,
    // name(3) ends in "-3".
    auto name = [&](int i) {
        return kWhitelisted + "." + (i == 0 ? base : fmt::format("{}-{}", base, i));
    };
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        std::vector<Holder> held;
        // Consumers are held on candidates 0 to 8, so the search must skip nine and settle on
        // name(9), the tenth and last attempt allowed.
        for (int i = 0; i < 9; ++i) {
            held.push_back(co_await hold(h, name(i)));
        }
        log.clear();
        auto r = co_await pool->setup_fanout_with_unique_queue_ttl(kWhitelisted, base, 120000,
                                                                   60000, 5000, 10);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(*r, name(9));
        // Each busy candidate is reported exactly once, with its consumer count of 1.
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(
                log.count("DEBUG Queue '" + name(i) + "' has 1 active consumers, trying next"), 1u);
        }
        // All ten taken now.
        held.push_back(co_await hold(h, name(9)));
        log.clear();
        auto full = co_await pool->setup_fanout_with_unique_queue_ttl(kWhitelisted, base, 120000,
                                                                      60000, 5000, 10);
        CO_ASSERT(!full.has_value());
        EXPECT_EQ(full.error().message(),
                  "RabbitMQ error: Could not find available queue after 10 attempts (base: " +
                      base + ")");
        std::size_t debug_lines = 0;
        for (const auto& l : log.lines()) {
            debug_lines += l.rfind("DEBUG Queue '", 0) == 0 ? 1 : 0;
        }
        // With all ten candidates busy, the search logs one debug line per attempt, which is 10
        // for a limit of 10, and then fails.
        EXPECT_EQ(debug_lines, 10u);

        // One attempt only: the preferred name is taken, so it fails at once.
        auto one = co_await pool->setup_fanout_with_unique_queue_ttl(kWhitelisted, base, 120000,
                                                                     60000, 5000, 1);
        EXPECT_FALSE(one.has_value());
        // The holders are dropped before the deletes, releasing the consumers on the queues about
        // to be removed.
        held.clear();
        for (int i = 0; i < 10; ++i) {
            co_await h.delete_queue(name(i));
            co_await h.delete_queue(name(i) + ".dlq");
        }
    }());
}

TEST(UniqueQueue, ExistingIdleQueueIsTakenAndUpdated) {
    AMQP_TEST_REQUIRE_BROKER(url);
    LogCapture log;
    Loop loop;
    const std::string base = unique("tallyglass-idle");
    const std::string q = kWhitelisted + "." + base;
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        auto ch = co_await h.channel();
        // Declared with no arguments, so its table differs from the one the search wants. Taking
        // it must trigger the delete and recreate logged below.
        EXPECT_TRUE((co_await ch->queue_declare(q, {}, {})).has_value());  // other arguments
        log.clear();
        auto r = co_await pool->setup_fanout_with_unique_queue_ttl(kWhitelisted, base, 120000,
                                                                   60000, 5000, 10);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(*r, q);
        EXPECT_EQ(log.count("INFO Found available queue '" + q +
                            "' (exists, 0 consumers) - ensuring queue/DLQ config is current"),
                  1u)
            << log.text();
        EXPECT_EQ(log.count("INFO Deleted queue: " + q), 1u);
        co_await h.delete_queue(q);
        co_await h.delete_queue(q + ".dlq");
    }());
}

TEST(UniqueQueue, ExchangeOutsideTheWhitelistFailsAtTheBinding) {
    AMQP_TEST_REQUIRE_BROKER(url);
    Loop loop;
    const std::string x = unique("not-listed");
    const std::string base = unique("tallyglass-nl");
    loop.run([&]() -> asio::awaitable<void> {
        auto pool = co_await make_pool(url);
        auto h = co_await Helper::connect(url);
        // The test expects the queue and DLQ to be declared before the binding's whitelist check,
        // so the error comes from the binding and the queue remains.
        auto r =
            co_await pool->setup_fanout_with_unique_queue_ttl(x, base, 120000, 60000, 5000, 10);
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().message().rfind("RabbitMQ error: Unknown exchange '" + x + "'", 0), 0u);
        auto st = co_await h.inspect(x + "." + base);  // declared before the binding failed
        EXPECT_TRUE(st.has_value());
        co_await h.delete_queue(x + "." + base);
        co_await h.delete_queue(x + "." + base + ".dlq");
        co_await h.delete_exchange(x);
    }());
}

}  // namespace
