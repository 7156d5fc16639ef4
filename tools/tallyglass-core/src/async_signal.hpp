// A wake-up signal for coroutines waiting on shared state guarded by a mutex.
// Register under the state's mutex, re-check the condition, then wait; wakers call
// notify_all() under the same mutex. Waits are cancellable (per-operation cancellation)
// and a cancelled wait consumes nothing.
#pragma once

#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyglass_core::consumer {

class WaiterList {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    using Handle = std::list<std::shared_ptr<Channel>>::iterator;

    // Call with the state's mutex held.
    Handle add(const boost::asio::any_io_executor& exec) {
        return waiters_.insert(waiters_.end(), std::make_shared<Channel>(exec, 1));
    }
    // Call with the state's mutex held.
    void remove(Handle h) { waiters_.erase(h); }
    // Call with the state's mutex held.
    void notify_all() {
        for (auto& w : waiters_) {
            w->try_send(boost::system::error_code{});
        }
    }
    // Call without the mutex; the channel stays alive through the shared pointer.
    static boost::asio::awaitable<void> wait(std::shared_ptr<Channel> ch) {
        co_await ch->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    static std::shared_ptr<Channel> channel(Handle h) { return *h; }

private:
    std::list<std::shared_ptr<Channel>> waiters_;
};

}  // namespace tallyglass_core::consumer
