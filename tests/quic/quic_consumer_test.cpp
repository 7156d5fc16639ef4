// The QUIC consumer against the scriptable QUIC server on loopback.
#include <gtest/gtest.h>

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

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic_test::Step;
using tallyglass_core::Result;
using tallyglass_core::consumer::AlertEvent;
using tallyglass_core::quic_consumer::QuicConsumer;
using tallyglass_core::quic_consumer::TransportTuning;

std::string certs_dir;
std::string log_path;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class QuicConsumerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_dir = (std::filesystem::temp_directory_path() /
                     ("tallyglass-quic-certs-" + std::to_string(::getpid())))
                        .string();
        const std::string cmd = std::string(TALLYGLASS_MAKE_CERTS) + " " + certs_dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        log_path = certs_dir + "/consumer.log";
        ASSERT_TRUE(quillmere_common::log::install_file(log_path.c_str(), false));
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs_dir); }

    void SetUp() override {
        ::setenv("SSL_CERT_FILE", (certs_dir + "/ca.pem").c_str(), 1);
        log_offset_ = slurp(log_path).size();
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
            io_,
            [this]() -> asio::awaitable<Result<>> {
                co_return co_await consumer_->connect_and_consume(event_tx_, shutdown_rx_);
            },
            asio::use_future);
    }
    // Starts the reconnect loop on the runtime (it takes both channel ends).
    void run(QuicConsumer c) {
        task_ = asio::co_spawn(io_,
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
    std::string new_log() const { return slurp(log_path).substr(log_offset_); }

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
    std::size_t log_offset_ = 0;
};

TEST_F(QuicConsumerTest, MessagesBecomeEventsAndShutdownClosesWithCodeZero) {
    const std::string alert = slurp(std::string(TALLYGLASS_FIXTURES) + "/server_alert.json");
    const std::string news = R"({"type":"NewsContext","data":)" +
                             slurp(std::string(TALLYGLASS_FIXTURES) + "/news_context.json") + "}";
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
    ::testing::Values(AuthCase{"{\"status\":\"ok\"}\n", true, ""},
                      AuthCase{"ok\n", false, "QUIC auth failed: ok"},
                      AuthCase{"{\"status\":ok}\n", false, "QUIC auth failed: {\"status\":ok}"},
                      AuthCase{padded(4096, true), true, ""},
                      AuthCase{padded(4097, false), false, "Response too large"},
                      AuthCase{"\"ok\"\xff\n", false,
                               "invalid utf-8 sequence of 1 bytes from index 4"}));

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

TEST_F(QuicConsumerTest, BracketedIpv6FailsAtConnect) {
    connect(QuicConsumer::create("quic://[::1]:4433", "k"));
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("QUIC URL"), std::string::npos) << r.error().message();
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
