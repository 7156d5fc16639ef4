// Most-recent-first store with a fixed limit: adding puts an item first and, at the limit,
// drops the oldest. Room is reserved up front (up to a cap), so a store that stays within the
// reservation never reallocates; adding and dropping take constant time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tallyglass_tui::display {

template <class T>
class AlertRing {
  public:
    AlertRing(std::size_t limit, std::size_t reserve_cap) : limit_(limit) {
        slots_.reserve(std::min(limit, reserve_cap));
    }

    // Puts `item` first; beyond the limit the oldest item is dropped (with limit 0, `item`).
    void push_front(T item) {
        if (limit_ == 0) {
            return;
        }
        if (slots_.size() < limit_) {
            slots_.push_back(std::move(item));
            newest_ = slots_.size() - 1;
            return;
        }
        newest_ = (newest_ + 1) % slots_.size();
        slots_[newest_] = std::move(item);
    }

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    std::size_t limit() const { return limit_; }
    std::size_t reserved() const { return slots_.capacity(); }

    // The i-th item, 0 being the newest.
    const T& operator[](std::size_t i) const { return slots_[physical(i)]; }
    T& operator[](std::size_t i) { return slots_[physical(i)]; }

    // Calls f on every item, oldest or newest first does not matter to the caller.
    template <class F>
    void for_each(F&& f) {
        for (auto& item : slots_) {
            f(item);
        }
    }

  private:
    std::size_t physical(std::size_t i) const {
        const std::size_t n = slots_.size();
        return (newest_ + n - i) % n;
    }

    std::size_t limit_;
    std::vector<T> slots_;
    std::size_t newest_ = 0;
};

}  // namespace tallyglass_tui::display
