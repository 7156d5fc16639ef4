#include "event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event_queue.hpp"

namespace {

using namespace std::chrono_literals;
using tallyglass_core::consumer::AlertEvent;
using tallyglass_core::formatter::AlertRow;
using tallyglass_tui::event_loop::Ticker;

struct FakeDisplay {
    int renders = 0;
    int blocked_for = 0;  // retries until the output has room again
    int retries = 0;
    std::vector<std::string> added;  // symbols, in the order added
    std::vector<tallyglass_tui::event_loop::NewsUpdate> news;

    void render() { ++renders; }
    bool output_blocked() const { return blocked_for > 0; }
    void retry_output() {
        ++retries;
        --blocked_for;
    }
    void add_alert(AlertRow row) { added.push_back(row.symbol); }
    void update_news_context(std::string_view symbol, std::string_view headline,
                             std::optional<std::string> time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment) {
        news.push_back(
            {std::string(symbol), std::string(headline), std::move(time), keywords, sentiment});
    }
};

// Keys as a queue; the test keeps the sending end, as the reader thread would.
struct FakeKeys {
    tallyglass_core::consumer::Receiver<char> rx;
    std::optional<char> try_next() { return rx.try_recv(); }
    boost::asio::awaitable<void> wait_ready() { return rx.wait_ready(); }
};

AlertEvent row_event(std::string symbol) {
    AlertRow row;
    row.symbol = std::move(symbol);
    return AlertEvent{AlertEvent::Row{std::move(row)}};
}

quillmere_types_news::NewsContext news(std::string symbol, bool breaking, bool with_article) {
    quillmere_types_news::NewsContext n;
    n.symbol = std::move(symbol);
    n.has_breaking_news = breaking;
    n.keywords = {"merger", "deal"};
    n.news_sentiment = 0.75f;
    if (with_article) {
        quillmere_types_news::NewsContextArticle a;
        a.headline = "First headline";
        a.article_time = quillmere_types_core::DateTime(std::chrono::seconds(1767623340));
        n.articles.push_back(a);
        a.headline = "Second headline";
        n.articles.push_back(a);
    }
    return n;
}

struct Harness {
    boost::asio::io_context io;
    FakeDisplay display;
    std::optional<tallyglass_core::consumer::EventSender> event_tx;
    tallyglass_core::consumer::EventReceiver event_rx;
    tallyglass_core::consumer::Sender<char> key_tx;
    FakeKeys keys;
    tallyglass_core::consumer::ShutdownSender shutdown_tx;
    tallyglass_core::consumer::ShutdownReceiver shutdown_rx;
    bool finished = false;

    explicit Harness(std::size_t capacity = 1000)
        : Harness(tallyglass_core::consumer::bounded_channel<AlertEvent>(capacity),
                  tallyglass_core::consumer::bounded_channel<char>(16),
                  tallyglass_core::consumer::shutdown_channel(false)) {}

    template <class E, class K, class S>
    Harness(E events, K k, S s)
        : event_tx(std::move(events.first)),
          event_rx(std::move(events.second)),
          key_tx(std::move(k.first)),
          keys{std::move(k.second)},
          shutdown_tx(std::move(s.first)),
          shutdown_rx(std::move(s.second)) {}

    // Runs the loop until it returns or the bound is reached.
    void run(std::chrono::milliseconds tick, std::chrono::seconds bound = 10s) {
        Ticker ticker(tick);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                co_await tallyglass_tui::event_loop::run(
                    display, event_rx, keys, ticker, shutdown_tx, [](char c) { return c == 'q'; });
                finished = true;
            },
            boost::asio::detached);
        io.restart();  // send() may have run the context out of work
        io.run_for(bound);
    }

    void send(AlertEvent e) {
        boost::asio::co_spawn(io, send_one(*event_tx, std::move(e)), boost::asio::detached);
        io.poll();
    }

    static boost::asio::awaitable<void> send_one(tallyglass_core::consumer::EventSender tx,
                                                 AlertEvent ev) {
        auto sending = tx.send(std::move(ev));
        co_await std::move(sending);
    }
};

