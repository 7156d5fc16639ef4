// A spawned task whose result can be awaited (its join handle).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "error_chain.hpp"
#include "event_queue.hpp"
#include "task_strand.hpp"

namespace tallyglass_core::consumer {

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

// Runs `task` on a new strand of the runtime that `runtime` belongs to; the handle reports its
// result.
inline TaskHandle spawn_task(const boost::asio::io_context::executor_type& runtime,
                             OnStrand<Result<>> task) {
    auto [tx, rx] = bounded_channel<Result<>>(1);
    boost::asio::co_spawn(
        boost::asio::make_strand(runtime),
        [](OnStrand<Result<>> t, Sender<Result<>> done) -> OnStrand<> {
            Result<> r = fail("task ended abnormally");
            try {
                r = co_await std::move(t);
            } catch (const std::exception& e) {
                r = fail(std::string("task ended abnormally: ") + e.what());
            }
            co_await done.send(std::move(r), on_strand);
        }(std::move(task), std::move(tx)),
        boost::asio::detached);
    return TaskHandle(std::move(rx));
}

}  // namespace tallyglass_core::consumer
