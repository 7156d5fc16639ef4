// The main loop: redraw on a tick, feed the view with the consumer's events, quit on a key.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alert_event.hpp"
#include "watch_flag.hpp"

namespace tallyglass_tui::event_loop {

// What the view is told about breaking news of one symbol.
struct NewsUpdate {
    std::string symbol;
    std::string headline;
    std::optional<std::string> time;
    std::vector<std::string> keywords;
    std::optional<float> sentiment;
};

// The update a news context leads to: none without breaking news; the first article's headline
// and time, or "Breaking news available" and no time when it lists no article.
std::optional<NewsUpdate> news_update(const quillmere_types_news::NewsContext& news);

// A fixed-period ticker whose first tick is due at once; a missed tick is due as soon as it is
// looked at, one per missed period.
class Ticker {
  public:
    using clock = std::chrono::steady_clock;
    explicit Ticker(clock::duration period) : period_(period), next_(clock::now()) {}
    bool due() const { return clock::now() >= next_; }
    void take() { next_ += period_; }
    clock::time_point next() const { return next_; }

  private:
    clock::duration period_;
    clock::time_point next_;
};

// How often the loop tries again to write a frame that found no room in the output.
inline constexpr std::chrono::milliseconds OUTPUT_RETRY{10};

// Runs until a quit key (which raises the flag) or until the event queue is closed and empty.
// Each round waits for the tick, the queue and the keys at once; when several are ready, the
// one served is picked at random, and the others keep what they hold for a later round. While
// the display's output has no room, the wait also ends every OUTPUT_RETRY to write more of it;
// the loop itself never waits for the output.
//
// Display: render(), add_alert(AlertRow), update_news_context(symbol, headline, time, keywords,
// sentiment), output_blocked() and retry_output(). Keys: try_next() -> optional<Key>, and
// wait_ready(), cancellable and taking nothing, which after the end of the input completes only by
// cancellation. is_quit(const Key&) tells the quit keys.
template <class Display, class Keys, class IsQuit>
boost::asio::awaitable<void> run(Display& display, tallyglass_core::consumer::EventReceiver& events,
                                 Keys& keys, Ticker& ticker,
                                 tallyglass_core::consumer::ShutdownSender& shutdown_tx,
                                 IsQuit is_quit) {
    using namespace boost::asio::experimental::awaitable_operators;
    using tallyglass_core::consumer::AlertEvent;
    using Key = typename decltype(keys.try_next())::value_type;

    auto exec = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(exec);
    std::minstd_rand rng(std::random_device{}());

    std::optional<AlertEvent> pending_event;
    std::optional<Key> pending_key;
    bool yielded = false;  // the last round found nothing ready and let queued tasks run

    for (;;) {
        if (display.output_blocked()) {
            display.retry_output();
        }
        if (!pending_event) {
            pending_event = events.try_recv();
        }
        const bool events_closed = !pending_event && events.is_closed();
        if (!pending_key) {
            pending_key = keys.try_next();
        }

        enum Source { Tick, Event, KeyPress };
        Source ready[3];
        int n = 0;
        if (ticker.due()) {
            ready[n++] = Tick;
        }
        if (pending_event || events_closed) {
            ready[n++] = Event;
        }
        if (pending_key) {
            ready[n++] = KeyPress;
        }

        if (n == 0) {
            // Nothing ready: first let the tasks already queued behind this one run (a burst's
            // next event is usually among them), and race the three waits only if that brought
            // nothing.
            if (!yielded) {
                yielded = true;
                co_await boost::asio::post(exec, boost::asio::use_awaitable);
                continue;
            }
            yielded = false;
            auto wake = ticker.next();
            if (display.output_blocked()) {
                wake = std::min(wake, Ticker::clock::now() + OUTPUT_RETRY);
            }
            timer.expires_at(wake);
            auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_await (std::move(tick) || events.wait_ready() || keys.wait_ready());
            continue;
        }

        yielded = false;
        const Source chosen =
            n == 1 ? ready[0] : ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];
        switch (chosen) {
            case Tick:
                ticker.take();
                display.render();
                break;
            case Event: {
                if (!pending_event) {
                    co_return;  // closed and empty: the consumer has ended
                }
                AlertEvent event = std::move(*pending_event);
                pending_event.reset();
                if (auto* e = std::get_if<AlertEvent::Evaluated>(&event.value)) {
                    display.add_alert(
                        tallyglass_core::formatter::AlertRow::from_evaluated(e->alert));
                } else if (auto* r = std::get_if<AlertEvent::Row>(&event.value)) {
                    display.add_alert(std::move(r->row));
                } else if (auto* news = std::get_if<AlertEvent::News>(&event.value)) {
                    if (auto u = news_update(news->news)) {
                        display.update_news_context(u->symbol, u->headline, u->time, u->keywords,
                                                    u->sentiment);
                    }
                }
                break;
            }
            case KeyPress: {
                Key key = std::move(*pending_key);
                pending_key.reset();
                if (is_quit(key)) {
                    shutdown_tx.send(true);
                    co_return;
                }
                break;
            }
        }
    }
}

}  // namespace tallyglass_tui::event_loop
