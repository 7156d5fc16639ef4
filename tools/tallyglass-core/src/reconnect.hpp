// The pause between two connection attempts of a consumer.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "watch_flag.hpp"

namespace tallyglass_core::consumer {

inline constexpr std::chrono::seconds RECONNECT_DELAY{5};

// Races the delay against a change of the flag: true when the delay ran out first, false when
// the change-wait completed first (a change, or every sender gone). Does not read the value.
boost::asio::awaitable<bool> reconnect_wait(
    ShutdownReceiver& shutdown_rx, std::chrono::steady_clock::duration delay = RECONNECT_DELAY);

}  // namespace tallyglass_core::consumer
