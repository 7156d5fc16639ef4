/*
 * Runs a consumer's attempts in a loop and maps decoded server messages onto alert events; the
 * consumer supplies its log texts and a callable for one connection.
 */
#include "server_feed.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "reconnect.hpp"

namespace tallyglass_core::server_feed {

namespace log = quillmere_common::log;
using consumer::AlertEvent;
using server_message::ServerMessage;

consumer::OnStrand<Result<>> run_attempts(
    const Texts& texts, const consumer::EventSender& event_tx,
    consumer::ShutdownReceiver& shutdown_rx,
    const std::function<consumer::OnStrand<Result<>>()>& connect_and_consume) {
    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info(fmt::runtime(texts.stop_line));
            co_return Result<>{};
        }
        // A successful attempt means the flag ended the connection, so the loop stops without
        // logging or waiting.
        auto attempt = co_await connect_and_consume();
        if (attempt) {
            co_return Result<>{};
        }
        const std::string& message = attempt.error().message();
        if (texts.message_from_peer) {
            log::error(fmt::runtime(texts.error_line), log::peer(message));
        } else {
            log::error(fmt::runtime(texts.error_line), message);
        }
        // Every failed attempt reports Disconnected before the pause.
        co_await consumer::send_event<AlertEvent::Disconnected>(event_tx);
        if (co_await consumer::reconnect_wait(shutdown_rx, consumer::RECONNECT_DELAY,
                                              consumer::on_strand)) {
            log::info(fmt::runtime(texts.reconnect_line));
            continue;
        }
        // The wait ended by a flag change: a raised flag stops the loop; otherwise the loop goes
        // round and attempts again at once, without a pause.
        if (shutdown_rx.borrow()) {
            co_return Result<>{};
        }
    }
}

std::optional<ServerMessage> decode(std::string_view text, const Texts& texts) {
    auto decoded = ServerMessage::from_json_text(text);
    if (!decoded) {
        // parse_lines is dereferenced without a check, so every consumer's Texts must set it; both
        // the reason and the received text pass through log::peer.
        if (texts.parse_lines->admit(log::Level::Warn)) {
            log::warn(fmt::runtime(texts.parse_line), log::peer(decoded.error().message()),
                      log::peer(text));
        }
        return std::nullopt;
    }
    return std::move(*decoded);
}

std::optional<AlertEvent> event_for(ServerMessage&& message, const Texts& texts) {
    auto& value = message.value;
    if (auto* alert = std::get_if<ServerMessage::Alert>(&value)) {
        // The row is moved out of its wrapper into the event.
        return AlertEvent{AlertEvent::Row{std::move(alert->data.row)}};
    }
    if (auto* news = std::get_if<ServerMessage::NewsContext>(&value)) {
        log::debug(fmt::runtime(texts.news_line), log::peer(news->data.symbol));
        return AlertEvent{AlertEvent::News{std::move(news->data)}};
    }
    if (auto* status = std::get_if<ServerMessage::Status>(&value)) {
        log::debug(fmt::runtime(texts.status_line), status->connected);
        if (status->connected) {
            return AlertEvent{AlertEvent::Connected{}};
        }
        return AlertEvent{AlertEvent::Disconnected{}};
    }
    // Only a Ping reaches here, since the three other alternatives return above.
    return std::nullopt;
}

}  // namespace tallyglass_core::server_feed
