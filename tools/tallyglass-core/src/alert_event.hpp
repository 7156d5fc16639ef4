// What a consumer sends to the main loop, and the two channel ends every consumer holds.
#pragma once

#include <string>
#include <variant>

#include "evaluated_alert.hpp"
#include "event_queue.hpp"
#include "formatter.hpp"
#include "news_context.hpp"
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

}  // namespace tallyglass_core::consumer
