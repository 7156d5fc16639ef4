// The program's asynchronous main body: start-up, main loop, shutdown.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "args.hpp"
#include "config.hpp"
#include "error_chain.hpp"
#include "startup.hpp"
#include "watch_flag.hpp"

namespace tallyglass_tui::app {

// The path of the log file.
inline constexpr const char* LOG_FILE = "/tmp/tallyglass.log";

// Longest refresh period used, so that far-off deadlines stay representable.
inline constexpr unsigned long long MAX_TICK_MS = 1'000'000'000'000ULL;

// Most rows shown (display_lines, --lines); more is refused at start-up.
inline constexpr unsigned long long MAX_DISPLAY_LINES = 10'000;

// Puts the command-line values that replace file values into the configuration.
void merge_args(const Args& args, tallyglass_core::config::Config& config);

// The connection values of a run from the command line and the file.
startup::ConnectionValues connection_values(const Args& args,
                                            const tallyglass_core::config::Config& config);

// Longest wait for the consumer to end once the run stops.
inline constexpr std::chrono::milliseconds CONSUMER_STOP_WAIT{1000};

// Waits for the interrupt signal and raises both flags (the run's, and the start-up's);
// later signals are swallowed.
boost::asio::awaitable<void> shutdown_signal_task(tallyglass_core::consumer::ShutdownSender tx,
                                                  tallyglass_core::consumer::ShutdownSender also);

// Start-up, main loop and shutdown, after the command line was parsed; the consumer task gets a
// strand of its own of `runtime`.
boost::asio::awaitable<tallyglass_core::Result<>> main_body(
    Args args, boost::asio::io_context::executor_type runtime);

// The "Error: " report of a start-up failure for standard error: each message of the chain in
// its terminal form, since causes may carry a peer's text (a broker's reply).
std::string terminal_report(const tallyglass_core::Error& error);

// The process entry: builds the runtime, runs the main body, turns its result into the exit
// status (0, 1 after a start-up failure, 2 after a usage error). Blanks the API key and the
// broker password in the process's argument area once they are parsed.
int run(int argc, char** argv);

}  // namespace tallyglass_tui::app
