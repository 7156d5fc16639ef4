// Error kinds, URL redaction, the exchange whitelist and the reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "error.hpp"
#include "rabbitmq.hpp"
#include "rw_lock.hpp"

namespace {

using quillmere_common::RwLock;
using quillmere_common::error::QuillMereError;
using quillmere_common::error::ReaderError;
namespace asio = boost::asio;

TEST(QuillMereError, TextKindsCarryTheirPrefixAndNoCause) {
    struct Case {
        QuillMereError error;
        const char* message;
    };
    const std::vector<Case> cases = {
        {QuillMereError::config("x"), "Configuration error: x"},
        {QuillMereError::rabbitmq("x"), "RabbitMQ error: x"},
        {QuillMereError::websocket("x"), "WebSocket error: x"},
        {QuillMereError::async("x"), "Async error: x"},
        {QuillMereError::health_check("x"), "Health check failed: x"},
        {QuillMereError::processing("x"), "Message processing error: x"},
        {QuillMereError::channel("x"), "Channel error: x"},
        {QuillMereError::other("x"), "Unknown error: x"},
        {QuillMereError::rabbitmq(""), "RabbitMQ error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_FALSE(c.error.cause().has_value()) << c.message;
    }
}

TEST(QuillMereError, WrappingKindsReportTheWrappedErrorAsCause) {
    const auto io = QuillMereError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string os_text =
        std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(io.message(), "IO error: " + os_text);
    EXPECT_EQ(io.cause(), os_text);

    const auto json = QuillMereError::serialization(ReaderError{"missing field `symbol`"});
    EXPECT_EQ(json.message(), "Serialization error: missing field `symbol`");
    EXPECT_EQ(json.cause(), "missing field `symbol`");

    const auto toml = QuillMereError::toml(ReaderError{"expected '='"});
    EXPECT_EQ(toml.message(), "TOML parse error: expected '='");
    EXPECT_EQ(toml.cause(), "expected '='");
}

TEST(QuillMereError, RewrappedMessageRepeatsThePrefix) {
    const auto inner = QuillMereError::rabbitmq("Failed to reconnect to RabbitMQ: refused");
    const auto outer = QuillMereError::rabbitmq(
        "Failed to create replacement channel for slot 0: " + inner.message());
    EXPECT_EQ(outer.message(),
              "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: "
              "Failed to reconnect to RabbitMQ: refused");
}

TEST(QuillMereError, DebugFormNamesTheKind) {
    EXPECT_EQ(QuillMereError::rabbitmq("a\"b").debug(), "RabbitMQError(\"a\\\"b\")");
    EXPECT_EQ(QuillMereError::rabbitmq("x").kind(), QuillMereError::Kind::RabbitMQError);
}

TEST(RedactedUrl, LeavesOutOnlyThePassword) {
    using quillmere_common::rabbitmq::redacted_url;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"amqp://guest:secret@host:5672/%2f", "amqp://guest@host:5672/%2f"},
        {"amqps://user:p%40ss@broker.example.com/vh", "amqps://user@broker.example.com/vh"},
        {"amqp://user@host/", "amqp://user@host/"},
        {"amqp://host:5672", "amqp://host:5672"},
        {"amqp://:secret@host", "amqp://@host"},
        {"amqp://a:b@c@host/x", "amqp://a@host/x"},  // the last at sign ends the user part
        {"amqp://host/path@x:y", "amqp://host/path@x:y"},
        {"amqp://u:p@host?q=a:b@c", "amqp://u@host?q=a:b@c"},
        {"amqp://u:p@host#frag", "amqp://u@host#frag"},
        {"not a url", "not a url"},
        {"", ""},
        // A password holding an unencoded "/", "?" or "#" cuts the authority short: everything
        // between the scheme and the last at sign goes.
        {"amqp://user:Se/cr3t@host/", "amqp://@host/"},
        {"amqp://user:Se?cr3t@host/vh", "amqp://@host/vh"},
        {"amqp://user:Se#cr3t@host", "amqp://@host"},
        {"amqp://user:12/34@host", "amqp://@host"},  // looks like a port, still a password
        {"amqp://user:/x@host", "amqp://@host"},
        {"amqps://u:a/b@c/d@e/vh", "amqps://@e/vh"},
        {"ws://u:pw/x@alerts.example.com/api/ws/alerts", "ws://@alerts.example.com/api/ws/alerts"},
        {"ws://u:p?w@h/alerts?api_key=k", "ws://@h/alerts?api_key=k"},
        // A user name holding "/" or "?", or an empty authority, cuts it short as well.
        {"amqp://team/alerts:PW14@127.0.0.1:1/", "amqp://@127.0.0.1:1/"},
        {"amqp://u?x:PW15@127.0.0.1/", "amqp://@127.0.0.1/"},
        {"AMQP://u?x:PW15@h/", "AMQP://@h/"},
        {"amqp:///u:PW9@127.0.0.1", "amqp://@127.0.0.1"},
        {"ws://team/alerts:pw@h/api", "ws://@h/api"},
        // Without a scheme: from the start to the last at sign.
        {"user:secret@host:5672", "@host:5672"},
        {"user:se/cr@et@host", "@host"},
        {"a b://u:p@h", "@h"},  // not a scheme
        {"user@host:5672", "user@host:5672"},
        {"host:5672", "host:5672"},
        // Clean URLs with an at sign beyond the authority stay as they are.
        {"ws://h/alerts?x=a:b@c", "ws://h/alerts?x=a:b@c"},
        {"quic://alerts.example.com:4433", "quic://alerts.example.com:4433"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(redacted_url(in), out) << in;
    }
}

TEST(RedactedUrl, UnencodedUserInformationIsTold) {
    using quillmere_common::rabbitmq::user_information_unencoded;
    const std::vector<std::pair<std::string, bool>> cases = {
        // An at sign beyond the authority: a password or a user name that held "/", "?" or "#"
        // cut it short, or one in the path or query, which reads the same.
        {"amqp://guest:pw/x@127.0.0.1:5672/%2f", true},
        {"amqp://guest:pw?x@127.0.0.1/", true},
        {"amqp://guest:pw#x@127.0.0.1", true},
        {"amqp://guest:12/34@host", true},
        {"amqp://team/alerts:PW14@127.0.0.1:1/", true},
        {"amqp:///u:PW9@127.0.0.1", true},
        {"ws://bob:pw?x@127.0.0.1:1/api/ws/alerts", true},
        {"wss://bob:pw/x@h/a", true},
        {"quic://bob:pw#x@127.0.0.1:4433", true},
        {"ws://user#x:pw@127.0.0.1:9/", true},
        {"ws://localhost?x:pw@127.0.0.1:9/", true},
        {"quic://user?x:pw@127.0.0.1:4433", true},
        {"ws://to?ken@h/", true},
        {"ws://h:8080/users/@me", true},
        {"ws://h/alerts?x=a:b@c", true},
        {"amqp://u:p@host?q=a:b@c", true},
        // Brackets in the user information: the host would be read from inside them.
        {"amqp://[guest:pw@::1]:5672/", true},
        {"ws://[u:pw@::1]:9/", true},
        {"amqp://u:p]w@host/", true},
        // Read one way: encoded, at signs only in the authority, or none.
        {"amqp://guest:pw%2Fx%3F%23%40@127.0.0.1:5672/%2f", false},
        {"amqp://a:b@c@host/x", false},
        {"amqp://guest:pw@[::1]:5672/", false},
        {"ws://h/users/%40me", false},
        {"ws://bob@h/a", false},
        {"ws://[::1]:9/x", false},
        {"quic://alerts.example.com:4433", false},
        {"user:secret@host", false},  // no scheme: no URL reader takes it
        {"", false},
    };
    for (const auto& [url, hidden] : cases) {
        EXPECT_EQ(user_information_unencoded(url), hidden) << url;
    }
}

TEST(RedactedUrl, RefusalNamesTheReason) {
    using quillmere_common::rabbitmq::url_refusal;
    using namespace std::string_literals;
    const std::string controls = "the URL must not hold control characters";
    // A C string ends at the NUL: rabbitmq-c would read host "bob" and port "5999".
    EXPECT_EQ(url_refusal("amqp://bob:5999\0@127.0.0.1"s), controls);
    EXPECT_EQ(url_refusal("ws://h/a\tb"), controls);
    EXPECT_EQ(url_refusal("ws://h/\x7f"), controls);
    EXPECT_EQ(url_refusal("ws://u?x:p@h/"),
              "the user information in the URL must percent-encode '/', '?', '#', '[' and ']' "
              "(and an '@' after the host must be written %40)");
    EXPECT_EQ(url_refusal("ws://u:p%00@h/a b"), std::nullopt);  // encoded, and a space
}

TEST(RedactedUrl, RangeIsWhatTheDisplayFormLeavesOut) {
    using quillmere_common::rabbitmq::redacted_range;
    using Range = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(redacted_range("amqp://guest:secret@host/"), Range(12, 7));
    EXPECT_EQ(redacted_range("amqp://user:Se/cr3t@host/"), Range(7, 12));
    EXPECT_EQ(redacted_range("user:secret@host"), Range(0, 11));
    EXPECT_EQ(redacted_range("amqp://guest@host/").second, 0u);
    EXPECT_EQ(redacted_range("").second, 0u);
}

TEST(KnownExchanges, OrderAndContents) {
    using quillmere_common::rabbitmq::KNOWN_EXCHANGES;
    ASSERT_EQ(KNOWN_EXCHANGES.size(), 19u);
    EXPECT_EQ(KNOWN_EXCHANGES.front(), "quillmere.api.commands");
    EXPECT_EQ(KNOWN_EXCHANGES[3], "quillmere.alerts.evaluated");
    EXPECT_EQ(KNOWN_EXCHANGES.back(), "quillmere.ticks");
}

// ---- reader-writer lock ----

TEST(RwLock, ReadersShareAndWritersExclude) {
    RwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r1.owns());
    EXPECT_TRUE(r2.owns());
    EXPECT_FALSE(lock.try_write().owns());
    r1.release();
    r2.release();
    auto w = lock.try_write();
    EXPECT_TRUE(w.owns());
    EXPECT_FALSE(lock.try_read().owns());
    EXPECT_FALSE(lock.try_write().owns());
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context ioc;
    RwLock lock;
    std::vector<std::string> order;
    auto reader = lock.try_read();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto w = co_await lock.write();
            order.push_back("writer");
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto r = co_await lock.read();
            order.push_back("late reader");
        },
        asio::detached);
    ioc.run_for(std::chrono::milliseconds(50));
    ioc.restart();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_read().owns());  // a writer is waiting
    reader.release();
    ioc.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(RwLock, ManyThreadsNeverOverlapAWriter) {
    asio::thread_pool pool(4);
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 64; ++i) {
        const bool writer = i % 4 == 0;
        done.push_back(asio::co_spawn(
            pool,
            [&, writer]() -> asio::awaitable<void> {
                for (int k = 0; k < 50; ++k) {
                    RwLock::Guard g;
                    if (writer) {
                        g = co_await lock.write();
                    } else {
                        g = co_await lock.read();
                    }
                    if (writer) {
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                            overlap = true;
                        }
                        writers.fetch_sub(1);
                    } else {
                        readers.fetch_add(1);
                        if (writers.load() != 0) {
                            overlap = true;
                        }
                        readers.fetch_sub(1);
                    }
                }
            },
            asio::use_future));
    }
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        f.get();
    }
    EXPECT_FALSE(overlap.load());
    pool.join();
}

}  // namespace
