// The QUIC consumer against the scriptable QUIC server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "log.hpp"
#include "quic_consumer.hpp"
#include "quic_test_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic_test::Step;
using tallyglass_core::Result;
using tallyglass_core::consumer::AlertEvent;
using tallyglass_core::quic_consumer::QuicConsumer;
using tallyglass_core::quic_consumer::TransportTuning;

using test_support::read_file;

std::string certs_dir;

class QuicConsumerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_dir = (std::filesystem::temp_directory_path() /
                     ("tallyglass-quic-certs-" + std::to_string(::getpid())))
                        .string();
        const std::string cmd = std::string(TALLYGLASS_MAKE_CERTS) + " " + certs_dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs_dir); }

    void SetUp() override {
        ::setenv("SSL_CERT_FILE", (certs_dir + "/ca.pem").c_str(), 1);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    void TearDown() override {
        shutdown_tx_.send(true);
        if (task_.valid()) {
            EXPECT_EQ(task_.wait_for(20s), std::future_status::ready);
        }
        work_.reset();
        for (auto& t : threads_) {
            t.join();
        }
        server_.reset();
    }

    quic_test::QuicTestServer& serve(std::vector<std::vector<Step>> scripts,
                                     std::string cert = "server") {
        quic_test::Options o;
        o.cert_file = certs_dir + "/" + cert + ".pem";
        o.key_file = certs_dir + "/" + cert + "-key.pem";
        o.scripts = std::move(scripts);
        return serve(std::move(o));
    }
    quic_test::QuicTestServer& serve(quic_test::Options o) {
        if (o.cert_file.empty()) {
            o.cert_file = certs_dir + "/server.pem";
            o.key_file = certs_dir + "/server-key.pem";
        }
        server_ = std::make_unique<quic_test::QuicTestServer>(std::move(o));
        auto err = server_->start();
        EXPECT_FALSE(err) << *err;
        return *server_;
    }
    std::string url() const { return "quic://127.0.0.1:" + std::to_string(server_->port()); }

    // Starts one connection attempt on the runtime.
    void connect(QuicConsumer c) {
        consumer_ = std::make_unique<QuicConsumer>(std::move(c));
        task_ = asio::co_spawn(
            asio::make_strand(io_),
            [this]() -> tallyglass_core::consumer::OnStrand<Result<>> {
                co_return co_await consumer_->connect_and_consume(event_tx_, shutdown_rx_);
            },
            asio::use_future);
    }
    // Starts the reconnect loop on the runtime (it takes both channel ends).
    void run(QuicConsumer c) {
        task_ = asio::co_spawn(asio::make_strand(io_),
                               tallyglass_core::quic_consumer::quic_consumer_task(
                                   std::move(c), std::move(event_tx_), std::move(shutdown_rx_)),
                               asio::use_future);
    }
    Result<> result(std::chrono::seconds bound = 20s) {
        if (task_.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the consumer did not end";
            return tallyglass_core::fail("timeout");
        }
        return task_.get();
    }

    std::optional<AlertEvent> next_event(std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto ev = event_rx_.try_recv()) {
                return ev;
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    // The index of the next event's variant (-1 when none came in time).
    int next_kind(std::chrono::milliseconds bound = 10s) {
        auto ev = next_event(bound);
        return ev ? static_cast<int>(ev->value.index()) : -1;
    }
    std::string new_log() const { return log_.text(); }
    // Lines of the new log that contain `text`.
    std::size_t log_count(const std::string& text) const {
        std::size_t n = 0;
        const std::string log = new_log();
        for (std::size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) {
            ++n;
        }
        return n;
    }
    // For tests that count warnings: lets the per-kind throttles' current second end (an earlier
    // test may have used it up), writes what they left out, and starts the new log after that.
    void quiet_throttles() {
        std::this_thread::sleep_for(1100ms);
        quillmere_common::log::flush_suppressed();
        log_.clear();
    }
    // Lines a throttle of `kind` left out, by its summary lines in the new log.
    std::uint64_t suppressed(const std::string& kind) const {
        std::uint64_t n = 0;
        std::istringstream in(new_log());
        const std::string tail = " similar lines: " + kind;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("Suppressed ");
            if (at != std::string::npos && line.ends_with(tail)) {
                n += std::stoull(line.substr(at + 11));
            }
        }
        return n;
    }

    bool saw_close(std::uint64_t code, const std::string& reason, int connection = 0) {
        return server_->wait_for(
            [&](const std::vector<quic_test::Event>& evs) {
                for (const auto& e : evs) {
                    if (e.kind == "close" && e.application_close && e.code == code &&
                        e.data == reason && (connection == 0 || e.connection == connection)) {
                        return true;
                    }
                }
                return false;
            },
            10s);
    }
    std::vector<std::string> control_lines() const {
        std::vector<std::string> out;
        for (const auto& e : server_->events()) {
            if (e.kind == "control") {
                out.push_back(e.data);
            }
        }
        return out;
    }

    static constexpr int ROW = 1, NEWS = 2, CONNECTED = 3, DISCONNECTED = 4;
    static std::string status(bool connected) {
        return std::string(R"({"type":"Status","data":{"connected":)") +
               (connected ? "true" : "false") + "}}";
    }

    test_support::LogCapture log_;  // the log of this test alone
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
    std::pair<tallyglass_core::consumer::EventSender, tallyglass_core::consumer::EventReceiver>
        events_ = tallyglass_core::consumer::bounded_channel<AlertEvent>(
            tallyglass_core::consumer::EVENT_CHANNEL_CAPACITY);
    tallyglass_core::consumer::EventSender& event_tx_ = events_.first;
    tallyglass_core::consumer::EventReceiver& event_rx_ = events_.second;
    std::pair<tallyglass_core::consumer::ShutdownSender,
              tallyglass_core::consumer::ShutdownReceiver>
        flag_ = tallyglass_core::consumer::shutdown_channel();
    tallyglass_core::consumer::ShutdownSender& shutdown_tx_ = flag_.first;
    tallyglass_core::consumer::ShutdownReceiver& shutdown_rx_ = flag_.second;
    std::unique_ptr<quic_test::QuicTestServer> server_;
    std::unique_ptr<QuicConsumer> consumer_;
    std::future<Result<>> task_;
};

