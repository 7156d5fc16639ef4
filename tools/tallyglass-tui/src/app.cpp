#include "app.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "alert_event.hpp"
#include "consumer_start.hpp"
#include "display.hpp"
#include "event_loop.hpp"
#include "event_queue.hpp"
#include "key_reader.hpp"
#include "log.hpp"
#include "terminal.hpp"

namespace tallyglass_tui::app {

namespace log = quillmere_common::log;
namespace peer_text = quillmere_types_core::peer_text;
using tallyglass_core::Error;
using tallyglass_core::Result;
using tallyglass_core::config::Config;
using tallyglass_core::config::DisplayMode;

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One worker per CPU this process may run on.
unsigned worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

// Redraws the view each time the terminal takes raw mode again after a stop, until `active` is
// cleared. Runs on the main body's strand, so it never overlaps the main loop's use of the view.
struct RedrawOnResume {
    explicit RedrawOnResume(boost::asio::any_io_executor exec) : pipe(exec) {}
    boost::asio::posix::stream_descriptor pipe;
    bool active = true;
};

boost::asio::awaitable<void> redraw_on_resume(std::shared_ptr<RedrawOnResume> watch,
                                              display::TerminalDisplay& display) {
    for (;;) {
        auto [ec] =
            co_await watch->pipe.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || !watch->active) {
            co_return;
        }
        char drained[64];
        while (::read(watch->pipe.native_handle(), drained, sizeof drained) > 0) {
        }
        display.render();
    }
}

}  // namespace

void merge_args(const Args& args, Config& config) {
    if (args.rabbitmq_url) {
        config.rabbitmq.url = *args.rabbitmq_url;
    }
    if (args.tier) {
        config.display.min_tier = *args.tier;
    }
    if (args.lines) {
        config.display.display_lines = *args.lines;
    }
    if (args.standard) {
        config.display.display_mode = DisplayMode::Standard;
    }
}

startup::ConnectionValues connection_values(const Args& args, const Config& config) {
    startup::ConnectionSources s;
    s.cli_websocket_url = args.websocket_url;
    s.cli_api_key = args.api_key;
    s.cli_protocol = args.protocol;
    s.cli_quic_url = args.quic_url;
    s.file_websocket_url = config.connection.websocket_url;
    s.file_api_key = config.connection.api_key;
    s.file_protocol = config.connection.protocol;
    s.file_quic_url = config.connection.quic_url;
    return startup::settle_connection(s);
}

boost::asio::awaitable<void> shutdown_signal_task(tallyglass_core::consumer::ShutdownSender tx,
                                                  tallyglass_core::consumer::ShutdownSender also) {
    auto exec = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(exec);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) {
        log::error("Failed to listen for Ctrl+C: {}", ec.message());
        co_return;
    }
    auto [wait_ec, signo] =
        co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wait_ec) {
        co_return;  // the runtime is stopping
    }
    log::info("Shutdown signal received");
    tx.send(true);
    tx.release();
    also.send(true);
    also.release();
    // Keep listening so that later signals have no effect for the rest of the run.
    for (;;) {
        auto [again_ec, again] =
            co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (again_ec) {
            co_return;
        }
    }
}

namespace {

boost::asio::awaitable<void> start_in_background(
    boost::asio::io_context::executor_type runtime, startup::ConnectionValues connection,
    Config config, tallyglass_core::consumer::EventSender event_tx,
    tallyglass_core::consumer::ShutdownReceiver shutdown_rx,
    tallyglass_core::consumer::Sender<Result<tallyglass_core::consumer::TaskHandle>> done) {
    auto started = co_await consumer_start::start_consumer(
        runtime, connection, config, std::move(event_tx), std::move(shutdown_rx));
    co_await done.send(std::move(started));
}

// The consumer's result, or success once `limit` has passed: a consumer held in a peer's wait
// (a broker that never answers a method) must not hold the exit. What it has not acknowledged
// goes back to the broker when the connection ends with the process.
boost::asio::awaitable<Result<>> join_within(tallyglass_core::consumer::TaskHandle& consumer,
                                             std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto first = co_await (consumer.join() ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) {
        co_return std::move(std::get<0>(first));
    }
    log::warn("The consumer did not stop within {} ms; stopping without it", limit.count());
    co_return Result<>{};
}

}  // namespace

