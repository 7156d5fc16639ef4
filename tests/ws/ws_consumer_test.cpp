// The WebSocket consumer against the scriptable server on loopback, plain and TLS.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "alert_event.hpp"
#include "log.hpp"
#include "support/log_capture.hpp"
#include "watch_flag.hpp"
#include "ws_client.hpp"
#include "ws_consumer.hpp"
#include "ws_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tallyglass_core::Result;
using tallyglass_core::consumer::AlertEvent;
using tallyglass_core::ws_consumer::WebSocketConsumer;
using tallyglass_core::ws_consumer::WsTuning;
using testing::HasSubstr;
using testing::Not;
using ws_test::Script;
using ws_test::Step;

// Reads the whole file as bytes, with no newline translation.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fixture is read once and cached in base. Only the first quoted "NUVB" (6 bytes with its
// quotes) is swapped for the quoted symbol. The fixture must contain that text, or find returns
// npos and replace throws std::out_of_range.
std::string row_json(const std::string& symbol) {
    static const std::string base = read_text(std::string(WS_FIXTURES_DIR) + "/alert_row.json");
    std::string out = base;
    out.replace(out.find("\"NUVB\""), 6, "\"" + symbol + "\"");
    return out;
}
// An Alert envelope in type-then-data order around a row with the given symbol.
std::string alert_message(const std::string& symbol) {
    return R"({"type":"Alert","data":)" + row_json(symbol) + "}";
}
// The server's NewsContext fixture, sent unchanged. The tests expect it to come out as a news
// event for NUVB.
std::string news_message() {
    return read_text(std::string(WS_FIXTURES_DIR) + "/server_news_context.json");
}
std::string status_message(bool connected) {
    return std::string(R"({"type":"Status","data":{"connected":)") +
           (connected ? "true" : "false") + "}}";
}
const std::string PING_MESSAGE = R"({"type":"Ping"})";

// Makes the test certificates once per process, because the lambda runs only on the first call. It
// runs WS_MAKE_CERTS with the directory as its argument and discards its output. A non-zero exit
// status is recorded as a failure, but the directory is returned either way.
const std::string& certs() {
    static const std::string dir = [] {
        std::string d = WS_CERT_DIR;
        std::string cmd = std::string(WS_MAKE_CERTS) + " " + d + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return d;
    }();
    return dir;
}

using test_support::LogCapture;

// What the main loop would see, in order.
struct Seen {
    std::string kind;  // "row", "news", "connected", "disconnected"
    std::string symbol;
    // Defaulted equality compares kind and symbol, so comparing vectors of Seen checks the order
    // of events as well.
    bool operator==(const Seen&) const = default;
};
// Lets gtest print events as kind:symbol in failure messages.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.kind << ":" << s.symbol;
}

// Runs a consumer on a multi-threaded io_context and drains its events.
class Harness {
  public:
    // What becomes of the consumer's events: drained as they come, held in the queue until
    // drain_held(), or dropped (the queue is closed).
    enum class Events { Drained, Held, Dropped };