TEST_F(QuicConsumerTest, MessagesBecomeEventsAndShutdownClosesWithCodeZero) {
    const std::string alert = read_file(std::string(TALLYGLASS_FIXTURES) + "/server_alert.json");
    const std::string news = R"({"type":"NewsContext","data":)" +
                             read_file(std::string(TALLYGLASS_FIXTURES) + "/news_context.json") +
                             "}";
    serve({{Step::message(alert), Step::message(news), Step::message(status(true)),
            Step::message(status(false))}});
    connect(QuicConsumer::create(url(), "se\"cret"));

    EXPECT_EQ(next_kind(), CONNECTED);
    auto row = next_event();
    ASSERT_TRUE(row);
    ASSERT_EQ(row->value.index(), static_cast<std::size_t>(ROW));
    EXPECT_EQ(std::get<AlertEvent::Row>(row->value).row.symbol, "NUVB");
    auto n = next_event();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->value.index(), static_cast<std::size_t>(NEWS));
    EXPECT_EQ(std::get<AlertEvent::News>(n->value).news.symbol, "NUVB");
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);

    shutdown_tx_.send(true);
    EXPECT_TRUE(result());
    EXPECT_TRUE(saw_close(0, "shutdown"));
    EXPECT_EQ(control_lines(),
              std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"se\\\"cret\"}\n"});
    const std::string log = new_log();
    EXPECT_NE(log.find("QUIC alerts: connected to 127.0.0.1:" + std::to_string(server_->port())),
              std::string::npos);
    EXPECT_NE(log.find("QUIC alerts: authenticated"), std::string::npos);
    EXPECT_NE(log.find("QUIC alerts: shutdown signal"), std::string::npos);
}

