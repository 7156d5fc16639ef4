// A watched boolean: the shutdown flag. Senders write the value; the receiver reads it or
// waits for a change written since it last consumed one (also a change written before the
// wait began). The wait fails at once when every sender is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "waiters.hpp"

namespace tallyglass_core::consumer {

namespace detail {
struct FlagState {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
    quillmere_common::Waiters waiters;
};
}  // namespace detail

class ShutdownSender {
  public:
    explicit ShutdownSender(std::shared_ptr<detail::FlagState> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    ShutdownSender(const ShutdownSender& o) : ShutdownSender(o.state_) {}
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~ShutdownSender() { release(); }

    // Writes the value; false (value dropped) when the receiver is gone.
    bool send(bool value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->value = value;
        ++state_->version;
        state_->waiters.notify_all();
        return true;
    }

    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->waiters.notify_all();
            }
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::FlagState> state_;
};

class ShutdownReceiver {
  public:
    explicit ShutdownReceiver(std::shared_ptr<detail::FlagState> s)
        : state_(std::move(s)), seen_(state_->version) {}
    ShutdownReceiver(ShutdownReceiver&&) noexcept = default;
    ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;
    ShutdownReceiver(const ShutdownReceiver&) = delete;
    ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
    ~ShutdownReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
        }
    }

    // The current value; consumes no change.
    bool borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // True once a change not yet consumed is there (and consumes it); false at once when
    // every sender is gone. Cancellable: a cancelled wait consumes nothing (returns false). The
    // token names the awaiting coroutine's executor type.
    template <class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<bool, Executor> changed(
        boost::asio::use_awaitable_t<Executor> token = {}) {
        auto& s = *state_;
        bool seen = false;
        co_await s.waiters.until(
            s.mutex,
            [&] {
                if (s.version != seen_) {
                    seen_ = s.version;
                    seen = true;
                    return true;
                }
                return s.senders == 0;
            },
            token);
        co_return seen;
    }

  private:
    std::shared_ptr<detail::FlagState> state_;
    std::uint64_t seen_ = 0;
};

inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel(bool initial = false) {
    auto state = std::make_shared<detail::FlagState>();
    state->value = initial;
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

}  // namespace tallyglass_core::consumer