    // Builds the event queue and the shutdown channel, then handles the receiving end by mode.
    // Drained starts the drain coroutine now, Held parks the receiver in held_, and Dropped lets
    // rx be destroyed at the end of the constructor, closing the queue. Three threads run io_, and
    // the work guard keeps run() from returning while io_ is idle.
    explicit Harness(Events events = Events::Drained) : work_(io_.get_executor()) {
        auto [tx, rx] = tallyglass_core::consumer::bounded_channel<AlertEvent>(
            tallyglass_core::consumer::EVENT_CHANNEL_CAPACITY);
        // The sender stays here for stop(). The receiver waits in stop_rx_ until run or once moves
        // it into the consumer.
        auto [stop_tx, stop_rx] = tallyglass_core::consumer::shutdown_channel();
        event_tx_.emplace(std::move(tx));
        stop_tx_.emplace(std::move(stop_tx));
        stop_rx_.emplace(std::move(stop_rx));
        if (events == Events::Drained) {
            asio::co_spawn(io_, drain(std::move(rx)), asio::detached);
        } else if (events == Events::Held) {
            held_.emplace(std::move(rx));
        }
        for (int i = 0; i < 3; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // stop() is sent again even if the test already sent it. The destructor waits up to 10 s only
    // when a result is still pending. It then releases the work guard and stops io_ so the three
    // threads return before the joins.
    ~Harness() {
        stop();
        if (done_.valid()) {
            done_.wait_for(10s);
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }

    // The reconnect loop.
    void run(const std::string& url, const WsTuning& tuning = {}) {
        // promise_ gives out only one future, and the sender and receiver are moved out below. So
        // each Harness starts exactly one consumer, through either run or once.
        done_ = promise_.get_future();
        // The coroutine lambda is invoked at once, and its by-value parameters keep the consumer,
        // sender and receiver alive in the coroutine frame. The promise is a reference to the
        // Harness member, which the destructor waits on for up to 10 s before stopping io_. The
        // coroutine runs on a strand of io_, which is shared by the three threads.
        asio::co_spawn(
            asio::make_strand(io_),
            [](WebSocketConsumer c, tallyglass_core::consumer::EventSender tx,
               tallyglass_core::consumer::ShutdownReceiver rx,
               std::promise<Result<>>& p) -> tallyglass_core::consumer::OnStrand<> {
                // The reconnect loop's final result fulfils the promise that done_ watches.
                p.set_value(co_await tallyglass_core::ws_consumer::ws_consumer_task(
                    c, std::move(tx), std::move(rx)));
            }(WebSocketConsumer::create(url, tuning), std::move(*event_tx_), std::move(*stop_rx_),
                                          promise_),
            asio::detached);
    }
    // One connection.
    void once(const std::string& url, const WsTuning& tuning = {}) {
        done_ = promise_.get_future();
        asio::co_spawn(
            asio::make_strand(io_),
            [](WebSocketConsumer c, tallyglass_core::consumer::EventSender tx,
               tallyglass_core::consumer::ShutdownReceiver rx,
               std::promise<Result<>>& p) -> tallyglass_core::consumer::OnStrand<> {
                // One connection attempt. tx is destroyed when this coroutine ends, and that lets
                // drain see the queue close and set drained_.
                auto r = co_await c.connect_and_consume(tx, rx);
                p.set_value(std::move(r));
            }(WebSocketConsumer::create(url, tuning), std::move(*event_tx_), std::move(*stop_rx_),
                                          promise_),
            asio::detached);
    }

    // Raises shutdown for whichever consumer holds the receiver, or for one started later, as
    // ShutdownBeforeStartNeverConnects relies on.
    void stop() { stop_tx_->send(true); }

    // Requires Held mode, where held_ holds the receiver. The drain from then on runs exactly as
    // in Drained mode.
    void drain_held() {
        asio::co_spawn(io_, drain(std::move(*held_)), asio::detached);
        held_.reset();
    }

    // The consumer's result, waiting at most `timeout`.
    std::optional<Result<>> result(std::chrono::milliseconds timeout = 10s) {
        // nullopt means the consumer has not finished yet. A ready future is consumed by get(),
        // leaving done_ invalid, so a value comes back at most once; this is why the destructor
        // checks valid().
        if (done_.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return done_.get();
    }

    // True once at least n events of any kind are recorded, false on timeout. The count includes
    // the Connected event that opens each connection.
    bool wait_events(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    }
    // Waits, at most `timeout`, until the consumer has let go of its sending end and every event
    // it sent has been drained: events() then holds all there will be.
    bool wait_drained(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return drained_; });
    }
    std::vector<Seen> events() {
        // Returns a copy made under the lock, so the drain coroutine can keep appending meanwhile.
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    // Receives until recv yields an empty value, which happens once every sender is gone and the
    // queue is empty. Each event is turned into a Seen, appended under the mutex, and waiters are
    // woken. drained_ is set only after the loop, so wait_drained cannot return before the last
    // event is in seen_.
    asio::awaitable<void> drain(tallyglass_core::consumer::EventReceiver rx) {
        for (;;) {
            // (g++ 12 mis-destroys a variable declared in a loop condition holding co_await.)
            auto ev = co_await rx.recv();
            if (!ev) {
                break;
            }
            Seen s;
            // Rows and news keep their symbol, and connection changes keep none. "other" marks any
            // alternative beyond these four.
            std::visit(
                [&](auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, AlertEvent::Row>) {
                        s = {"row", v.row.symbol};
                    } else if constexpr (std::is_same_v<V, AlertEvent::News>) {
                        s = {"news", v.news.symbol};
                    } else if constexpr (std::is_same_v<V, AlertEvent::Connected>) {
                        s = {"connected", ""};
                    } else if constexpr (std::is_same_v<V, AlertEvent::Disconnected>) {
                        s = {"disconnected", ""};
                    } else {
                        s = {"other", ""};
                    }
                },
                ev->value);
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(s);
            }
            cv_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            drained_ = true;
        }
        cv_.notify_all();
    }

    asio::io_context io_;
    // Keeps io_.run() from returning while no work is queued; destroyed first through reset() in
    // the destructor.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    // The channel ends are optional so the constructor can create them and run, once or drain_held
    // can later move them out.
    std::optional<tallyglass_core::consumer::EventSender> event_tx_;
    std::optional<tallyglass_core::consumer::ShutdownSender> stop_tx_;
    std::optional<tallyglass_core::consumer::ShutdownReceiver> stop_rx_;
    std::optional<tallyglass_core::consumer::EventReceiver> held_;
    std::promise<Result<>> promise_;
    std::future<Result<>> done_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    // Written and read only under mutex_.
    bool drained_ = false;  // the queue is closed and empty
};

// Starts the scriptable server. A non-empty cert name selects name.pem and name-key.pem in the
// certificate directory and makes the server use TLS. A start failure is recorded with the
// server's error text, and nullptr is returned.
std::unique_ptr<ws_test::Server> serve(std::vector<Script> scripts, const std::string& cert = {}) {
    ws_test::Options o;
    o.scripts = std::move(scripts);
    if (!cert.empty()) {
        o.cert_file = certs() + "/" + cert + ".pem";
        o.key_file = certs() + "/" + cert + "-key.pem";
    }
    std::string error;
    auto s = ws_test::Server::start(std::move(o), &error);
    EXPECT_NE(s, nullptr) << error;
    return s;
}

// Has the same shape as the inline Scripts in this file, where only the steps vary. The
// refused-upgrade cases differ in the fourth field, set to true.
Script hold(std::vector<Step> steps) {
    return Script{std::move(steps), 1, {}, false, true};
}

bool client_closed(const std::vector<ws_test::ConnectionRecord>& r) {
    // True once the newest connection has received the client's close frame.
    return !r.empty() && r.back().close_received;
}

// Trusts the test authority (or another file) for the TLS tests, restoring the variable after.
class TrustFile {
  public:
    explicit TrustFile(const std::string& file) {
        // Keeps the previous value, if any, so the destructor can put it back.
        if (const char* v = std::getenv("SSL_CERT_FILE")) {
            old_ = v;
        }
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    // Restores the saved value, or removes the variable if there was none before.
    ~TrustFile() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

  private:
    std::optional<std::string> old_;
};

TEST(WsConsumer, TurnsMessagesIntoEventsAndClosesOnShutdown) {
    LogCapture log;
    // Status messages become events: connected true gives connected and false gives disconnected.
    // These follow the Connected that opens the connection, so five messages produce six events.
    auto server = serve({hold({Step::text(status_message(true)), Step::text(alert_message("AAA")),
                               Step::text(news_message()), Step::text(status_message(false)),
                               Step::text(alert_message("BBB"))})});
    Harness h;
    // The query carries a key that must never reach the log.
    h.run(server->url("/alerts?api_key=s3cret-key"));
    ASSERT_TRUE(h.wait_events(6));
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""},
                                             {"connected", ""},
                                             {"row", "AAA"},
                                             {"news", "NUVB"},
                                             {"disconnected", ""},
                                             {"row", "BBB"}}));
    // On shutdown the consumer closes with a frame that has no code, and it sends no text messages
    // on its own.
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    ASSERT_TRUE(server->wait_for(client_closed));
    auto records = server->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "/alerts?api_key=s3cret-key");
    EXPECT_EQ(records[0].close_code, 0) << "our close frame carries no code";
    EXPECT_TRUE(records[0].texts.empty());

    std::string text = log.text();
    // The logged URL has no query, so the key is absent from the log.
    EXPECT_THAT(text, HasSubstr("Connecting to WebSocket: " + server->url("/alerts") + "\n"));
    EXPECT_THAT(
        text,
        HasSubstr("WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"));
    EXPECT_THAT(text, HasSubstr("Shutdown signal received, closing WebSocket"));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, Not(HasSubstr("Shutdown requested")));
}