TEST_F(QuicConsumerTest, NoKeySendsEmptyKeyAndHostNameUrlVerifiesByName) {
    serve({{Step::message(status(true))}});
    connect(
        QuicConsumer::create("quic://localhost:" + std::to_string(server_->port()), std::nullopt));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(control_lines(),
              std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"\"}\n"});
}

TEST_F(QuicConsumerTest, ManyMessagesBeyondTheStreamLimitAllArrive) {
    TransportTuning small;
    small.max_streams_uni = 3;
    std::vector<Step> script;
    for (int i = 0; i < 60; ++i) {
        script.push_back(Step::message(status(i % 2 == 0)));
    }
    serve({script});
    connect(QuicConsumer::create(url(), "k", small));
    EXPECT_EQ(next_kind(), CONNECTED);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(next_kind(), i % 2 == 0 ? CONNECTED : DISCONNECTED) << "message " << i;
    }
    // Credit is returned once per stream: the server never may open more than the limit.
    EXPECT_LE(server_->max_streams_left_seen(), 3u);
    EXPECT_EQ(server_->streams_opened(), 60u);
}

TEST_F(QuicConsumerTest, LengthLimitsAndEmptyAndBrokenStreams) {
    quiet_throttles();
    std::string big = status(true);
    big.append(1'000'000 - big.size(), ' ');
    serve({{Step::message(big),                          // exactly the limit: read
            Step::announced(1'000'001, "{}"),            // over the limit: warned, dropped
            Step::message(""),                           // length 0: fails to decode
            Step::raw(std::string("\0\0", 2), true),     // ended after 2 length bytes
            Step::reset(std::string("\0\0\0\x05{", 5)),  // reset mid-payload
            Step::message("\xff\xfe"),                   // not UTF-8
            Step::message(status(false))}});
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(20s), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);
    EXPECT_FALSE(next_event(200ms));
    const std::string log = new_log();
    EXPECT_NE(log.find("QUIC alert: payload too large: 1000001 bytes"), std::string::npos);
    EXPECT_NE(log.find("QUIC alert: failed to parse message: "), std::string::npos);
    // One warning each for the two: nothing for the broken streams.
    std::size_t warns = 0;
    for (std::size_t p = 0; (p = log.find(" WARN ", p)) != std::string::npos; ++p) {
        ++warns;
    }
    EXPECT_EQ(warns, 2u) << log;
}

// Streams dropped after their length (too large) give back the connection credit of every byte
// the server sent on them, also of the bytes that arrive after the drop.
TEST_F(QuicConsumerTest, DroppedStreamsDoNotUseUpTheConnectionWindow) {
    TransportTuning small;
    small.connection_window = 1 << 20;
    std::vector<Step> script;
    for (int i = 0; i < 64; ++i) {
        script.push_back(Step::announced(1'000'001, std::string(60'000, ' ')));
    }
    script.push_back(Step::message(status(false)));
    serve({script});
    connect(QuicConsumer::create(url(), "k", small));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(20s), DISCONNECTED);
}

TEST_F(QuicConsumerTest, PingIsAnsweredWithExactlyThePongLine) {
    serve({{Step::message(R"({"type":"Ping"})"), Step::message(status(false))}});
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);
    // The control stream may reach the server in any number of pieces: compare its bytes.
    const std::string auth = "{\"action\":\"auth\",\"api_key\":\"k\"}\n";
    const std::string pong = "{\"action\":\"pong\"}\n";
    auto control_bytes = [](const std::vector<quic_test::Event>& evs) {
        std::string all;
        for (const auto& e : evs) {
            if (e.kind == "control") {
                all += e.data;
            }
        }
        return all;
    };
    ASSERT_TRUE(server_->wait_for(
        [&](const std::vector<quic_test::Event>& evs) {
            return control_bytes(evs).size() >= auth.size() + pong.size();
        },
        10s));
    EXPECT_EQ(control_bytes(server_->events()), auth + pong);
    EXPECT_EQ(pong.size(), 18u);
}

struct AuthCase {
    std::string answer;
    bool ok;
    std::string failure;
};

class QuicAuthTest : public QuicConsumerTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(QuicAuthTest, Answer) {
    const AuthCase& c = GetParam();
    quic_test::Options o;
    o.answer = c.answer;
    o.scripts = {{Step::message(status(false))}};
    serve(std::move(o));
    connect(QuicConsumer::create(url(), "k"));
    if (c.ok) {
        EXPECT_EQ(next_kind(), CONNECTED);
        EXPECT_EQ(next_kind(), DISCONNECTED);
        return;
    }
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.failure);
    EXPECT_FALSE(event_rx_.try_recv());
}

