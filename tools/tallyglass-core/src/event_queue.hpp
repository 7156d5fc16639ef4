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

#include <boost/asio/this_coro.hpp>

#include "async_signal.hpp"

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
    WaiterList room_waiters;  // senders waiting for room
    WaiterList item_waiters;  // the receiver waiting for an item or the close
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

    // Waits for room; true when queued, false (value dropped) when the receiver is closed or gone.
    boost::asio::awaitable<bool> send(T value) {
        auto exec = co_await boost::asio::this_coro::executor;
        auto& s = *state_;
        for (;;) {
            std::shared_ptr<WaiterList::Channel> ch;
            WaiterList::Handle h;
            {
                std::lock_guard lock(s.mutex);
                if (s.receiver_closed) {
                    co_return false;
                }
                if (s.items.size() < s.capacity) {
                    s.items.push_back(std::move(value));
                    s.item_waiters.notify_all();
                    co_return true;
                }
                h = s.room_waiters.add(exec);
                ch = WaiterList::channel(h);
            }
            co_await WaiterList::wait(ch);
            {
                std::lock_guard lock(s.mutex);
                s.room_waiters.remove(h);
            }
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                co_return false;
            }
        }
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
    boost::asio::awaitable<void> wait_ready() {
        auto exec = co_await boost::asio::this_coro::executor;
        auto& s = *state_;
        for (;;) {
            std::shared_ptr<WaiterList::Channel> ch;
            WaiterList::Handle h;
            {
                std::lock_guard lock(s.mutex);
                if (!s.items.empty() || s.senders == 0) {
                    co_return;
                }
                h = s.item_waiters.add(exec);
                ch = WaiterList::channel(h);
            }
            co_await WaiterList::wait(ch);
            {
                std::lock_guard lock(s.mutex);
                s.item_waiters.remove(h);
            }
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) {
                co_return;
            }
        }
    }

    // The next item, or nothing once the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto item = try_recv()) {
                co_return item;
            }
            if (is_closed()) {
                co_return std::nullopt;
            }
            co_await wait_ready();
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
