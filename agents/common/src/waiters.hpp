// Coroutines waiting for a condition of state that a mutex guards: an asynchronous condition
// variable for coroutines on any executor, woken from any thread.
//
// A wait runs its step with the mutex held, at once and again after every notify_all(), until the
// step reports that it is done. Waits are cancellable (per-operation cancellation, as when a wait
// loses a race), and a cancelled wait never runs its step again: a step that takes something (an
// item, a change) takes nothing then, so a raced wait can lose without losing what it waited for.
//
// A woken waiter is queued as a continuation: when the waker runs on a thread of the waiter's
// io_context, the waiter resumes on that thread once the waker's handler returns, instead of an
// idle thread being woken for every signal.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_common {

class Waiters {
  public:
    Waiters() = default;
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    // Waits until `step()`, run with `mutex` held, returns true; completes with true then, or with
    // false once the wait is cancelled. The token names the executor type of the awaiting
    // coroutine (use_awaitable for a type-erased one).
    template <class Step, class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<bool, Executor> until(
        std::mutex& mutex, Step step, boost::asio::use_awaitable_t<Executor> token = {}) {
        auto exec = co_await boost::asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Channel> signal;
            Handle entry;
            {
                std::lock_guard lock(mutex);
                if (step()) {
                    co_return true;
                }
                entry = waiting_.insert(waiting_.end(), std::make_shared<Channel>(exec, 1));
                signal = *entry;
            }
            co_await signal->async_receive(boost::asio::bind_executor(
                boost::asio::prefer(exec, boost::asio::execution::relationship.continuation),
                boost::asio::as_tuple(token)));
            {
                std::lock_guard lock(mutex);
                waiting_.erase(entry);
            }
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                co_return false;
            }
        }
    }

    // Wakes every waiting coroutine; call with the mutex held.
    void notify_all() {
        for (auto& w : waiting_) {
            w->try_send(boost::system::error_code{});
        }
    }

  private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    using Handle = std::list<std::shared_ptr<Channel>>::iterator;

    std::list<std::shared_ptr<Channel>> waiting_;
};

}  // namespace quillmere_common