std::string padded(std::size_t total, bool newline) {
    std::string s = R"({"status":"ok","pad":")";
    s.append(total - s.size() - 2, 'x');
    s += "\"}";
    return newline ? s + "\n" : s;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, QuicAuthTest,
    ::testing::Values(
        AuthCase{"{\"status\":\"ok\"}\n", true, ""},
        AuthCase{"ok\n", false, "QUIC auth failed: ok"},
        AuthCase{"{\"status\":ok}\n", false, "QUIC auth failed: {\"status\":ok}"},
        AuthCase{padded(4096, true), true, ""},
        AuthCase{padded(4097, false), false, "Response too large"},
        AuthCase{"\"ok\"\xff\n", false, "invalid utf-8 sequence of 1 bytes from index 4"},
        // Refusals: the quoted "ok" is there, but the object says no.
        AuthCase{"{\"ok\":false,\"error\":\"invalid api key\"}\n", false,
                 "Authentication failed: {\"ok\":false,\"error\":\"invalid api key\"}"},
        AuthCase{"{\"status\":\"ok\",\"error\":\"expired\"}\n", false,
                 "Authentication failed: {\"status\":\"ok\",\"error\":\"expired\"}"},
        AuthCase{"{\"ok\":true,\"ok\":false}\n", false,
                 "Authentication failed: {\"ok\":true,\"ok\":false}"},
        // Not refusals: accepted as before.
        AuthCase{"{\"ok\":true}\n", true, ""},
        AuthCase{"{\"status\":\"ok\",\"error\":null}\n", true, ""},
        AuthCase{"{\"ok\":0,\"error\":null}\n", true, ""}, AuthCase{"[\"ok\",false]\n", true, ""},
        AuthCase{"{\"status\":\"ok\",\"error\":\n", true, ""},  // not JSON: the old rule
        // Without the quoted "ok" the old failure stays, whatever else the answer says.
        AuthCase{"{\"error\":\"invalid api key\"}\n", false,
                 "QUIC auth failed: {\"error\":\"invalid api key\"}"},
        // The answer in a failure is escaped and cut as for the log.
        AuthCase{std::string("{\"status\":\"no\"}\0\x1b[31m\r\n", 23), false,
                 "QUIC auth failed: {\"status\":\"no\"}\\u{0}\\u{1b}[31m\\r"},
        AuthCase{std::string(3000, 'x') + "\n", false,
                 "QUIC auth failed: " + std::string(1024, 'x') + "\u2026 (3000 bytes)"},
        AuthCase{"{\"ok\":false,\t\"error\":\"x\"}\r\n", false,
                 "Authentication failed: {\"ok\":false,\\t\"error\":\"x\"}\\r"}));

TEST_F(QuicConsumerTest, RefusalIsLoggedThenRetriedAfterThePause) {
    quic_test::Options o;
    o.answer = "{\"ok\":false,\"error\":\"invalid api key\"}\n";
    o.scripts = {{Step::message(status(true))}};
    serve(std::move(o));
    run(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), DISCONNECTED);  // never Connected
    ASSERT_TRUE(server_->wait_for(
        [](const std::vector<quic_test::Event>& evs) {
            return std::count_if(evs.begin(), evs.end(),
                                 [](const auto& e) { return e.kind == "open"; }) >= 2;
        },
        15s));
    EXPECT_EQ(next_kind(), DISCONNECTED);
    const std::string log = new_log();
    EXPECT_NE(log.find("QUIC alert error: Authentication failed: "
                       "{\"ok\":false,\"error\":\"invalid api key\"}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Reconnecting to QUIC alerts..."), std::string::npos);
    EXPECT_EQ(log.find("QUIC alerts: authenticated"), std::string::npos);
}

