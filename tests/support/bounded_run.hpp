// Waiting for a coroutine with a bound.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

// Spawns `task` (an awaitable, or a function returning one) on `where` (an executor, or an
// execution context whose threads run it) and waits, at most `limit`, for its result. A task
// still running then may still use the caller's objects: the failure is reported, with what
// `report` adds, and the process ends at once rather than hang the suite.
template <class Where, class Task>
auto run_bounded(Where&& where, Task&& task,
                 std::chrono::milliseconds limit = std::chrono::seconds(10),
                 const std::function<std::string()>& report = {}) {
    auto done = boost::asio::co_spawn(std::forward<Where>(where), std::forward<Task>(task),
                                      boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out after " << limit.count() << " ms"
                      << (report ? "; " + report() : std::string());
        std::abort();
    }
    return done.get();
}

}  // namespace test_support
