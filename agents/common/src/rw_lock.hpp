// An asynchronous reader-writer lock for coroutines on any executor: a waiting task suspends
// without blocking its thread. Requests are served in arrival order (a waiting writer holds back
// readers that come after it), so neither side starves. Waits are not cancellable.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere_common {

class RwLock {
  public:
    // Holds a read or write lock until destroyed (or released).
    class Guard {
      public:
        Guard() = default;
        Guard(RwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), writer_(o.writer_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
                writer_ = o.writer_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (lock_ != nullptr) {
                std::exchange(lock_, nullptr)->unlock(writer_);
            }
        }
        bool owns() const { return lock_ != nullptr; }

      private:
        RwLock* lock_ = nullptr;
        bool writer_ = false;
    };

    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<Guard> read() { return acquire(false); }
    boost::asio::awaitable<Guard> write() { return acquire(true); }

    // Immediate attempts; an empty guard when the lock is not free.
    Guard try_read() { return try_acquire(false); }
    Guard try_write() { return try_acquire(true); }

  private:
    struct Waiter {
        bool writer;
        std::move_only_function<void()> grant;  // posts the completion
    };

    bool free_for(bool writer) const {
        if (writer_held_ || !waiters_.empty()) {
            return false;
        }
        return !writer || readers_ == 0;
    }
    void take(bool writer) {
        if (writer) {
            writer_held_ = true;
        } else {
            ++readers_;
        }
    }

    Guard try_acquire(bool writer) {
        std::lock_guard lock(mutex_);
        if (!free_for(writer)) {
            return Guard();
        }
        take(writer);
        return Guard(this, writer);
    }

    boost::asio::awaitable<Guard> acquire(bool writer) {
        {
            std::lock_guard lock(mutex_);
            if (free_for(writer)) {
                take(writer);
                co_return Guard(this, writer);
            }
        }
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, writer](auto handler) {
                std::lock_guard lock(mutex_);
                if (free_for(writer)) {  // released meanwhile
                    take(writer);
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, std::move(handler));
                    return;
                }
                waiters_.push_back(Waiter{writer, [h = std::move(handler)]() mutable {
                                              auto ex = boost::asio::get_associated_executor(h);
                                              boost::asio::post(ex, std::move(h));
                                          }});
            },
            boost::asio::use_awaitable);
        co_return Guard(this, writer);  // the lock was taken on our behalf when granted
    }

    void unlock(bool writer) {
        std::deque<std::move_only_function<void()>> grants;
        {
            std::lock_guard lock(mutex_);
            if (writer) {
                writer_held_ = false;
            } else {
                --readers_;
            }
            // Grant the front writer alone, or every reader at the front.
            while (!waiters_.empty() && !writer_held_) {
                Waiter& w = waiters_.front();
                if (w.writer) {
                    if (readers_ != 0) {
                        break;
                    }
                    writer_held_ = true;
                } else {
                    ++readers_;
                }
                grants.push_back(std::move(w.grant));
                waiters_.pop_front();
            }
        }
        for (auto& g : grants) {
            g();
        }
    }

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_held_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace quillmere_common
