// What the WebSocket and QUIC consumers share: the reconnect loop, and the way from a received
// text to the event it stands for. Each consumer passes its own log texts and its connection.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "alert_event.hpp"
#include "error_chain.hpp"
#include "log.hpp"
#include "server_message.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace tallyglass_core::server_feed {

// The log lines of one consumer. A "{}" stands for the value named.
struct Texts {
    std::string_view stop_line;       // info: the flag read raised before an attempt
    std::string_view error_line;      // error: an attempt failed; the failure's message
    bool message_from_peer = false;   // the failure's message is escaped and cut in the error line
    std::string_view reconnect_line;  // info: the pause ran out
    std::string_view parse_line;      // warn: a text did not decode; the reason, then the text
    quillmere_common::log::Throttle* parse_lines = nullptr;  // limits the parse lines
    std::string_view news_line;    // debug: a "NewsContext" message; its symbol
    std::string_view status_line;  // debug: a "Status" message; true or false
};

// Connects again after every failure, with the reconnect pause, until the flag is raised:
// `connect_and_consume` is one connection from connecting to its end (success only when the flag
// ended it). Always succeeds.
consumer::OnStrand<Result<>> run_attempts(
    const Texts& texts, const consumer::EventSender& event_tx,
    consumer::ShutdownReceiver& shutdown_rx,
    const std::function<consumer::OnStrand<Result<>>()>& connect_and_consume);

// Decodes one received text; a text that does not decode is logged (parse line) and skipped.
std::optional<server_message::ServerMessage> decode(std::string_view text, const Texts& texts);

// The event a server message stands for, after its debug line; nothing for a "Ping", which each
// consumer answers on its own connection.
std::optional<consumer::AlertEvent> event_for(server_message::ServerMessage&& message,
                                              const Texts& texts);

}  // namespace tallyglass_core::server_feed