boost::asio::awaitable<Result<>> main_body(Args args,
                                           boost::asio::io_context::executor_type runtime) {
    auto exec = co_await boost::asio::this_coro::executor;

    // Configuration, merged with the command line, and checked.
    auto loaded = Config::from_file(args.config);
    if (!loaded) {
        co_return std::unexpected(
            std::move(loaded.error())
                .context(fmt::format("Failed to load config from {}", args.config)));
    }
    Config config = std::move(*loaded);
    merge_args(args, config);
    if (config.display.update_interval_ms == 0) {
        co_return tallyglass_core::fail("update_interval_ms must be greater than zero");
    }
    if (config.display.display_lines > MAX_DISPLAY_LINES) {
        co_return tallyglass_core::fail(
            fmt::format("display_lines must be at most {}", MAX_DISPLAY_LINES));
    }

    log::install_file(LOG_FILE, colour_wanted());

    // Connection values and the banner.
    const startup::ConnectionValues connection = connection_values(args, config);
    if (auto checked = startup::check_connection_url(connection, config.rabbitmq.url); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    write_stderr(fmt::format("Starting Tallyglass\nConfig: {}\n{}\n\n", args.config,
                             startup::connection_line(connection, config.rabbitmq.url)));

    auto display = display::TerminalDisplay::create(config);
    display.print_header();

    auto [event_tx, event_rx] =
        tallyglass_core::consumer::bounded_channel<tallyglass_core::consumer::AlertEvent>(
            tallyglass_core::consumer::EVENT_CHANNEL_CAPACITY);
    auto [shutdown_tx, shutdown_rx] = tallyglass_core::consumer::shutdown_channel(false);
    // Ctrl+C while the consumer starts: the start is no longer awaited.
    auto [startup_stop_tx, startup_stop_rx] = tallyglass_core::consumer::shutdown_channel(false);

    boost::asio::co_spawn(exec, shutdown_signal_task(shutdown_tx, std::move(startup_stop_tx)),
                          boost::asio::detached);

    // A broker that accepts the connection and then never answers would hold the start for as
    // long as it likes, so the start runs as a task of its own and is raced with Ctrl+C.
    auto [started_tx, started_rx] =
        tallyglass_core::consumer::bounded_channel<Result<tallyglass_core::consumer::TaskHandle>>(
            1);
    boost::asio::co_spawn(exec,
                          start_in_background(runtime, connection, config, std::move(event_tx),
                                              std::move(shutdown_rx), std::move(started_tx)),
                          boost::asio::detached);
    std::optional<Result<tallyglass_core::consumer::TaskHandle>> consumer;
    {
        using namespace boost::asio::experimental::awaitable_operators;
        auto first = co_await (started_rx.recv() || startup_stop_rx.changed());
        if (first.index() == 0) {
            consumer = std::move(std::get<0>(first));
        }
    }
    if (!consumer) {
        log::info("Stopped while the consumer was starting");
        display::write_within(STDERR_FILENO, "\nTallyglass stopped\n",
                              std::chrono::milliseconds(300));
        co_return Result<>{};
    }
    if (!*consumer) {
        co_return std::unexpected(std::move(consumer->error()));
    }

    terminal::install_exit_guards();
    if (auto raw = terminal::enable_raw_mode(); !raw) {
        co_return std::unexpected(std::move(raw.error()).context("Failed to enable raw mode"));
    }

    auto keys = key_reader::KeyReader::start();
    if (!keys) {
        terminal::restore_terminal();
        co_return std::unexpected(std::move(keys.error()).context("Failed to read the keyboard"));
    }

    // A full redraw after a stop and continue.
    std::shared_ptr<RedrawOnResume> resume_watch;
    if (const int fd = terminal::redraw_fd(); fd >= 0) {
        if (const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); own >= 0) {
            resume_watch = std::make_shared<RedrawOnResume>(exec);
            resume_watch->pipe.assign(own);
            boost::asio::co_spawn(exec, redraw_on_resume(resume_watch, display),
                                  boost::asio::detached);
        }
    }

    event_loop::Ticker ticker(std::chrono::milliseconds(
        std::min<unsigned long long>(config.display.update_interval_ms, MAX_TICK_MS)));
    // A quit key, or the keyboard gone (the terminal closed): both stop the run in order.
    co_await event_loop::run(
        display, event_rx, **keys, ticker, shutdown_tx, [](const key_reader::KeyEvent& k) {
            return key_reader::is_quit_key(k) || k.code == key_reader::KeyCode::InputEnded;
        });
    if (resume_watch) {
        resume_watch->active = false;
        resume_watch->pipe.cancel();
    }

    // Shutdown: release a consumer blocked on a full queue, wait for it, give the terminal back.
    event_rx.close();
    Result<> consumer_result = co_await join_within(**consumer, CONSUMER_STOP_WAIT);
    (*keys)->stop();
    (void)terminal::disable_raw_mode();
    display.clear();
    // Bounded: a stalled terminal must not hold the exit.
    display::write_within(STDERR_FILENO, "\nTallyglass stopped\n", std::chrono::milliseconds(300));
    log::flush_write_failure_report();

    // A consumer that ended with an error (its broker set-up failed) is reported.
    co_return consumer_result;
}

