// What a consumer sends to the main loop, and the two channel ends every consumer holds.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "evaluated_alert.hpp"
#include "event_queue.hpp"
#include "formatter.hpp"
#include "news_context.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace tallyglass_core::consumer {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 1000;

struct AlertEvent {
    struct Evaluated {
        quillmere_types_alerts::EvaluatedAlert alert;
    };
    struct Row {
        formatter::AlertRow row;
    };
    struct News {
        quillmere_types_news::NewsContext news;
    };
    struct Connected {};
    struct Disconnected {};
    struct Error {
        std::string message;
    };
    std::variant<Evaluated, Row, News, Connected, Disconnected, Error> value;
};

using EventSender = Sender<AlertEvent>;
using EventReceiver = Receiver<AlertEvent>;

// The send of every consumer: waits for room; false (the event dropped) when the receiving end is
// closed or gone, which the consumer ignores. Awaited as co_await send_event(tx, std::move(event))
// or co_await send_event<AlertEvent::Row>(tx, std::move(row)).
//
// Plain functions, not coroutines: g++ 12 destroys twice an aggregate temporary in a co_await
// operand (co_await tx.send(AlertEvent{...})), so the event is built here and the caller awaits
// only the send.
inline OnStrand<bool> send_event(const EventSender& tx, AlertEvent&& event) {
    return tx.send(std::move(event), on_strand);
}
template <class Kind, class... Args>
OnStrand<bool> send_event(const EventSender& tx, Args&&... args) {
    AlertEvent event{Kind{std::forward<Args>(args)...}};
    return tx.send(std::move(event), on_strand);
}

}  // namespace tallyglass_core::consumer
