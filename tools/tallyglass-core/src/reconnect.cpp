/*
 * Implements the reconnect pause as a race between a steady timer and the shutdown flag's
 * change-wait, instantiated for the two executor types the header declares.
 */
#include "reconnect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tallyglass_core::consumer {

template <class Executor>
boost::asio::awaitable<bool, Executor> reconnect_wait(
    ShutdownReceiver& shutdown_rx, std::chrono::steady_clock::duration delay,
    boost::asio::use_awaitable_t<Executor> token) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    // as_tuple keeps a timer error such as cancellation from throwing; the || operator completes
    // with whichever side finishes first, cancels the other, and gives a variant whose index 0 is
    // the timer.
    auto won =
        co_await (timer.async_wait(boost::asio::as_tuple(token)) || shutdown_rx.changed(token));
    co_return won.index() == 0;
}

template boost::asio::awaitable<bool> reconnect_wait(ShutdownReceiver&,
                                                     std::chrono::steady_clock::duration,
                                                     boost::asio::use_awaitable_t<>);
template OnStrand<bool> reconnect_wait(ShutdownReceiver&, std::chrono::steady_clock::duration,
                                       boost::asio::use_awaitable_t<TaskStrand>);

}  // namespace tallyglass_core::consumer
