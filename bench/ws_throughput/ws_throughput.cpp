// Alerts per second from the test server through the WebSocket consumer into the event queue
// (drained by a receiver), against a bare Beast client reading the same stream, in one run.
// Usage: bench_ws_throughput [MESSAGES (default 20000)] [ROUNDS (default 5)]
// BENCH_THREADS=N runs the consumer's io_context on N threads (default: one per CPU).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "alert_event.hpp"
#include "watch_flag.hpp"
#include "ws_consumer.hpp"
#include "ws_test_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tallyglass_core::consumer::AlertEvent;
using Clock = std::chrono::steady_clock;

namespace {

std::string alert_message() {
    std::ifstream in(std::string(WS_FIXTURES_DIR) + "/alert_row.json", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return R"({"type":"Alert","data":)" + ss.str() + "}";
}

std::unique_ptr<ws_test::Server> server_for(std::size_t n) {
    ws_test::Script script;
    script.steps.push_back(ws_test::Step::text(alert_message()));
    script.repeat = n;
    ws_test::Options o;
    o.scripts.push_back(script);
    return ws_test::Server::start(std::move(o));
}

// Seconds for a bare Beast client to read n messages.
double bare(std::size_t n) {
    auto server = server_for(n);
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    auto start = Clock::now();
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(
        resolver.resolve("127.0.0.1", std::to_string(server->port())));
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        buffer.clear();
        bytes += ws.read(buffer);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    beast::error_code ec;
    ws.close(beast::websocket::close_code::normal, ec);
    return bytes > 0 ? seconds : 0;
}

// Seconds for the consumer to deliver n rows to a draining receiver.
double through_consumer(std::size_t n) {
    auto server = server_for(n);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto [tx, rx] = tallyglass_core::consumer::bounded_channel<AlertEvent>(
        tallyglass_core::consumer::EVENT_CHANNEL_CAPACITY);
    auto [stop_tx, stop_rx] = tallyglass_core::consumer::shutdown_channel();
    std::promise<double> done;
    auto start = Clock::now();
    asio::co_spawn(
        io,
        [](tallyglass_core::consumer::EventReceiver rx, std::size_t n, Clock::time_point start,
           std::promise<double>& done) -> asio::awaitable<void> {
            std::size_t rows = 0;
            for (;;) {
                // (g++ 12 mis-destroys a variable declared in a loop condition holding co_await.)
                auto ev = co_await rx.recv();
                if (!ev) {
                    break;
                }
                if (std::holds_alternative<AlertEvent::Row>(ev->value) && ++rows == n) {
                    done.set_value(std::chrono::duration<double>(Clock::now() - start).count());
                }
            }
        }(std::move(rx), n, start, done),
        asio::detached);
    auto consumer = tallyglass_core::ws_consumer::WebSocketConsumer::create(server->url("/"));
    asio::co_spawn(
        asio::make_strand(io),
        tallyglass_core::ws_consumer::ws_consumer_task(consumer, std::move(tx), std::move(stop_rx)),
        asio::detached);
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    if (const char* t = std::getenv("BENCH_THREADS")) {
        workers = std::max(1, std::atoi(t));
    }
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    auto fut = done.get_future();
    double seconds =
        fut.wait_for(std::chrono::seconds(120)) == std::future_status::ready ? fut.get() : 0;
    stop_tx.send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work.reset();
    io.stop();
    for (auto& t : threads) {
        t.join();
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::stoul(argv[1]) : 20000;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    std::vector<double> base, ours;
    for (int r = 0; r < rounds; ++r) {
        base.push_back(bare(n));
        ours.push_back(through_consumer(n));
    }
    double b = median(base), o = median(ours);
    if (b <= 0 || o <= 0) {
        std::fprintf(stderr, "a run did not finish\n");
        return 1;
    }
    std::printf("messages per run: %zu, rounds: %d (medians)\n", n, rounds);
    std::printf("bare Beast client: %10.0f alerts/s\n", n / b);
    std::printf("consumer + queue : %10.0f alerts/s\n", n / o);
    std::printf("ratio consumer/bare: %.2f\n", b / o);
    return 0;
}
