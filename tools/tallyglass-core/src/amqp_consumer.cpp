/*
 * Consumes evaluated alerts from a RabbitMQ fanout queue and turns them into AlertEvents for the
 * main loop. `run` sets the queue up once and starts the binding check and the DLQ renewal on its
 * own strand. It then hands over to `consume_until_shutdown`, which repeatedly opens a stream,
 * sends Connected, drains deliveries through `consume_stream` and `handle_delivery`, sends
 * Disconnected and waits before the next attempt. Each alert is queued for the main loop before it
 * is acknowledged, while oversized or undecodable deliveries are nacked. The shutdown flag is read
 * before every attempt and every delivery, and `DlqRenewal` shares a `State` with its detached
 * task so that `stop()` can end it.
 */
#include "amqp_consumer.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "evaluated_alert.hpp"
#include "log.hpp"
#include "reconnect.hpp"

namespace tallyglass_core::consumer {

namespace asio = boost::asio;
namespace log = quillmere_common::log;
namespace rabbitmq = quillmere_common::rabbitmq;
using quillmere_common::amqp::Delivery;
using quillmere_common::amqp::DeliveryStream;
using quillmere_common::amqp::StreamEnd;
using quillmere_common::amqp::StreamError;

namespace {

constexpr std::uint32_t kMaxAttempts = 10;

// Lines a peer can repeat at will, one delivery each.
log::Throttle parse_failures{"Failed to parse evaluated alert"};
log::Throttle oversized_deliveries{"Rejected oversized delivery"};
log::Throttle ack_failures{"Failed to ack message"};

// A consuming attempt refused because its queue does not exist (a broker restart, an expiry).
bool is_missing_queue(std::string_view message) {
    // Both substrings must appear. For example, "Failed to start consuming: NOT_FOUND - no queue"
    // matches, while a NOT_FOUND without that prefix, such as one from a binding call, does not.
    return message.find("Failed to start consuming: ") != std::string_view::npos &&
           message.find("NOT_FOUND") != std::string_view::npos;
}

// Handles one delivery: queue the alert, then acknowledge; reject what does not decode.
// The acknowledgement is handed to the connection's thread without waiting for it: it is sent
// in order before anything later on the connection, and a failure is logged there.
OnStrand<> handle_delivery(DeliveryStream& stream, const Delivery& delivery,
                           const EventSender& event_tx) {
    // An oversized delivery is checked before decoding, because no body exists to parse.
    if (delivery.oversized) {
        // Its body was never assembled; it goes to the dead-letter queue undecoded.
        if (oversized_deliveries.admit(log::Level::Error)) {
            log::error("Rejected oversized delivery: {} bytes (limit {} bytes)", delivery.body_size,
                       quillmere_common::amqp::MAX_BODY_BYTES);
        }
        (void)co_await on_this_strand(stream.nack(delivery.delivery_tag, false));
        co_return;
    }
    // A decode failure yields an error value here; it does not throw, so the branch below can
    // nack.
    auto alert =
        quillmere_types_alerts::EvaluatedAlert::from_json_bytes(std::string_view(delivery.body));
    if (!alert) {
        if (parse_failures.admit(log::Level::Error)) {
            log::error("Failed to parse evaluated alert: {}", log::peer(alert.error().message()));
        }
        (void)co_await on_this_strand(stream.nack(delivery.delivery_tag, false));
        co_return;
    }
    // The send waits while the event channel (1000 slots) is full, which pauses consuming. The
    // delivery is acknowledged only after the send returns; a send that reports a closed receiver
    // is still followed by the ack.
    co_await send_event<AlertEvent::Evaluated>(event_tx, std::move(*alert));
    stream.ack_queued(delivery.delivery_tag, [](const std::string& failure) {
        if (ack_failures.admit(log::Level::Error)) {
            log::error("Failed to ack message: {}", log::peer(failure));
        }
    });
}

// Shutdown makes the attempt loop return success, while Failed leads to Disconnected and a
// reconnect wait.
enum class StreamOutcome { Shutdown, Failed };

// Serves the flag and the stream until the flag is raised or the stream fails or ends. The
// flag is looked at before every delivery; the two are raced only when nothing is buffered.
OnStrand<StreamOutcome> consume_stream(DeliveryStream& stream, const EventSender& event_tx,
                                       ShutdownReceiver& shutdown_rx) {
    using namespace asio::experimental::awaitable_operators;
    bool flag_alive = true;  // false once every flag sender is gone: only the stream is awaited
    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info("Shutdown signal received");
            co_return StreamOutcome::Shutdown;
        }
        // An empty result means nothing is buffered yet, not that the stream has ended; the end
        // arrives as an item of its own.
        auto item = stream.try_next();
        if (!item) {
            if (flag_alive) {
                auto won =
                    co_await (shutdown_rx.changed(on_strand) || stream.wait_ready(on_strand));
                if (won.index() == 0) {
                    flag_alive = std::get<0>(won);
                }
            } else {
                co_await stream.wait_ready(on_strand);
            }
            continue;
        }
        // Each item is a Delivery, a StreamError, or otherwise the stream's end.
        if (auto* delivery = std::get_if<Delivery>(&*item)) {
            co_await handle_delivery(stream, *delivery, event_tx);
        } else if (auto* failure = std::get_if<StreamError>(&*item)) {
            log::error("Consumer error: {}", log::peer(failure->message));
            // The failure is reported to the main loop before the attempt ends, so the display
            // sees Error and then Disconnected.
            co_await send_event<AlertEvent::Error>(event_tx, failure->message);
            co_return StreamOutcome::Failed;
        } else {
            log::warn("Consumer stream ended");
            co_return StreamOutcome::Failed;
        }
    }
}

}  // namespace

