#include "reconnect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyglass_core::consumer {

boost::asio::awaitable<bool> reconnect_wait(ShutdownReceiver& shutdown_rx,
                                            std::chrono::steady_clock::duration delay) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    auto won = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                         shutdown_rx.changed());
    co_return won.index() == 0;
}

}  // namespace tallyglass_core::consumer
