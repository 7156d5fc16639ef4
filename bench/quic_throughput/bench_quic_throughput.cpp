// Messages per second from the QUIC test server through the consumer into the event queue, next
// to the cost of decoding the same message alone (the baseline of the same run), and the
// resident memory that one connection gains per message within its stream budget (ngtcp2 0.12
// keeps finished streams until the connection ends; bench_quic_memory follows a long run).
#include <benchmark/benchmark.h>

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
#include <boost/asio/use_future.hpp>

#include "quic_consumer.hpp"
#include "quic_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tallyglass_core;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string& alert_text() {
    static const std::string text = slurp(std::string(TALLYGLASS_FIXTURES) + "/server_alert.json");
    return text;
}

const std::string& certs() {
    static const std::string dir = [] {
        auto d = (std::filesystem::temp_directory_path() /
                  ("tallyglass-quic-bench-" + std::to_string(::getpid())))
                     .string();
        const std::string cmd = std::string(TALLYGLASS_MAKE_CERTS) + " " + d;
        if (std::system(cmd.c_str()) != 0) {
            std::abort();
        }
        ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

long rss_bytes() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// One connection that receives `n` alert messages; returns the seconds it took and the RSS growth.
std::pair<double, long> run_connection(std::size_t n) {
    quic_test::Options o;
    o.cert_file = certs() + "/server.pem";
    o.key_file = certs() + "/server-key.pem";
    std::vector<quic_test::Step> script;
    script.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        script.push_back(quic_test::Step::message(alert_text()));
    }
    o.scripts = {std::move(script)};
    quic_test::QuicTestServer server(std::move(o));
    if (server.start()) {
        std::abort();
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto [tx, rx] =
        consumer::bounded_channel<consumer::AlertEvent>(consumer::EVENT_CHANNEL_CAPACITY);
    auto [stx, srx] = consumer::shutdown_channel();
    auto c = quic_consumer::QuicConsumer::create(
        "quic://127.0.0.1:" + std::to_string(server.port()), "bench");
    const long rss_before = rss_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(
        asio::make_strand(io),
        [&]() -> consumer::OnStrand<Result<>> {
            co_return co_await c.connect_and_consume(tx, srx);
        },
        asio::use_future);
    std::size_t rows = 0;
    while (rows < n) {
        if (auto ev = rx.try_recv()) {
            rows += ev->value.index() == 1;
        } else {
            std::this_thread::yield();
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long grown = rss_bytes() - rss_before;
    stx.send(true);
    done.wait();
    work.reset();
    runner.join();
    return {secs, grown};
}

void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto m = quic_consumer::ServerMessage::from_json_text(alert_text());
        benchmark::DoNotOptimize(m);
    }
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly);

void BM_QuicThroughput(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    double total = 0;
    for (auto _ : state) {
        auto [secs, grown] = run_connection(n);
        state.SetIterationTime(secs);
        total += secs;
        benchmark::DoNotOptimize(grown);
    }
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(n * state.iterations()) / total);
}
BENCHMARK(BM_QuicThroughput)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Resident growth per message over a long connection, against a short one in the same run.
void BM_QuicMemoryPerMessage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    long short_growth = 0, long_growth = 0;
    for (auto _ : state) {
        short_growth = run_connection(n / 10).second;
        long_growth = run_connection(n).second;
    }
    state.counters["bytes_per_msg"] =
        static_cast<double>(long_growth - short_growth) / static_cast<double>(n - n / 10);
}
BENCHMARK(BM_QuicMemoryPerMessage)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
