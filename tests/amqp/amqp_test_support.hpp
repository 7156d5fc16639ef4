// Helpers for the tests against a real broker: the broker URL, private nodes, an event loop with
// bounded runs, a log capture and a publisher.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "amqp_client.hpp"
#include "log.hpp"
#include "support/bounded_run.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace amqp_test {

namespace asio = boost::asio;

inline std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

#define AMQP_TEST_REQUIRE_BROKER(url_var)                                                 \
    auto url_var##_opt = ::amqp_test::env("TALLYGLASS_AMQP_URL");                         \
    if (!url_var##_opt) {                                                                 \
        GTEST_SKIP() << "TALLYGLASS_AMQP_URL is not set (start one with scripts/broker)"; \
    }                                                                                     \
    const std::string url_var = *url_var##_opt

// ASSERT for coroutines returning awaitable<void>.
#define CO_ASSERT(cond)                                     \
    do {                                                    \
        if (!(cond)) {                                      \
            ADD_FAILURE() << "assertion failed: " << #cond; \
            co_return;                                      \
        }                                                   \
    } while (0)

// A name no other test process uses.
inline std::string unique(const std::string& stem) {
    static int counter = 0;
    return fmt::format("{}-{}-{}", stem, ::getpid(), ++counter);
}

// Runs a shell command; its exit status and standard output.
inline std::pair<int, std::string> shell(const std::string& cmd) {
    auto r = test_support::run_command(cmd);
    return {r.status, std::move(r.out)};
}

inline std::string broker_script() {
    return std::string(TALLYGLASS_SOURCE_DIR) + "/scripts/broker";
}

// rabbitmqctl against the node named by TALLYGLASS_BROKER_NAME (or `node`).
inline std::pair<int, std::string> ctl(const std::string& args, const std::string& node = "") {
    const std::string name = node.empty() ? env("TALLYGLASS_BROKER_NAME").value_or("") : node;
    return shell(fmt::format("{} ctl {} -- {} 2>&1", broker_script(), name, args));
}

// A node of the test's own, started by scripts/broker and stopped with the object.
class PrivateBroker {
  public:
    PrivateBroker() : name_(fmt::format("tgt-{}-{}", ::getpid(), counter()++)) {}
    ~PrivateBroker() { shell(fmt::format("{} stop {} >/dev/null 2>&1", broker_script(), name_)); }

    // Starts the node; false when that is not possible here.
    bool start() {
        auto [rc, out] = shell(fmt::format("{} start {} 2>&1", broker_script(), name_));
        if (rc != 0) {
            start_output_ = out;
            return false;
        }
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            // export NAME='VALUE'
            const auto eq = line.find("='");
            if (line.rfind("export ", 0) == 0 && eq != std::string::npos && line.back() == '\'') {
                exports_[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
            }
        }
        url_ = value("TALLYGLASS_AMQP_URL");
        return !url_.empty();
    }
    // A value the node's start printed (TALLYGLASS_AMQPS_URL, TALLYGLASS_BROKER_DIR, ...).
    std::string value(const std::string& name) const {
        auto it = exports_.find(name);
        return it == exports_.end() ? std::string() : it->second;
    }
    bool command(const std::string& cmd) {
        return shell(fmt::format("{} {} {} >/dev/null 2>&1", broker_script(), cmd, name_)).first ==
               0;
    }
    bool halt() { return command("halt"); }
    bool restart() { return command("restart"); }
    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    const std::string& start_output() const { return start_output_; }

  private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::string name_;
    std::string url_;
    std::string start_output_;
    std::map<std::string, std::string> exports_;
};