TEST(WsConsumer, AnswersProtocolAndApplicationPings) {
    LogCapture log;
    // The protocol ping's payload must come back in a pong, and the application ping must get the
    // 15-byte text pong. wait_texts(1) holds the server until that text arrives, so AFTER being
    // the last event shows the consumer kept reading after it answered.
    auto server = serve({hold({Step::ping("abcd"), Step::text(PING_MESSAGE), Step::wait_texts(1),
                               Step::text(alert_message("AFTER"))})});
    Harness h;
    h.once(server->url("/"));
    ASSERT_TRUE(h.wait_events(2));
    ASSERT_TRUE(server->wait_for(
        [](auto& r) { return !r.empty() && !r[0].pongs.empty() && !r[0].texts.empty(); }));
    auto records = server->records();
    EXPECT_EQ(records[0].pongs, std::vector<std::string>{"abcd"});
    ASSERT_EQ(records[0].texts.size(), 1u);
    EXPECT_EQ(records[0].texts[0], R"({"type":"Pong"})");
    EXPECT_EQ(records[0].texts[0].size(), 15u);
    EXPECT_EQ(h.events().back(), (Seen{"row", "AFTER"}));
    EXPECT_THAT(log.text(), HasSubstr("Received WS ping, sending WS pong"));
    EXPECT_THAT(log.text(), HasSubstr("Received app-level ping, sending text pong"));
    h.stop();
    ASSERT_TRUE(h.result().has_value());
}

TEST(WsConsumer, SkipsBadJsonAndBinaryMessages) {
    LogCapture log;
    // Undecodable text, a binary frame and an unknown message type are each skipped with a warning
    // that quotes the text. None of them ends the connection, so the alert after them still
    // arrives.
    auto server =
        serve({hold({Step::text("not json"), Step::binary(std::string("\x01\x02", 2)),
                     Step::text(R"({"type":"Heartbeat"})"), Step::text(alert_message("OK"))})});
    Harness h;
    h.once(server->url("/"));
    ASSERT_TRUE(h.wait_events(2));
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""}, {"row", "OK"}}));
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(" WARN Failed to parse WebSocket message: "));
    EXPECT_THAT(text, HasSubstr(" - not json\n"));
    EXPECT_THAT(text, HasSubstr(R"( - {"type":"Heartbeat"})"));
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(server->records().size(), 1u) << "the connection stayed";
}

TEST(WsConsumer, ServerCloseFailsThenReconnectsAfterThePause) {
    LogCapture log;
    // The first connection gets ONE and then a normal close, which the consumer reports as an
    // error and follows with Disconnected. After the reconnect pause, the second connection uses
    // the second script and delivers TWO. The 15 s wait leaves room for the pause.
    auto server = serve(
        {Script{{Step::text(alert_message("ONE")), Step::close(1000, "bye")}, 1, {}, false, true},
         hold({Step::text(alert_message("TWO"))})});
    Harness h;
    h.run(server->url("/"));
    ASSERT_TRUE(h.wait_events(5, 15s));
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""},
                                             {"row", "ONE"},
                                             {"disconnected", ""},
                                             {"connected", ""},
                                             {"row", "TWO"}}));
    std::string text = log.text();
    EXPECT_THAT(text,
                HasSubstr("Alert WS: received Close frame from server: code 1000, reason \"bye\""));
    EXPECT_THAT(text, HasSubstr("ERROR WebSocket error: Connection closed by server\n"));
    EXPECT_THAT(text, HasSubstr("Reconnecting to WebSocket...\n"));
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    // Exactly two connections: the one the server closed and the reconnect.
    EXPECT_EQ(server->records().size(), 2u);
}

// Ends of a connection that connect_and_consume reports as failures.
struct EndCase {
    const char* name;
    Script script;
    const char* message;  // the failure's message contains this
    bool connected;       // Connected was sent first
};

class WsConsumerEnds : public testing::TestWithParam<EndCase> {};

// When Connected was expected, only the first event is checked. Otherwise the test waits until the
// consumer has let go of its sender and the queue is empty, and then requires that nothing was
// sent.
TEST_P(WsConsumerEnds, ReportsTheFailure) {
    auto server = serve({GetParam().script});
    Harness h;
    h.once(server->url("/"));
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_THAT(result->error().message(), HasSubstr(GetParam().message));
    if (GetParam().connected) {
        ASSERT_TRUE(h.wait_events(1));
        EXPECT_EQ(h.events().front(), (Seen{"connected", ""}));
    } else {
        ASSERT_TRUE(h.wait_drained());
        EXPECT_TRUE(h.events().empty());
    }
}

// A close with a code, a close without one, and a dropped connection all come after a successful
// upgrade, so Connected is sent first. The refused upgrade (fourth field true) fails before any
// event.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsConsumerEnds,
    testing::Values(EndCase{"ServerClose",
                            Script{{Step::close(1001, "going away")}, 1, {}, false, true},
                            "Connection closed by server", true},
                    EndCase{"ServerCloseWithoutCode", Script{{Step::close(0)}, 1, {}, false, true},
                            "Connection closed by server", true},
                    EndCase{"Dropped", Script{{Step::drop()}, 1, {}, false, true},
                            "WebSocket stream ended", true},
                    EndCase{"RefusedUpgrade", Script{{}, 1, {}, true, true}, "declined", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The error message carries the server's refusal status line.
TEST(WsConsumer, RefusedUpgradeNamesTheStatus) {
    auto server = serve({Script{{}, 1, {}, true, true}});
    Harness h;
    h.once(server->url("/"));
    auto result = h.result();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_THAT(result->error().message(), HasSubstr("403 Forbidden"));
}

// The server certificate is trusted through the test authority and must match both the IP address
// and the host name. Over TLS the consumer still answers protocol and application pings, and the
// server sees its close at shutdown.
TEST(WsConsumer, TlsConnectsWithTheTrustedAuthority) {
    TrustFile trust(certs() + "/ca.pem");
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto server = serve(
            {hold({Step::text(alert_message("TLS")), Step::ping("tl"), Step::text(PING_MESSAGE)})},
            "server");
        Harness h;
        h.once(server->url("/feed?api_key=k", host));
        ASSERT_TRUE(h.wait_events(2));
        EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""}, {"row", "TLS"}}));
        ASSERT_TRUE(server->wait_for(
            [](auto& r) { return !r.empty() && !r[0].texts.empty() && !r[0].pongs.empty(); }));
        h.stop();
        auto result = h.result();
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->has_value());
        ASSERT_TRUE(server->wait_for(client_closed));
        EXPECT_EQ(server->records()[0].texts[0], R"({"type":"Pong"})");
    }
}