// A chain is built from the cause with this error's message as context. For example, a pool
// failure caused by a refused connection becomes the refusal with the pool message above it; an
// error without a cause becomes a single link.
Error to_error(const quillmere_common::error::QuillMereError& e) {
    if (auto cause = e.cause()) {
        return Error(std::move(*cause)).context(e.message());
    }
    return Error(e.message());
}

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(
    std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
    std::chrono::steady_clock::duration binding_check_period,
    std::chrono::steady_clock::duration dlq_renew_period) {
    // The pool is created with a single connection slot.
    rabbitmq::RabbitMQPoolConfig config{std::move(url), 1};
    auto pool = co_await rabbitmq::RabbitMQPool::create(std::move(config));
    if (!pool) {
        co_return std::unexpected(to_error(pool.error()).context("Failed to create RabbitMQ pool"));
    }
    co_return AlertConsumer(std::move(exchange), std::move(name), std::move(*pool), prefetch_count,
                            binding_check_period, dlq_renew_period);
}

std::string AlertConsumer::queue_name() const {
    return fmt::format("tallyglass-{}", name_);
}

void AlertConsumer::start_binding_maintenance(const asio::any_io_executor& exec,
                                              const std::string& queue) const {
    asio::co_spawn(
        exec,
        binding_maintenance_task(pool_, queue, exchange_, binding_check_period_, QUEUE_LIMITS),
        asio::detached);
    log::info("Started periodic binding maintenance task (every 5 minutes)");
}

OnStrand<Result<>> AlertConsumer::run(EventSender event_tx, ShutdownReceiver shutdown_rx) const {
    const std::string base = queue_name();
    // The declared queue name comes back from this call, and it is the name used for consuming,
    // the binding check and the DLQ name. `base` is still passed as the consumer tag.
    auto queue = co_await on_this_strand(pool_->setup_fanout_with_unique_queue_ttl(
        exchange_, base, QUEUE_LIMITS.queue_expires_ms, QUEUE_LIMITS.dlq_ttl_ms,
        QUEUE_LIMITS.message_ttl_ms, kMaxAttempts));
    if (!queue) {
        // A failed set-up ends the consumer; it is logged here and reported by the program.
        Error err = to_error(queue.error()).context("Failed to setup fanout consumer queue");
        log::error("Failed to setup fanout consumer queue: {}", log::peer(queue.error().message()));
        co_return std::unexpected(std::move(err));
    }
    log::info("Consuming from queue: {}", *queue);
    // The binding check and the DLQ renewal run on this task's strand, so stopping the renewal
    // here needs no hand-over.
    const TaskStrand exec = co_await asio::this_coro::executor;
    // Binding maintenance is detached and never stopped here; only the renewal below has a handle.
    start_binding_maintenance(exec, *queue);
    auto renewal = DlqRenewal::start(exec, pool_, fmt::format("{}.dlq", *queue), QUEUE_LIMITS,
                                     dlq_renew_period_);
    auto result = co_await consume_until_shutdown(*queue, event_tx, shutdown_rx);
    // The renewal is stopped on every path that leaves the consume loop, because
    // `consume_until_shutdown` only returns success.
    renewal->stop();
    co_return result;
}

