// A wake-up signal for coroutines waiting on shared state guarded by a mutex.
// Register under the state's mutex, re-check the condition, then wait; wakers call
// notify_all() under the same mutex. Waits are cancellable (per-operation cancellation)
// and a cancelled wait consumes nothing.
// A woken waiter is queued as a continuation: when the waker runs on a thread of the same
// io_context, the waiter resumes on that thread once the waker's handler returns, instead of
// waking an idle thread for every signal.
#pragma once

#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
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
        auto exec = co_await boost::asio::this_coro::executor;
        co_await ch->async_receive(boost::asio::bind_executor(
            boost::asio::prefer(exec, boost::asio::execution::relationship.continuation),
            boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
    static std::shared_ptr<Channel> channel(Handle h) { return *h; }

  private:
    std::list<std::shared_ptr<Channel>> waiters_;
};

}  // namespace tallyglass_core::consumer
