// The strand a consumer task runs on, carried in the type of the task's coroutines.
//
// A task races its waits (the flag against the stream, the timer against the flag); the runtime's
// cancellation of the losing branch is not safe against that branch running on another worker
// thread at the same moment, so the branches of one task must never run at the same time. Every
// coroutine of a task is an OnStrand<T>: its executor is the task's strand by type, so whatever
// it starts (a raced branch, a watcher, a timer) runs on that strand.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyglass_core::consumer {

// A strand of the runtime.
using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A coroutine of a task, on the task's strand.
template <class T = void>
using OnStrand = boost::asio::awaitable<T, TaskStrand>;

// The completion token of an operation awaited in an OnStrand coroutine
// (co_await shutdown_rx.changed(on_strand)).
inline constexpr boost::asio::use_awaitable_t<TaskStrand> on_strand;

// Awaits a coroutine of the type-erased kind (the broker access's) from a task's coroutine: it
// runs as a coroutine of its own on the task's strand.
template <class T>
OnStrand<T> on_this_strand(boost::asio::awaitable<T> op) {
    co_return co_await boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                             std::move(op), on_strand);
}

}  // namespace tallyglass_core::consumer