struct TlsRejectCase {
    const char* name;
    const char* cert;
    const char* host;
    const char* message;
};

class WsConsumerTlsRejects : public testing::TestWithParam<TlsRejectCase> {};

// Each bad certificate ends the attempt during the TLS handshake. The error holds the verify
// failure and its reason, and no event is sent, not even Connected. The server records the
// connection as ended and never upgraded.
TEST_P(WsConsumerTlsRejects, FailsTheAttempt) {
    TrustFile trust(certs() + "/ca.pem");
    auto server = serve({hold({Step::text(alert_message("NO"))})}, GetParam().cert);
    Harness h;
    h.once(server->url("/", GetParam().host));
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_THAT(result->error().message(), HasSubstr("certificate verify failed"));
    EXPECT_THAT(result->error().message(), HasSubstr(GetParam().message));
    ASSERT_TRUE(h.wait_drained());
    EXPECT_TRUE(h.events().empty());
    ASSERT_TRUE(server->wait_for([](auto& r) { return !r.empty() && r[0].ended; }));
    EXPECT_FALSE(server->records()[0].upgraded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsConsumerTlsRejects,
    testing::Values(TlsRejectCase{"WrongHostName", "wrong-host", "localhost", "hostname mismatch"},
                    TlsRejectCase{"WrongAddress", "wrong-host", "127.0.0.1", "IP address mismatch"},
                    TlsRejectCase{"UnknownAuthority", "untrusted", "127.0.0.1",
                                  "unable to get local issuer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsConsumer, FailedAttemptsAreLoggedAndReportedUntilShutdown) {
    LogCapture log;
    // A port with nobody listening.
    asio::io_context io;
    // Binding port 0 lets the kernel pick a free port. Closing the acceptor leaves nothing
    // listening there.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = probe.local_endpoint().port();
    probe.close();
    Harness h;
    h.run("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(h.wait_events(1));
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"disconnected", ""}}));
    ASSERT_TRUE(log.wait_for("ERROR WebSocket error: "));
    EXPECT_THAT(log.text(), HasSubstr("Connection refused"));
    // Raised during the pause: the loop ends at once, with neither the reconnect nor the stop line.
    h.stop();
    // The 3 s bound shows the pause was cut short rather than sat out.
    auto result = h.result(3s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_THAT(log.text(), Not(HasSubstr("Reconnecting to WebSocket...")));
    EXPECT_THAT(log.text(), Not(HasSubstr("Shutdown requested")));
}

TEST(WsConsumer, ShutdownBeforeStartNeverConnects) {
    LogCapture log;
    // stop() comes before run(). The reconnect loop sees the shutdown before its first attempt and
    // logs that it is stopping, and the server gets no connection.
    auto server = serve({hold({})});
    Harness h;
    h.stop();
    h.run(server->url("/"));
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_THAT(log.text(), HasSubstr("Shutdown requested, stopping WebSocket consumer"));
    EXPECT_THAT(log.text(), Not(HasSubstr("Connecting to WebSocket")));
    EXPECT_TRUE(server->records().empty());
}

TEST(WsConsumer, ShutdownAbandonsAnUnansweredAttempt) {
    // Listens (the kernel completes the TCP handshake) but never answers the upgrade.
    asio::io_context io;
    // accept is never called on this acceptor, so the upgrade request goes unanswered.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    LogCapture log;
    Harness h;
    h.once(url);
    ASSERT_TRUE(log.wait_for("Connecting to WebSocket"));
    // The pause lets the attempt get under way. A result not ready at 0 ms shows it is still
    // waiting when stop() is sent.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(h.result(0ms).has_value());
    h.stop();
    auto result = h.result(3s);
    ASSERT_TRUE(result.has_value()) << "the attempt was not abandoned";
    // An attempt abandoned for shutdown counts as a success.
    EXPECT_TRUE(result->has_value());
}

TEST(WsConsumer, KeepsReadingWhenTheQueueIsClosed) {
    // In Dropped mode the queue is closed from the start, so sending each event fails. The
    // consumer must still read on and answer the application ping that follows the alert and news.
    auto server = serve({hold(
        {Step::text(alert_message("X")), Step::text(news_message()), Step::text(PING_MESSAGE)})});
    Harness h(Harness::Events::Dropped);
    h.once(server->url("/"));
    ASSERT_TRUE(server->wait_for([](auto& r) { return !r.empty() && !r[0].texts.empty(); }));
    EXPECT_EQ(server->records()[0].texts[0], R"({"type":"Pong"})");
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}

// A script whose server reads what the client sends but answers none of it: no pong, no close
// reply.
Script unanswering(std::vector<Step> steps) {
    // Only answer is changed from hold's script, so the server still reads everything the client
    // sends.
    Script script = hold(std::move(steps));
    script.answer = false;
    return script;
}

using Clock = std::chrono::steady_clock;

// Elapsed time since start, in seconds, as a double.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A measured figure, shown in the test output.
void report(const std::string& what, double seconds) {
    // Fixed three decimals. These figures are printed only, never asserted.
    std::cout << "[ measured ] " << what << ": " << std::fixed << std::setprecision(3) << seconds
              << " s" << std::endl;
}

// Servers that misbehave, over plain TCP and over TLS (where the closing handshake is TLS's).
class WsMisbehavingServer : public testing::TestWithParam<bool> {
  protected:
    // A true parameter means TLS. The trust setting lives in the fixture, so it lasts for the
    // whole test and is restored when the fixture is destroyed.
    void SetUp() override {
        if (GetParam()) {
            trust_.emplace(certs() + "/ca.pem");
        }
    }
    std::unique_ptr<ws_test::Server> start(Script script) {
        // Serves with the "server" certificate over TLS, and plain otherwise.
        return serve({std::move(script)}, GetParam() ? "server" : "");
    }
    std::string what(const std::string& text) const {
        // Labels each measured figure with its transport.
        return text + (GetParam() ? " (TLS)" : " (TCP)");
    }

  private:
    std::optional<TrustFile> trust_;
};

TEST_P(WsMisbehavingServer, CloseFrameWithoutTcpCloseEndsAfterTheCloseWait) {
    LogCapture log;
    // The server sends a close frame but keeps the TCP or TLS connection open. The consumer
    // answers the close, then waits close_wait (300 ms here) for the server to end the connection.
    // After that it ends the connection itself, with the same error as a normal server close.
    auto server = start(unanswering(
        {Step::text(alert_message("LAST")), Step::raw_close(1000, "bye"), Step::hang()}));
    WsTuning tuning;
    tuning.close_wait = 300ms;
    Harness h;
    h.once(server->url("/"), tuning);
    ASSERT_TRUE(log.wait_for("received Close frame from server: code 1000, reason \"bye\""));
    // Timing starts at the logged close frame, so the figure covers the close wait and not the
    // connect.
    const auto arrived = Clock::now();
    auto result = h.result(5s);
    ASSERT_TRUE(result.has_value()) << "the connection was never ended";
    report(what("close frame to the end of a connection the server keeps (close wait 0.3 s)"),
           seconds_since(arrived));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "Connection closed by server");
    ASSERT_TRUE(h.wait_events(2));
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""}, {"row", "LAST"}}));
    // The client still answered the close frame.
    ASSERT_TRUE(server->wait_for(client_closed));
    // The client's answering close repeats the server's code, 1000.
    EXPECT_EQ(server->records()[0].close_code, 1000);
}