TEST_F(QuicConsumerTest, ServerCloseFailsTheAttempt) {
    serve({{Step::message(status(true)), Step::close(0, "bye")}});
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), CONNECTED);
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("QUIC uni stream error: ")) << r.error().message();
    EXPECT_NE(new_log().find("QUIC alert: uni stream accept error: "), std::string::npos);
}

TEST_F(QuicConsumerTest, CloseReasonIsEscapedInTheFailureAndTheLog) {
    serve({{Step::message(status(true)), Step::close(7, "bye\x1b[2J\r\nERROR forged")}});
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), CONNECTED);
    auto r = result();
    ASSERT_FALSE(r);
    const std::string why =
        "connection closed by the server: application error 7 (bye\\u{1b}[2J\\r\\nERROR forged)";
    EXPECT_EQ(r.error().message(), "QUIC uni stream error: " + why);
    const std::string log = new_log();
    EXPECT_NE(log.find("QUIC alert: uni stream accept error: " + why), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\nERROR forged"), std::string::npos);
}

TEST_F(QuicConsumerTest, RepeatedBadMessagesAreThrottledAndTheirTextEscaped) {
    quiet_throttles();
    const std::string forged = "\x1b[2Jnot json\nERROR forged";
    std::vector<Step> script;
    for (int i = 0; i < 30; ++i) {
        script.push_back(Step::announced(1'000'001, ""));
        script.push_back(Step::message(forged));
    }
    // After a quiet second: one more of each kind, admitted after a summary of what was left out.
    script.push_back(Step::wait(1200ms));
    script.push_back(Step::announced(1'000'001, ""));
    script.push_back(Step::message(std::string(3000, 'x')));
    script.push_back(Step::message(status(false)));
    serve({script});
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(20s), DISCONNECTED);

    const std::string too_large = "QUIC alert: payload too large";
    const std::string parse = "QUIC alert: failed to parse message";
    const std::size_t large_lines = log_count(too_large + ": 1000001 bytes");
    const std::size_t parse_lines = log_count(parse + ": ");
    EXPECT_LT(large_lines, 31u);
    EXPECT_LT(parse_lines, 31u);
    EXPECT_EQ(large_lines + suppressed(too_large), 31u) << new_log();
    EXPECT_EQ(parse_lines + suppressed(parse), 31u) << new_log();

    const std::string log = new_log();
    EXPECT_NE(log.find(" - \\u{1b}[2Jnot json\\nERROR forged\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" - " + std::string(1024, 'x') + "\u2026 (3000 bytes)\n"),
              std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\nERROR forged"), std::string::npos);
}

// Large messages sent on many streams at once: each stream not yet read buffers at most its own
// window and connection credit comes back as bytes arrive, so the stream being read completes.
class QuicParallelTest : public QuicConsumerTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuicParallelTest, LargeMessagesSentAtOnceAreAllRead) {
    const int n = GetParam();
    std::string big = status(true);
    big.append(999'000 - big.size(), ' ');
    quic_test::Options o;
    o.scripts = {std::vector<Step>(static_cast<std::size_t>(n), Step::message(big))};
    o.interleave = true;
    serve(std::move(o));
    connect(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(next_kind(30s), CONNECTED) << "message " << i + 1 << " of " << n;
    }
    EXPECT_EQ(server_->streams_opened(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(new_log().find("timed out"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Streams, QuicParallelTest, ::testing::Values(24, 100));

// GCC 12 at -O3 reports a false -Wrestrict in std::string's inlined copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST_F(QuicConsumerTest, ConnectionThatUsedItsStreamBudgetIsReplacedWithoutLosingMessages) {
    TransportTuning t;
    t.max_streams_uni = 10;
    t.streams_per_connection = 40;
    const std::string alert = read_file(std::string(TALLYGLASS_FIXTURES) + "/server_alert.json");
    const std::string symbol = "\"symbol\": \"NUVB\"";
    ASSERT_NE(alert.find(symbol), std::string::npos);
    quic_test::Options o;
    o.resume = true;
    o.scripts.emplace_back();
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        if (i % 40 == 0) {
            expected.push_back("connected");
        }
        std::string text = alert;
        text.replace(text.find(symbol), symbol.size(),
                     "\"symbol\": \"S" + std::to_string(i) + "\"");
        o.scripts[0].push_back(Step::message(text));
        expected.push_back("S" + std::to_string(i));
    }
    serve(std::move(o));
    connect(QuicConsumer::create(url(), "k", t));

    std::vector<std::string> seen;
    while (seen.size() < expected.size()) {
        auto ev = next_event();
        ASSERT_TRUE(ev) << "after " << seen.size() << " events";
        if (auto* row = std::get_if<AlertEvent::Row>(&ev->value)) {
            seen.push_back(row->row.symbol);
        } else {
            ASSERT_EQ(ev->value.index(), static_cast<std::size_t>(CONNECTED));
            seen.push_back("connected");
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(saw_close(0, "reconnect", 1));
    EXPECT_TRUE(saw_close(0, "reconnect", 2));
    EXPECT_EQ(server_->streams_opened(), 100u);
    EXPECT_LE(server_->max_streams_left_seen(), 10u);
    EXPECT_EQ(log_count("QUIC alerts: reconnecting after 40 streams on one connection"), 2u);
    EXPECT_EQ(log_count("QUIC alerts: authenticated"), 3u);
    EXPECT_FALSE(next_event(200ms));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(QuicConsumerTest, SilentServerTimesOut) {
    TransportTuning quick;
    quick.idle_timeout = 1500ms;
    serve({{Step::message(status(true)), Step::silent()}});
    connect(QuicConsumer::create(url(), "k", quick));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), CONNECTED);
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("QUIC uni stream error: ")) << r.error().message();
}

struct RefusalCase {
    std::string cert;
    std::string alpn;
    std::string expect;  // a part of the failure text
};

class QuicRefusalTest : public QuicConsumerTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(QuicRefusalTest, HandshakeFailureSaysWhy) {
    const auto& c = GetParam();
    quic_test::Options o;
    o.cert_file = certs_dir + "/" + c.cert + ".pem";
    o.key_file = certs_dir + "/" + c.cert + "-key.pem";
    o.alpn = c.alpn;
    serve(std::move(o));
    connect(QuicConsumer::create(url(), "k"));
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
    EXPECT_FALSE(event_rx_.try_recv());
    EXPECT_TRUE(control_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, QuicRefusalTest,
    ::testing::Values(RefusalCase{"untrusted", "quillmere-alerts",
                                  "certificate verification failed"},
                      RefusalCase{"wrong-host", "quillmere-alerts", "does not match"},
                      RefusalCase{"server", "other-protocol", "handshake refused by the server"}));

TEST_F(QuicConsumerTest, TrustFileThatHoldsNoCertificateFails) {
    serve(std::vector<std::vector<Step>>{});
    const std::string junk = certs_dir + "/junk.txt";
    std::ofstream(junk) << "not a certificate\n";
    ::setenv("SSL_CERT_FILE", junk.c_str(), 1);
    connect(QuicConsumer::create(url(), "k"));
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No trusted certificates found in " + junk);
}

TEST_F(QuicConsumerTest, BracketedIpv6AddressIsReached) {
    quic_test::Options o;
    o.listen = "::1";
    o.scripts = {{Step::message(status(false))}};
    serve(std::move(o));
    const std::string port = std::to_string(server_->port());
    connect(QuicConsumer::create("quic://[::1]:" + port, "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);
    EXPECT_NE(new_log().find("QUIC alerts: connected to [::1]:" + port), std::string::npos);
}

// A host name whose first resolved address is IPv6 (Debian's /etc/hosts lists ::1 for localhost
// too): the test runs again in a private mount namespace whose /etc/hosts says so.
TEST_F(QuicConsumerTest, HostWhoseFirstAddressIsIpv6IsReached) {
    const std::string self_test = "QuicConsumerTest.HostWhoseFirstAddressIsIpv6IsReached";
    if (std::getenv("TALLYGLASS_IPV6_HOSTS") == nullptr) {
        if (std::system("unshare -rm true > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "private mount namespaces are not available";
        }
        const std::string hosts = certs_dir + "/hosts";
        std::ofstream(hosts) << "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string cmd = "unshare -rm sh -c 'mount --bind " + hosts +
                                " /etc/hosts && TALLYGLASS_IPV6_HOSTS=1 exec " + self +
                                " --gtest_filter=" + self_test + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return;
    }
    auto first = tallyglass_core::quic_consumer::parse_quic_url("quic://localhost:1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->address.address().is_v6()) << "the private hosts file is not in use";
    quic_test::Options o;
    o.listen = "::1";
    o.scripts = {{Step::message(status(false))}};
    serve(std::move(o));
    const std::string port = std::to_string(server_->port());
    connect(QuicConsumer::create("quic://localhost:" + port, "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);
    EXPECT_NE(new_log().find("QUIC alerts: connected to [::1]:" + port), std::string::npos);
}

TEST_F(QuicConsumerTest, UnreachablePortWaitsForTheTimeoutNotTheIcmpReport) {
    TransportTuning quick;
    quick.idle_timeout = 1000ms;
    asio::io_context ctx;
    asio::ip::udp::socket probe(ctx,
                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();  // nothing listens there now: the kernel answers with port-unreachable
    connect(QuicConsumer::create("quic://127.0.0.1:" + std::to_string(port), "k", quick));
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST_F(QuicConsumerTest, ShutdownDuringHandshakeReturnsQuietly) {
    asio::io_context ctx;
    asio::ip::udp::socket mute(ctx,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    connect(QuicConsumer::create("quic://127.0.0.1:" + std::to_string(mute.local_endpoint().port()),
                                 "k"));
    std::this_thread::sleep_for(200ms);
    shutdown_tx_.send(true);
    EXPECT_TRUE(result());
    EXPECT_EQ(new_log().find("QUIC alerts: shutdown signal"), std::string::npos);
}

TEST_F(QuicConsumerTest, RunReconnectsAfterServerCloseAndStopsOnShutdown) {
    serve({{Step::message(status(true)), Step::close(0, "bye")}, {Step::message(status(false))}});
    run(QuicConsumer::create(url(), "k"));
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), CONNECTED);
    EXPECT_EQ(next_kind(), DISCONNECTED);  // the loop reports the lost connection
    EXPECT_EQ(next_kind(15s), CONNECTED);  // after the pause: authenticated again
    EXPECT_EQ(next_kind(), DISCONNECTED);  // the second connection's status
    shutdown_tx_.send(true);
    EXPECT_TRUE(result());
    EXPECT_TRUE(saw_close(0, "shutdown", 2));
    const std::string log = new_log();
    EXPECT_NE(log.find("QUIC alert error: QUIC uni stream error: "), std::string::npos);
    EXPECT_NE(log.find("Reconnecting to QUIC alerts..."), std::string::npos);
}

TEST_F(QuicConsumerTest, RunWithFlagAlreadyRaisedNeverConnects) {
    serve({{Step::message(status(true))}});
    shutdown_tx_.send(true);
    run(QuicConsumer::create(url(), "k"));
    EXPECT_TRUE(result());
    EXPECT_NE(new_log().find("Shutdown requested, stopping QUIC alert consumer"),
              std::string::npos);
    EXPECT_TRUE(server_->events().empty());
}

}  // namespace