OnStrand<Result<>> AlertConsumer::consume_until_shutdown(const std::string& queue,
                                                         const EventSender& event_tx,
                                                         ShutdownReceiver& shutdown_rx) const {
    const std::string base = queue_name();
    for (;;) {
        // The flag is read before every attempt, so a shutdown raised during the reconnect wait
        // stops the loop before a new connection is opened.
        if (shutdown_rx.borrow()) {
            log::info("Shutdown requested, stopping consumer");
            co_return Result<>{};
        }
        // Consuming uses the declared queue, with `base` as the consumer tag and the configured
        // prefetch count.
        auto stream = co_await on_this_strand(pool_->consume(queue, base, prefetch_count_));
        if (!stream && is_missing_queue(stream.error().message())) {
            // The queue is gone (a broker restart, say): re-create it and its binding now, with
            // the set-up's arguments, rather than wait for the next binding check.
            log::warn("Queue {} is missing, re-creating it before consuming: {}", queue,
                      log::peer(stream.error().message()));
            // The queue is re-created at most once per attempt; if the retried consume also fails,
            // it falls through to the error path below like any other failure.
            auto repaired = co_await on_this_strand(
                pool_->ensure_fanout_binding(queue, exchange_, QUEUE_LIMITS));
            if (repaired) {
                stream = co_await on_this_strand(pool_->consume(queue, base, prefetch_count_));
            } else {
                log::warn("Failed to verify binding {} -> {}: {}", queue, exchange_,
                          log::peer(repaired.error().message()));
            }
        }
        if (!stream) {
            const std::string message = stream.error().message();
            log::error("Failed to connect consumer: {}", log::peer(message));
            // A failed connection is reported to the main loop as an Error event and is then
            // followed by Disconnected.
            co_await send_event<AlertEvent::Error>(event_tx, message);
        } else {
            co_await send_event<AlertEvent::Connected>(event_tx);
            log::info("Connected to RabbitMQ, consuming from {}", queue);
            const auto outcome = co_await consume_stream(**stream, event_tx, shutdown_rx);
            stream->reset();  // closes the stream's channel; unacknowledged deliveries go back
            if (outcome == StreamOutcome::Shutdown) {
                co_return Result<>{};
            }
        }
        // Disconnected is sent after a failed connect as well as after a failed or ended stream.
        co_await send_event<AlertEvent::Disconnected>(event_tx);
        // A true result is logged as a reconnect. Otherwise, only a raised flag ends the loop, and
        // any other false result goes straight back to the next attempt.
        if (co_await reconnect_wait(shutdown_rx, RECONNECT_DELAY, on_strand)) {
            log::info("Reconnecting to RabbitMQ...");
        } else if (shutdown_rx.borrow()) {
            co_return Result<>{};
        }
    }
}

asio::awaitable<void> binding_maintenance_task(std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                               std::string queue, std::string exchange,
                                               std::chrono::steady_clock::duration period,
                                               rabbitmq::QueueLimits limits) {
    // The timer runs on whatever executor the task was spawned on.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();  // the first tick is due at once
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        next += period;  // ticks keep their schedule, so a missed one is due at once
        // A failed check is only logged; the loop keeps its schedule and tries again at the next
        // tick.
        if (auto r = co_await pool->ensure_fanout_binding(queue, exchange, limits); !r) {
            log::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                      log::peer(r.error().message()));
        }
    }
}

// The state is shared by the handle and the detached task, so the timer outlives whichever of the
// two is destroyed first.
struct DlqRenewal::State {
    explicit State(const asio::any_io_executor& exec) : timer(exec) {}
    asio::steady_timer timer;
    bool stopped = false;
};

namespace {

asio::awaitable<void> dlq_renewal_task(std::shared_ptr<DlqRenewal::State> state,
                                       std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                       std::string dlq_name, rabbitmq::QueueLimits limits,
                                       std::chrono::steady_clock::duration period) {
    // `stopped` is read before the timer is armed and again after each wake. After `stop()`
    // cancels the wait, the second check exits without a final renewal.
    while (!state->stopped) {
        state->timer.expires_after(period);
        // With `as_tuple`, a cancelled wait returns its error code as a value instead of throwing
        // out of the coroutine.
        co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (state->stopped) {
            break;
        }
        if (auto r = co_await pool->renew_dlq(dlq_name, limits); !r) {
            log::warn("Failed to renew DLQ {}: {}", dlq_name, log::peer(r.error().message()));
        }
    }
}

}  // namespace

// The task is spawned before the handle is returned, and the task and the handle hold the same
// State.
std::shared_ptr<DlqRenewal> DlqRenewal::start(const asio::any_io_executor& exec,
                                              std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                              std::string dlq_name, rabbitmq::QueueLimits limits,
                                              std::chrono::steady_clock::duration period) {
    auto state = std::make_shared<State>(exec);
    asio::co_spawn(exec,
                   dlq_renewal_task(state, std::move(pool), std::move(dlq_name), limits, period),
                   asio::detached);
    return std::make_shared<DlqRenewal>(std::move(state));
}

// Both steps are needed: setting the flag alone would leave the task asleep until the period ends,
// and cancelling alone would wake it only for it to re-arm the timer.
void DlqRenewal::stop() {
    state_->stopped = true;
    state_->timer.cancel();
}

OnStrand<Result<>> amqp_consumer_task(AlertConsumer consumer, EventSender event_tx,
                                      ShutdownReceiver shutdown_rx) {
    // The task takes the consumer by value, so it stays alive for as long as `run` is running.
    co_return co_await consumer.run(std::move(event_tx), std::move(shutdown_rx));
}

}  // namespace tallyglass_core::consumer
