// The choice and start of the one alert source of a run.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "alert_event.hpp"
#include "config.hpp"
#include "error_chain.hpp"
#include "startup.hpp"
#include "task_handle.hpp"

namespace tallyglass_tui::consumer_start {

// Creates the consumer that the connection values name (QUIC, else WebSocket when a URL is
// given, else AMQP) and spawns its task on a strand of its own of `runtime`. Only the AMQP branch
// can fail: its broker pool connects before the task starts.
boost::asio::awaitable<tallyglass_core::Result<tallyglass_core::consumer::TaskHandle>>
start_consumer(boost::asio::io_context::executor_type runtime,
               const startup::ConnectionValues& connection,
               const tallyglass_core::config::Config& config,
               tallyglass_core::consumer::EventSender event_tx,
               tallyglass_core::consumer::ShutdownReceiver shutdown_rx);

}  // namespace tallyglass_tui::consumer_start