// A multi-threaded event loop; run() waits (bounded) for one coroutine's result.
class Loop {
  public:
    explicit Loop(int threads = 4) : guard_(ioc_.get_executor()) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }
    ~Loop() { stop(); }
    void stop() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
        threads_.clear();
    }
    asio::io_context& context() { return ioc_; }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // On a strand: the tests race their waits, which must not run on two threads at once.
        // What the code under test logged shows how far a hung broker call got.
        return test_support::run_bounded(asio::make_strand(ioc_), std::move(task), limit, [] {
            return "log so far:\n" + test_support::LogCapture::live_text();
        });
    }

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Every log line, debug and above; text() gives the lines as "LEVEL message".
class LogCapture : public test_support::LogCapture {
  public:
    LogCapture() : test_support::LogCapture(quillmere_common::log::Level::Debug) {}
    std::string text() const { return lines_text(); }
};

// A plain client connection for arranging and inspecting the broker side of a test.
struct Helper {
    std::shared_ptr<quillmere_common::amqp::Connection> conn;

    static asio::awaitable<Helper> connect(std::string url) {
        auto c = co_await quillmere_common::amqp::Connection::connect(url);
        if (!c) {
            ADD_FAILURE() << "helper connect: " << c.error();
            co_return Helper{};
        }
        co_return Helper{std::move(*c)};
    }
    asio::awaitable<std::shared_ptr<quillmere_common::amqp::Channel>> channel() {
        auto ch = co_await conn->open_channel();
        EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error());
        co_return ch ? *ch : nullptr;
    }
    asio::awaitable<void> publish(std::string exchange, std::string routing_key,
                                  std::vector<std::string> bodies) {
        auto ch = co_await channel();
        for (auto& b : bodies) {
            auto r = co_await ch->basic_publish(exchange, routing_key, std::move(b));
            EXPECT_TRUE(r.has_value());
        }
        co_await ch->close();  // after the close-ok every publish has been taken
    }
    // The queue's ready-message and consumer counts; nullopt when it does not exist.
    asio::awaitable<std::optional<quillmere_common::amqp::QueueDeclareOk>> inspect(
        std::string queue) {
        auto ch = co_await channel();
        quillmere_common::amqp::QueueDeclareFlags passive;
        passive.passive = true;
        auto r = co_await ch->queue_declare(queue, passive, {});
        if (!r) {
            co_return std::nullopt;
        }
        co_return *r;
    }
    asio::awaitable<bool> exchange_exists(std::string exchange) {
        auto ch = co_await channel();
        quillmere_common::amqp::ExchangeDeclareFlags passive;
        passive.passive = true;
        auto r = co_await ch->exchange_declare(exchange, "fanout", passive, {});
        co_return r.has_value();
    }
    asio::awaitable<void> delete_queue(std::string queue) {
        auto ch = co_await channel();
        (void)co_await ch->queue_delete(queue, {});
    }
    asio::awaitable<void> delete_exchange(std::string exchange) {
        auto ch = co_await channel();
        (void)co_await ch->exchange_delete(exchange, false);
    }
};

// A loopback port that nothing listens on (bound, then closed).
inline asio::awaitable<unsigned short> closed_port() {
    asio::ip::tcp::acceptor a(co_await asio::this_coro::executor,
                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    co_return port;
}

// The broker's argument list of one queue as rabbitmqctl prints it in JSON (entries like
// ["x-message-ttl","long",5000]); empty when the node's name is unknown.
inline std::string broker_arguments(const std::string& queue) {
    if (!env("TALLYGLASS_BROKER_NAME")) {
        return "";
    }
    auto [rc, out] = ctl("-q list_queues name arguments --formatter json");
    const std::string key = "{\"name\":\"" + queue + "\",\"arguments\":";
    const auto at = out.find(key);
    if (rc != 0 || at == std::string::npos) {
        return "<missing>";
    }
    const auto end = out.find('\n', at);
    return out.substr(at + key.size(), end - at - key.size() - 1);
}

// A valid evaluated alert document whose symbol is `symbol`.
inline std::string alert_json(const std::string& symbol) {
    std::string text = test_support::read_file(std::string(TALLYGLASS_SOURCE_DIR) +
                                               "/tests/fixtures/evaluated_hod_break.json");
    const std::string from = "\"symbol\": \"NUVB\"";
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), fmt::format("\"symbol\": \"{}\"", symbol));
    }
    return text;
}

}  // namespace amqp_test
