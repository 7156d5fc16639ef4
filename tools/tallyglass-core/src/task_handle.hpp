// A spawned task whose result can be awaited (its join handle).
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error_chain.hpp"
#include "event_queue.hpp"

namespace tallyglass_core::consumer {

namespace detail {

template <unsigned Bits>
using PlainExecutor = boost::asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

// Calls `f` with the strand that `ex` holds, if it holds one of the runtime's strands.
template <unsigned Bits = 0, class F>
bool with_strand(const boost::asio::any_io_executor& ex, F&& f) {
    if constexpr (Bits < 8) {
        if (const auto* s = ex.target<boost::asio::strand<PlainExecutor<Bits>>>()) {
            f(*s);
            return true;
        }
        return with_strand<Bits + 1>(ex, std::forward<F>(f));
    } else {
        if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
            f(*s);
            return true;
        }
        return false;
    }
}

// The executor under the strands of `ex`.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
    boost::asio::any_io_executor base = ex;
    while (with_strand(base, [&](const auto& s) { base = s.get_inner_executor(); })) {
    }
    return base;
}

}  // namespace detail

// Runs `task` on a strand: the one it already runs on, or a new one. A task races its waits
// (the flag against the stream, the timer against the flag); the runtime's cancellation of the
// losing branch is not safe against that branch running on another worker thread at the same
// moment, so the branches of one task must never run at the same time.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
    auto exec = co_await boost::asio::this_coro::executor;
    if (detail::with_strand(exec, [](const auto&) {})) {
        co_return co_await std::move(task);
    }
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(exec), std::move(task),
                                             boost::asio::use_awaitable);
}

class TaskHandle {
  public:
    explicit TaskHandle(Receiver<Result<>> rx) : rx_(std::move(rx)) {}

    // The task's result; an abnormal end (an escaped exception) is an error.
    boost::asio::awaitable<Result<>> join() {
        // (The result is named before it is tested: g++ 12 miscompiles a co_await in a condition.)
        std::optional<Result<>> r = co_await rx_.recv();
        if (r.has_value()) {
            co_return std::move(*r);
        }
        co_return fail("task ended abnormally");
    }

  private:
    Receiver<Result<>> rx_;
};

// Runs `task` on a new strand of the runtime under `exec` (beside, not inside, a strand that
// `exec` may be); the handle reports its result.
template <class Executor>
TaskHandle spawn_task(const Executor& exec, boost::asio::awaitable<Result<>> task) {
    auto [tx, rx] = bounded_channel<Result<>>(1);
    boost::asio::co_spawn(
        boost::asio::make_strand(detail::base_executor(exec)),
        [](boost::asio::awaitable<Result<>> t,
           Sender<Result<>> done) -> boost::asio::awaitable<void> {
            Result<> r = fail("task ended abnormally");
            try {
                r = co_await std::move(t);
            } catch (const std::exception& e) {
                r = fail(std::string("task ended abnormally: ") + e.what());
            }
            co_await done.send(std::move(r));
        }(std::move(task), std::move(tx)),
        boost::asio::detached);
    return TaskHandle(std::move(rx));
}

}  // namespace tallyglass_core::consumer