TEST_P(WsMisbehavingServer, ShutdownDuringTheCloseWaitEndsAtOnce) {
    LogCapture log;
    auto server = start(unanswering({Step::raw_close(1000, "bye"), Step::hang()}));
    WsTuning tuning;
    // With a 60 s close wait, a result within 2 s of stop() shows the shutdown does not sit out
    // the wait.
    tuning.close_wait = 60s;
    Harness h;
    h.once(server->url("/"), tuning);
    ASSERT_TRUE(log.wait_for("received Close frame from server"));
    const auto raised = Clock::now();
    h.stop();
    auto result = h.result(2s);
    ASSERT_TRUE(result.has_value()) << "the shutdown waited for the close wait";
    report(what("shutdown during the close wait"), seconds_since(raised));
    EXPECT_TRUE(result->has_value());
}

TEST_P(WsMisbehavingServer, QuittingDoesNotWaitForTheServersCloseReply) {
    // The server never answers the client's close frame. A result within 2 s of stop() shows the
    // consumer does not wait for a reply.
    auto server = start(unanswering({Step::text(alert_message("Q"))}));
    Harness h;
    h.once(server->url("/"));
    ASSERT_TRUE(h.wait_events(2));
    const auto raised = Clock::now();
    h.stop();
    auto result = h.result(2s);
    ASSERT_TRUE(result.has_value()) << "the consumer waited for the server's close reply";
    report(what("quit against a server that never answers our close frame"), seconds_since(raised));
    EXPECT_TRUE(result->has_value());
    // The close frame went out all the same.
    ASSERT_TRUE(server->wait_for(client_closed));
    // Code 0 means no code was recorded, as with the close frame in the first test.
    EXPECT_EQ(server->records()[0].close_code, 0);
}

TEST_P(WsMisbehavingServer, SilentServerEndsTheConnectionAfterTheIdleTimeout) {
    auto server = start(unanswering({Step::hang()}));
    WsTuning tuning;
    // After 1 s of silence the consumer sends a ping. When nothing comes back, it ends the
    // connection with an error naming the 1 s and the unanswered ping.
    tuning.idle_timeout = 1s;
    Harness h;
    const auto started = Clock::now();
    h.once(server->url("/"), tuning);
    auto result = h.result(10s);
    ASSERT_TRUE(result.has_value()) << "a silent server was never noticed";
    report(what("connection to the end of a silent connection (idle timeout 1 s)"),
           seconds_since(started));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(),
              "WebSocket receive error: nothing received for 1 s, ping unanswered");
    ASSERT_EQ(server->records().size(), 1u);
    // The server records the ping when it reads it, on its own thread.
    EXPECT_TRUE(server->wait_for([](auto& r) { return !r[0].pings.empty(); }))
        << "no ping went out first";
}

TEST_P(WsMisbehavingServer, EndlessEmptyContinuationsEndTheConnection) {
    // The server starts a message and then sends empty continuation frames without end. Under
    // default tuning the frame bound ends the connection; the error puts it at 100000 frames per
    // message. Only Connected is sent.
    auto server = start(unanswering({Step::empty_continuations()}));
    Harness h;
    const auto started = Clock::now();
    h.once(server->url("/"));
    auto result = h.result(20s);
    ASSERT_TRUE(result.has_value()) << "the message of empty frames never ended";
    report(what("connection to the end of a message of endless empty frames"),
           seconds_since(started));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(),
              "WebSocket receive error: more than 100000 frames in one message");
    ASSERT_TRUE(h.wait_drained());
    EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""}}));
}

