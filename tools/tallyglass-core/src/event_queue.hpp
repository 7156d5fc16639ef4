// Bounded multi-producer, single-consumer queue between coroutines on any threads.
// - send() waits while the queue is full and fails at once when the receiver is closed or gone.
// - The receiver sees "closed" only after every sender is gone and it has taken every item.
// - Receiver::close() drops what is buffered and releases senders waiting for room.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "waiters.hpp"

namespace tallyglass_core::consumer {

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_closed = false;
    quillmere_common::Waiters room_waiters;  // senders waiting for room
    quillmere_common::Waiters item_waiters;  // the receiver waiting for an item or the close
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room; true when queued, false (value dropped) when the receiver is closed or gone,
    // or when the wait is cancelled. The token names the awaiting coroutine's executor type.
    template <class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<bool, Executor> send(
        T value, boost::asio::use_awaitable_t<Executor> token = {}) const {
        auto& s = *state_;
        bool queued = false;
        co_await s.room_waiters.until(
            s.mutex,
            [&] {
                if (s.receiver_closed) {
                    return true;
                }
                if (s.items.size() < s.capacity) {
                    s.items.push_back(std::move(value));
                    s.item_waiters.notify_all();
                    queued = true;
                    return true;
                }
                return false;
            },
            token);
        co_return queued;
    }

    // Releases this sending handle now (as its destructor would).
    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->item_waiters.notify_all();
            }
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the next item at once, if there is one.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // True when every sender is gone and nothing is buffered.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.empty() && state_->senders == 0;
    }

    // Completes when an item is buffered or the queue is closed; takes nothing, so it may
    // be raced and cancelled freely.
    template <class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<void, Executor> wait_ready(
        boost::asio::use_awaitable_t<Executor> token = {}) {
        auto& s = *state_;
        co_await s.item_waiters.until(
            s.mutex, [&] { return !s.items.empty() || s.senders == 0; }, token);
    }

    // The next item, or nothing once the queue is closed and empty (or the wait is cancelled).
    template <class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<std::optional<T>, Executor> recv(
        boost::asio::use_awaitable_t<Executor> token = {}) {
        for (;;) {
            if (auto item = try_recv()) {
                co_return item;
            }
            if (is_closed()) {
                co_return std::nullopt;
            }
            co_await wait_ready(token);
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                co_return std::nullopt;
            }
        }
    }

    // Closes the receiving end: buffered items are dropped and every send fails from now on.
    void close() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped.swap(state_->items);
            state_->room_waiters.notify_all();
        }
    }

  private:
    std::optional<T> take_locked() {
        auto& s = *state_;
        if (s.items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(s.items.front()));
        s.items.pop_front();
        s.room_waiters.notify_all();
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tallyglass_core::consumer