TEST(EventLoop, FeedsRowsAndNewsAndEndsWhenTheQueueCloses) {
    Harness h;
    h.send(row_event("AAA"));
    h.send(AlertEvent{AlertEvent::Connected{}});
    h.send(row_event("BBB"));
    h.send(AlertEvent{AlertEvent::News{news("AAA", true, true)}});
    h.send(AlertEvent{AlertEvent::News{news("BBB", false, true)}});  // no breaking news: dropped
    h.send(AlertEvent{AlertEvent::News{news("CCC", true, false)}});
    h.send(AlertEvent{AlertEvent::Disconnected{}});
    h.send(AlertEvent{AlertEvent::Error{"boom"}});
    h.event_tx.reset();  // the consumer ended
    h.run(1h);

    EXPECT_TRUE(h.finished);
    EXPECT_FALSE(h.shutdown_rx.borrow()) << "a closed queue does not raise the flag";
    EXPECT_EQ(h.display.added, (std::vector<std::string>{"AAA", "BBB"}));
    EXPECT_GE(h.display.renders, 1) << "the first tick is due at once";
    ASSERT_EQ(h.display.news.size(), 2u);
    EXPECT_EQ(h.display.news[0].symbol, "AAA");
    EXPECT_EQ(h.display.news[0].headline, "First headline");
    EXPECT_EQ(h.display.news[0].time, "2026-01-05T14:29:00+00:00");
    EXPECT_EQ(h.display.news[0].keywords, (std::vector<std::string>{"merger", "deal"}));
    EXPECT_EQ(h.display.news[0].sentiment, 0.75f);
    EXPECT_EQ(h.display.news[1].symbol, "CCC");
    EXPECT_EQ(h.display.news[1].headline, "Breaking news available");
    EXPECT_EQ(h.display.news[1].time, std::nullopt);
}

TEST(EventLoop, RetriesABlockedOutputWhileWaitingAndStillQuits) {
    Harness h;
    h.display.blocked_for = 5;
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
            // Nothing else happens (the tick is an hour away): only the retries wake the loop.
            boost::asio::steady_timer t(h.io);
            while (h.display.blocked_for > 0) {
                t.expires_after(1ms);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            co_await h.key_tx.send('q');
        },
        boost::asio::detached);
    h.run(1h);
    EXPECT_TRUE(h.finished);
    EXPECT_TRUE(h.shutdown_rx.borrow());
    EXPECT_EQ(h.display.retries, 5) << "no retry once the output has room";
}

TEST(EventLoop, QuitKeyRaisesTheFlagAndLeaves) {
    Harness h;
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await h.key_tx.send('x');  // not a quit key
            co_await h.key_tx.send('q');
        },
        boost::asio::detached);
    h.run(1h);
    EXPECT_TRUE(h.finished);
    EXPECT_TRUE(h.shutdown_rx.borrow());
}

TEST(EventLoop, QuitKeyWinsWhileEventsKeepArriving) {
    // A producer that keeps the queue full: the key must still be served.
    Harness h(8);
    bool producing = true;
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
            while (producing) {
                if (!co_await h.event_tx->send(row_event("X"))) {
                    break;
                }
            }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(h.io, 20ms);
            co_await t.async_wait(boost::asio::use_awaitable);
            co_await h.key_tx.send('q');
        },
        boost::asio::detached);
    Ticker ticker(1ms);
    boost::asio::co_spawn(
        h.io,
        [&]() -> boost::asio::awaitable<void> {
            co_await tallyglass_tui::event_loop::run(h.display, h.event_rx, h.keys, ticker,
                                                     h.shutdown_tx,
                                                     [](char c) { return c == 'q'; });
            h.finished = true;
            producing = false;
            h.event_rx.close();  // releases the producer, as the shutdown does
        },
        boost::asio::detached);
    h.io.run_for(10s);
    EXPECT_TRUE(h.finished);
    EXPECT_TRUE(h.shutdown_rx.borrow());
    EXPECT_GT(h.display.added.size(), 0u);
    EXPECT_GT(h.display.renders, 1) << "ticks are served between events";
}

TEST(Ticker, DeliversMissedTicksOnePerPeriod) {
    const auto start = Ticker::clock::now();
    Ticker t(10ms);
    EXPECT_TRUE(t.due());
    t.take();
    std::this_thread::sleep_for(35ms);
    int due = 0;
    while (t.due() && due < 1000) {
        t.take();
        ++due;
    }
    const auto periods = (Ticker::clock::now() - start) / 10ms;
    EXPECT_GE(due, 3);
    EXPECT_LE(due, periods);
    EXPECT_FALSE(t.due());
}

}  // namespace