INSTANTIATE_TEST_SUITE_P(Transports, WsMisbehavingServer, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(WsConsumer, ServerThatAnswersPingsStaysConnected) {
    auto server = serve({hold({})});
    WsTuning tuning;
    // The consumer's pings get pongs from this server, and those pongs count as received traffic.
    tuning.idle_timeout = 400ms;
    Harness h;
    h.once(server->url("/"), tuning);
    // Three pings take longer than the idle timeout: the pongs kept the connection.
    ASSERT_TRUE(server->wait_for([](auto& r) { return !r.empty() && r[0].pings.size() >= 3; }));
    // A result ready at 0 ms would mean the connection had already ended.
    EXPECT_FALSE(h.result(0ms).has_value()) << "the connection ended";
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}

// GCC 12 at -O3 reports a false -Wrestrict in std::string's inlined copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(WsConsumer, ReadingHeldUpByAFullQueueIsNoSilence) {
    // More messages than the queue holds: the consumer waits for room, reading nothing, for
    // longer than the idle timeout.
    std::vector<Step> steps;
    for (int i = 0; i < 1100; ++i) {
        steps.push_back(Step::text(alert_message("R" + std::to_string(i))));
    }
    auto server = serve({hold(std::move(steps))});
    WsTuning tuning;
    tuning.idle_timeout = 400ms;
    // Held mode drains nothing, so the queue fills and the consumer blocks on sending.
    Harness h(Harness::Events::Held);
    h.once(server->url("/"), tuning);
    // The server has written all 1100 messages. Most of them sit unread while the consumer waits
    // for room in the queue.
    ASSERT_TRUE(server->wait_for([](auto& r) { return !r.empty() && r[0].sent == 1100; }));
    // 1200 ms is three times the idle timeout.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(h.result(0ms).has_value()) << "the connection ended";
    h.drain_held();
    // 1101 events are Connected plus 1100 rows. The last row being R1099 shows none were lost
    // while the consumer waited.
    ASSERT_TRUE(h.wait_events(1101));
    EXPECT_EQ(h.events().back(), (Seen{"row", "R1099"}));
    h.stop();
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct UnreadCase {
    const char* name;
    Step ping;
    const char* message;
};

class WsServerThatReadsNothing : public testing::TestWithParam<UnreadCase> {};

TEST_P(WsServerThatReadsNothing, EndsTheConnectionOnceOurAnswersStopGoingOut) {
    // Pings without end, and none of the answers read: the answers fill the buffers (some MiB:
    // seconds of 21-byte text pongs) and stop.
    Script script{{GetParam().ping}, 0, {}, false, true};
    // reads is false, so the server never reads anything the consumer sends. The consumer's
    // answers back up until its writes stall.
    script.reads = false;
    auto server = serve({script});
    WsTuning tuning;
    tuning.idle_timeout = 1s;
    Harness h;
    const auto started = Clock::now();
    h.once(server->url("/"), tuning);
    // The 120 s budget covers filling the buffers before the idle timeout can apply.
    auto result = h.result(120s);
    ASSERT_TRUE(result.has_value()) << "the connection hung";
    report(std::string("connection to its end, a server that reads nothing (") + GetParam().name +
               ", idle timeout 1 s)",
           seconds_since(started));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsServerThatReadsNothing,
    testing::Values(UnreadCase{"AppPings", Step::text(PING_MESSAGE),
                               "WebSocket receive error: the server read nothing for 1 s"},
                    UnreadCase{
                        "ProtocolPings", Step::ping(std::string(125, 'p')),
                        "WebSocket receive error: nothing received for 1 s, ping unanswered"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandshakeCase {
    const char* name;
    const char* scheme;
    const char* message;
};

class WsHandshakeTimeout : public testing::TestWithParam<HandshakeCase> {};

// Over ws the attempt stalls at the upgrade, and over wss at the TLS handshake. A 300 ms
// handshake_timeout must end either one, naming the stage and the timeout, with no event sent.
TEST_P(WsHandshakeTimeout, FailsTheAttempt) {
    // Listens (the kernel completes the TCP handshake) but never answers.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string url = std::string(GetParam().scheme) +
                      "://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    WsTuning tuning;
    tuning.handshake_timeout = 300ms;
    Harness h;
    h.once(url, tuning);
    auto result = h.result(5s);
    ASSERT_TRUE(result.has_value()) << "the handshake was never given up";
    ASSERT_FALSE(result->has_value());
    EXPECT_THAT(result->error().message(), HasSubstr(GetParam().message));
    EXPECT_THAT(result->error().message(), HasSubstr("timeout"));
    ASSERT_TRUE(h.wait_drained());
    EXPECT_TRUE(h.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WsHandshakeTimeout,
                         testing::Values(HandshakeCase{"Upgrade", "ws",
                                                       "WebSocket handshake failed"},
                                         HandshakeCase{"Tls", "wss", "TLS handshake failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FragmentCase {
    const char* name;
    std::uint64_t max_frames;
    bool arrives;
};

class WsFragmentedMessage : public testing::TestWithParam<FragmentCase> {};

TEST_P(WsFragmentedMessage, IsBoundedInFrames) {
    // Three frames, with a ping between two of them (not one of the message's frames).
    std::string message = alert_message("FRAG");
    // third is size / 3 rounded down, and the last fragment takes everything from 2 * third on. So
    // a 100-byte message would split 33, 33, 34 and lose nothing.
    auto third = message.size() / 3;
    // The false fragments are not final and the true one ends the message. The ping sits between
    // data frames and does not count toward the bound.
    auto server = serve({hold({Step::fragment(message.substr(0, third), false), Step::ping("p"),
                               Step::fragment(message.substr(third, third), false),
                               Step::fragment(message.substr(2 * third), true),
                               Step::text(alert_message("NEXT"))})});
    WsTuning tuning;
    // A bound of 3 lets the three data frames through; a bound of 2 fails the message on its third
    // frame.
    tuning.max_frames_per_message = GetParam().max_frames;
    Harness h;
    h.once(server->url("/"), tuning);
    // Only a delivered message leaves the connection open and needing stop(). Past the bound the
    // consumer ends by itself.
    if (GetParam().arrives) {
        ASSERT_TRUE(h.wait_events(3));
        EXPECT_EQ(h.events(),
                  (std::vector<Seen>{{"connected", ""}, {"row", "FRAG"}, {"row", "NEXT"}}));
        h.stop();
    }
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    if (GetParam().arrives) {
        EXPECT_TRUE(result->has_value());
    } else {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().message(),
                  "WebSocket receive error: more than 2 frames in one message");
        ASSERT_TRUE(h.wait_drained());
        EXPECT_EQ(h.events(), (std::vector<Seen>{{"connected", ""}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WsFragmentedMessage,
                         testing::Values(FragmentCase{"AtTheBound", 3, true},
                                         FragmentCase{"PastTheBound", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WsConsumer, PeerTextsInLogLinesAreEscapedAndCut) {
    LogCapture log;
    // The first text tests cutting of long texts and the second tests escaping. The close reason
    // is escaped too. The close step ends the connection, hence the error result.
    auto server = serve({Script{{Step::text(std::string(3000, 'y')),
                                 Step::text("\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J\r"),
                                 Step::close(1000, "bye\x1b[31m\nforged")},
                                1,
                                {},
                                false,
                                true}});
    Harness h;
    h.once(server->url("/"));
    auto result = h.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    std::string text = log.text();
    // A 3000-byte text is logged as its first 1024 bytes, an ellipsis and the full size.
    EXPECT_THAT(text, HasSubstr(" - " + std::string(1024, 'y') + "\u2026 (3000 bytes)\n"));
    EXPECT_THAT(text, HasSubstr(" - \\n2026-01-01T00:00:00.000000Z ERROR forged\\u{1b}[2J\\r\n"));
    EXPECT_THAT(text, HasSubstr("received Close frame from server: code 1000, reason "
                                "\"bye\\u{1b}[31m\\nforged\"\n"));
    EXPECT_THAT(text, Not(HasSubstr("\n2026-01-01T00:00:00.000000Z")));
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
}

TEST(WsConsumer, RepeatedLinesAreThrottled) {
    LogCapture log;
    // Floods of undecodable messages, protocol pings and application pings; after a pause, one
    // more undecodable message, whose line comes after the count of the lines left out.
    std::vector<Step> steps;
    // Each round sends an undecodable text, a protocol ping and an application ping.
    for (int i = 0; i < 300; ++i) {
        steps.push_back(Step::text("x"));
        steps.push_back(Step::ping("p"));
        steps.push_back(Step::text(PING_MESSAGE));
    }
    // The server waits until all 300 text pongs have arrived. Then it pauses past one second, so
    // the later line falls in a fresh window.
    steps.push_back(Step::wait_texts(300));
    steps.push_back(Step::sleep(1100ms));
    steps.push_back(Step::text("last"));
    steps.push_back(Step::text(alert_message("DONE")));
    auto server = serve({hold(std::move(steps))});
    Harness h;
    const auto started = Clock::now();
    h.once(server->url("/"));
    ASSERT_TRUE(h.wait_events(2, 20s));
    // The one-second windows the lines can fall in.
    const auto windows = static_cast<std::size_t>(seconds_since(started)) + 2;
    h.stop();
    ASSERT_TRUE(h.result().has_value());
    auto records = server->records();
    // Throttling cuts log lines only, never the answers.
    EXPECT_EQ(records[0].pongs.size(), 300u) << "every ping was answered";
    EXPECT_EQ(records[0].texts.size(), 300u) << "every application ping was answered";

    std::string text = log.text();
    // Counts every occurrence, restarting the search one byte past each match.
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    // At most 20 a second of each.
    EXPECT_LE(count("Failed to parse WebSocket message: "), 20 * windows);
    EXPECT_LE(count("Received WS ping, sending WS pong"), 20 * windows);
    EXPECT_LE(count("Received app-level ping, sending text pong"), 20 * windows);
    EXPECT_THAT(text, HasSubstr("similar lines: WebSocket messages that failed to parse\n"));
    EXPECT_THAT(text, HasSubstr(" - last\n"));
    // The count of the lines left out is logged before the first line of the new window.
    EXPECT_LT(text.find("similar lines: WebSocket messages that failed to parse"),
              text.find(" - last\n"));
}

TEST(WsConsumer, RequestTargetHasNoFragment) {
    auto server = serve({hold({})});
    // The URL fragment is cut before the request goes out, and a '#' before '?' puts the query
    // inside the fragment. Each round uses a new Harness on the same server, and records().back()
    // is the newest connection.
    for (const auto& [path, target] : std::vector<std::pair<std::string, std::string>>{
             {"/alerts?api_key=K#frag", "/alerts?api_key=K"},
             {"/alerts#frag?api_key=K", "/alerts"},
         }) {
        SCOPED_TRACE(path);
        Harness h;
        h.once(server->url(path));
        // Connected is sent only after the upgrade, so the request target has already reached the
        // server.
        ASSERT_TRUE(h.wait_events(1));
        h.stop();
        ASSERT_TRUE(h.result().has_value());
        EXPECT_EQ(server->records().back().target, target);
    }
}

// FrameCounter takes the raw bytes of a connection: the upgrade response, then WebSocket frames.
// feed returns false, and exceeded() becomes true, once a message has more data frames than the
// bound.
TEST(WsFrameCounter, CountsTheFramesOfEachMessage) {
    using tallyglass_core::ws_consumer::FrameCounter;
    // The bytes \r\n\r\r\n after "X: " come close to the \r\n\r\n that ends the headers but are
    // not it. The counter must keep treating them as header bytes.
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nX: \r\n\r\r\nUpgrade: websocket\r\n\r\n";
    // Builds an unmasked frame as in RFC 6455: the first byte as given, then a 7-bit length, or
    // 126 and a 16-bit length, or 127 and a 64-bit length, all big-endian. For example, 300
    // becomes 126, 0x01, 0x2C, and 70000 becomes 127 followed by eight bytes.
    auto frame = [](unsigned char first, std::size_t length) {
        std::string out(1, static_cast<char>(first));
        if (length < 126) {
            out += static_cast<char>(length);
        } else if (length < 65536) {
            out += static_cast<char>(126);
            out += static_cast<char>(length >> 8);
            out += static_cast<char>(length & 0xff);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                out += static_cast<char>((length >> shift) & 0xff);
            }
        }
        // Zero bytes: were the payload taken for headers, each pair would be an empty frame.
        return out + std::string(length, '\0');
    };
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    // These use the standard first bytes: 0x01 starts a text message, 0x00 continues it, 0x80 is
    // its final continuation, 0x89 is a ping, and 0x81 and 0x82 are complete text and binary
    // frames.
    const std::string text_start = frame(0x01, 0);
    const std::string cont = frame(0x00, 0);
    const std::string last = frame(0x80, 0);
    const std::string ping = frame(0x89, 4);
    struct Case {
        const char* name;
        std::string frames;
        bool within;  // at most 3 frames per message
    };
    for (const Case& c : {
             // The count resets with each new message, pings between data frames are not counted,
             // and long payloads are skipped by their length instead of being scanned for headers.
             Case{"single frames", frame(0x81, 10) + frame(0x82, 300) + frame(0x81, 70000), true},
             Case{"three frames", text_start + cont + last, true},
             Case{"four frames", text_start + cont + cont + last, false},
             Case{"controls between", text_start + ping + cont + ping + ping + last, true},
             Case{"each message anew", repeat(text_start + cont + last, 50), true},
             Case{"long payloads", frame(0x01, 200) + frame(0x00, 70000) + frame(0x80, 126), true},
             Case{"endless", text_start + repeat(cont, 1000), false},
         }) {
        SCOPED_TRACE(c.name);
        // First all bytes are fed in one call, then byte by byte, so header and length parsing
        // must survive any split.
        FrameCounter whole(3);
        EXPECT_EQ(whole.feed(response + c.frames), c.within);
        EXPECT_EQ(whole.exceeded(), !c.within);
        FrameCounter bytewise(3);
        bool ok = true;
        for (char b : response + c.frames) {
            // feed is called before the && so every byte is still fed after a failure, and ok
            // stays false once any call has returned false.
            ok = bytewise.feed(std::string_view(&b, 1)) && ok;
        }
        EXPECT_EQ(ok, c.within);
    }
    // Bytes of the upgrade response are no frames, however they look.
    FrameCounter counter(1);
    // The explicit length of 22 keeps the embedded zero bytes: 13 for the status-line start, 6
    // frame-like bytes and \r\n\r. The header end is split across two calls, so the \n in the next
    // feed completes it. text_start is then one frame, within the bound of 1, and cont makes it
    // two.
    EXPECT_TRUE(counter.feed(std::string("HTTP/1.1 101 \x01\x00\x00\x00\x00\x00\r\n\r", 22)));
    EXPECT_TRUE(counter.feed(std::string("\n") + text_start));
    EXPECT_FALSE(counter.feed(cont));
}

TEST(WsUrl, Parses) {
    using tallyglass_core::ws_consumer::parse_ws_url;
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    for (const Case& c : {
             // The scheme's case is ignored, and the default port is 80 or 443 by scheme.
             // host_header carries the port only when the URL names one and keeps the IPv6
             // brackets. The target defaults to / and keeps the query, while the fragment and any
             // user information are dropped.
             Case{"ws://example.com", false, "example.com", "80", "example.com", "/"},
             Case{"wss://example.com", true, "example.com", "443", "example.com", "/"},
             Case{"WSS://h:8443/a/b?api_key=x%20y", true, "h", "8443", "h:8443",
                  "/a/b?api_key=x%20y"},
             Case{"ws://h?api_key=k", false, "h", "80", "h", "/?api_key=k"},
             Case{"ws://[::1]:9001/x#frag", false, "::1", "9001", "[::1]:9001", "/x"},
             Case{"ws://h/alerts?api_key=k#frag", false, "h", "80", "h", "/alerts?api_key=k"},
             Case{"ws://h/alerts#frag?api_key=k", false, "h", "80", "h", "/alerts"},
             Case{"ws://h#frag", false, "h", "80", "h", "/"},
             Case{"ws://user:pw@h:1/p", false, "h", "1", "h:1", "/p"},
             Case{"ws://bob:pw%3Fx%2F%23@h:1/p?q=a%40b", false, "h", "1", "h:1", "/p?q=a%40b"},
         }) {
        SCOPED_TRACE(c.url);
        auto u = parse_ws_url(c.url);
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->host_header, c.host_header);
        EXPECT_EQ(u->target, c.target);
    }
    // These are refused: a non-ws scheme, no scheme, an empty host, ports 0 and 65536, a signed or
    // non-numeric port, an unclosed bracket, and a missing host.
    for (const char* bad : {"http://h/", "h:80", "ws:///path", "ws://h:0/", "ws://h:65536/",
                            "ws://h:+80/", "ws://h:x/", "ws://[::1/", "ws://:80/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_ws_url(bad).has_value());
    }
    // Text before "://" that is no scheme (a typo's query, user information) is not named.
    for (const char* unnamed : {"wss:/127.0.0.1/a?api_key=KEY#https://x", "bob:PW@ws://h/"}) {
        SCOPED_TRACE(unnamed);
        auto u = parse_ws_url(unnamed);
        ASSERT_FALSE(u.has_value());
        // The error is one fixed text, so nothing of the URL is repeated in it.
        EXPECT_EQ(u.error().message(), "URL error: no scheme in the WebSocket URL");
    }
    // A password holding an unencoded "/", "?" or "#": refused, naming nothing of the URL.
    for (const char* hidden :
         {"ws://bob:pw?x@127.0.0.1:1/api/ws/alerts", "wss://bob:pw/x@h/api?api_key=KEY",
          "ws://bob:pw#x@h/", "ws://team/alerts:pw@h/api", "ws://user#x:pw@127.0.0.1:9/",
          "ws://localhost?x:pw@127.0.0.1:9/", "ws://to?ken@h/", "ws://[u:pw@::1]:9/",
          "ws://h:8080/users/@me", "ws://h/alerts?x=a:b@c"}) {
        SCOPED_TRACE(hidden);
        auto u = parse_ws_url(hidden);
        ASSERT_FALSE(u.has_value());
        EXPECT_EQ(u.error().message(),
                  "URL error: the user information in the URL must percent-encode '/', '?', '#', "
                  "'[' and ']' (and an '@' after the host must be written %40)");
    }
}

TEST(WsUrl, LogFormHasNoQueryAndNoPassword) {
    using tallyglass_core::ws_consumer::loggable_url;
    // The query is dropped and the password removed, but the user name is kept.
    EXPECT_EQ(loggable_url("ws://h:1/alerts?api_key=secret"), "ws://h:1/alerts");
    EXPECT_EQ(loggable_url("wss://h/alerts"), "wss://h/alerts");
    EXPECT_EQ(loggable_url("wss://user:pw@h/a?x=1"), "wss://user@h/a");
    EXPECT_EQ(loggable_url("wss://user@h/a"), "wss://user@h/a");
    EXPECT_EQ(loggable_url("ws://h/a@b:c"), "ws://h/a@b:c");
    // With two '@' in the authority, the last one ends the user information, and only the part
    // before ':' is kept as the user.
    EXPECT_EQ(loggable_url("ws://u:p@q@h/"), "ws://u@h/");
    // A password holding "?" is left out before the query is cut.
    EXPECT_EQ(loggable_url("ws://u:p?w@h/x?api_key=K"), "ws://@h/x");
}

TEST(WsKeepalive, SetOnTcpSocketsOnly) {
    using tallyglass_core::ws_consumer::set_tcp_keepalive_on;
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    // true for a TCP socket, false for a pipe's descriptor, on which the option does not apply.
    EXPECT_TRUE(set_tcp_keepalive_on(tcp));
    ::close(tcp);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(set_tcp_keepalive_on(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
