// The pause between two connection attempts of a consumer.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace tallyglass_core::consumer {

inline constexpr std::chrono::seconds RECONNECT_DELAY{5};

// Races the delay against a change of the flag: true when the delay ran out first, false when
// the change-wait completed first (a change, or every sender gone). Does not read the value.
// Awaited from a task's coroutine (token on_strand) or a type-erased one.
template <class Executor = boost::asio::any_io_executor>
boost::asio::awaitable<bool, Executor> reconnect_wait(
    ShutdownReceiver& shutdown_rx, std::chrono::steady_clock::duration delay = RECONNECT_DELAY,
    boost::asio::use_awaitable_t<Executor> token = {});

extern template boost::asio::awaitable<bool> reconnect_wait(ShutdownReceiver&,
                                                            std::chrono::steady_clock::duration,
                                                            boost::asio::use_awaitable_t<>);
extern template OnStrand<bool> reconnect_wait(ShutdownReceiver&,
                                              std::chrono::steady_clock::duration,
                                              boost::asio::use_awaitable_t<TaskStrand>);

}  // namespace tallyglass_core::consumer
