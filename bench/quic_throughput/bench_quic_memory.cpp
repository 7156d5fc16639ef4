// Resident memory of the QUIC consumer over one long connection: quic_test_server (a process of
// its own) floods tiny messages, one per stream, and the consumer here reads them into the event
// queue, which a thread drains. Prints, once a second, the messages read so far and this
// process's VmRSS, then the growth per message between the first and the last sample.
//
// Usage: bench_quic_memory [SECONDS] [MESSAGE]   (default 30 s and a Status message)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_consumer.hpp"

// Passed to posix_spawn, so the server inherits this process's environment, including
// SSL_CERT_FILE set just before.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace tallyglass_core;
using namespace std::chrono_literals;

// Returns the number after `field` in /proc/self/status (kB for VmRSS and VmHWM), or -1 when the
// field is absent. strtol skips the spaces before the number.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string message =
        argc > 2 ? argv[2] : std::string(R"({"type":"Status","data":{"connected":true}})");

    // Naming the directory by pid keeps concurrent runs apart. The directory is removed at the end
    // of a normal run.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tallyglass-quic-memory-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string certs = (dir / "certs").string();
    // The certificate script runs through the shell. If it fails, the run ends with 1 before the
    // server starts.
    if (std::system((std::string(TALLYGLASS_MAKE_CERTS) + " " + certs).c_str()) != 0) {
        return 1;
    }
    ::setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);
    const std::string msg_file = (dir / "message.json").string();
    // The temporary stream flushes and closes at the end of this statement, before the server is
    // spawned and reads the file.
    std::ofstream(msg_file) << message;
    const std::string port_file = (dir / "port").string();

    std::vector<std::string> args = {QUIC_TEST_SERVER,
                                     "--cert",
                                     certs + "/server.pem",
                                     "--key",
                                     certs + "/server-key.pem",
                                     "--port-file",
                                     port_file,
                                     "flood",
                                     msg_file};
    std::vector<char*> cargs;
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t server = 0;
    if (posix_spawn(&server, cargs[0], nullptr, nullptr, cargs.data(), environ) != 0) {
        return 1;
    }
    std::string port;
    // Waits up to 200 × 50 ms = 10 s for the server to write its port file. An empty line means
    // the port is not written yet.
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(port_file);
        std::getline(in, port);
    }
    if (port.empty()) {
        ::kill(server, SIGTERM);
        return 1;
    }

    asio::io_context io;
    // The work guard keeps io.run() from returning before the consumer coroutine is spawned.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto [tx, rx] =
        consumer::bounded_channel<consumer::AlertEvent>(consumer::EVENT_CHANNEL_CAPACITY);
    auto [stx, srx] = consumer::shutdown_channel();
    auto c = quic_consumer::QuicConsumer::create("quic://127.0.0.1:" + port, "bench");
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> draining{true};
    // Stands in for the event queue's reader: it counts events and discards them, sleeping 50 µs
    // when the queue is empty, so the bounded queue keeps being emptied.
    std::thread drain([&] {
        while (draining) {
            if (auto ev = rx.try_recv()) {
                received.fetch_add(1, std::memory_order_relaxed);
            } else {
                std::this_thread::sleep_for(50us);
            }
        }
    });
    // Runs the consumer on a strand of io. The future lets main wait with a timeout.
    auto done = asio::co_spawn(
        asio::make_strand(io),
        [&]() -> consumer::OnStrand<Result<>> {
            co_return co_await c.connect_and_consume(tx, srx);
        },
        asio::use_future);

    std::printf("%6s %12s %10s\n", "s", "messages", "VmRSS KiB");
    std::uint64_t first_msgs = 0;
    long first_rss = 0;
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(1s);
        const std::uint64_t n = received.load();
        const long rss = status_kib("VmRSS:");
        std::printf("%6d %12llu %10ld\n", s, static_cast<unsigned long long>(n), rss);
        std::fflush(stdout);
        // The two-second sample is the baseline, so memory taken during start-up is not counted as
        // growth.
        if (s == 2) {
            first_msgs = n;
            first_rss = rss;
        }
        if (s == seconds && n > first_msgs) {
            // The figure is (rss − first_rss) KiB × 1024 / messages since the baseline. For
            // example, 2048 KiB more over 1,048,576 messages gives 2.0 bytes per message.
            std::printf(
                "growth from 2 s on: %.1f bytes per message; VmHWM %ld KiB\n",
                static_cast<double>(rss - first_rss) * 1024.0 / static_cast<double>(n - first_msgs),
                status_kib("VmHWM:"));
        }
    }
    // Signals shutdown, then gives the consumer 10 s to return.
    stx.send(true);
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    // Draining stops only after the consumer has ended or timed out, so it never blocks on a full
    // queue.
    draining = false;
    drain.join();
    // Dropping the work guard lets io.run() return once its work is done. If the consumer did not
    // end, stop() forces the runner thread out so join() returns.
    work.reset();
    if (!ended) {
        io.stop();
    }
    runner.join();
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