std::string terminal_report(const Error& error) {
    const auto& chain = error.chain();
    Error safe(peer_text::for_terminal(chain.back()));
    for (auto outer = chain.rbegin() + 1; outer != chain.rend(); ++outer) {
        safe = std::move(safe).context(peer_text::for_terminal(*outer));
    }
    return safe.report();
}

int run(int argc, char** argv) {
    auto parsed = Args::try_parse(argc, argv);
    if (!parsed) {
        std::fputs(parsed.error().out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(parsed.error().err.c_str(), stderr);
        return parsed.error().status;
    }
    hide_secret_arguments(argc, argv);

    // The runtime lives until the process ends: tasks still pending when the main body returns
    // (the signal task, an unawaited consumer, the broker's binding check) are never torn down
    // piecemeal, they end with the process.
    static boost::asio::io_context* runtime = nullptr;
    const unsigned threads = worker_count();
    try {
        // One worker thread per CPU runs it. The scheduling hint 1 keeps a handler that a worker
        // queues on that worker instead of waking an idle one for it: the tasks hand work to
        // each other for every alert, and waking a thread per hand-off cost three quarters of
        // the throughput. Other threads still take what arrives from outside (sockets, the
        // broker's threads, the keyboard) and whatever a busy worker leaves queued.
        runtime = new boost::asio::io_context(1);
    } catch (const std::exception& e) {
        write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
        return 1;
    }

    std::optional<Result<>> outcome;
    std::exception_ptr escaped;
    boost::asio::co_spawn(boost::asio::make_strand(*runtime),
                          main_body(std::move(*parsed), runtime->get_executor()),
                          [&](std::exception_ptr e, Result<> r) {
                              if (e) {
                                  escaped = e;
                              } else {
                                  outcome = std::move(r);
                              }
                              runtime->stop();
                          });

    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([] { runtime->run(); });
    }
    runtime->run();
    for (auto& w : workers) {
        w.join();
    }

    if (escaped) {
        std::rethrow_exception(escaped);
    }
    if (outcome && !*outcome) {
        write_stderr("Error: " + terminal_report(outcome->error()) + "\n");
        return 1;
    }
    return 0;
}

}  // namespace tallyglass_tui::app
