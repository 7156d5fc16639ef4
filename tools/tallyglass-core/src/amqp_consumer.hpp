// The alert source for a RabbitMQ broker: a queue of its own on the fanout exchange of
// evaluated alerts, consumed until the shutdown flag is raised, with a periodic binding check.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alert_event.hpp"
#include "error_chain.hpp"
#include "rabbitmq.hpp"
#include "task_strand.hpp"

namespace tallyglass_core::consumer {

// How often the binding-maintenance task re-checks the queue's binding.
inline constexpr std::chrono::seconds BINDING_CHECK_PERIOD{300};
// How often the consumer declares its DLQ again while it runs: a DLQ never has a consumer, so
// without this its idle expiry (120 s) would delete it under the running program.
inline constexpr std::chrono::seconds DLQ_RENEW_PERIOD{60};

// The time limits of the consumer's queue and DLQ, in its set-up and in every re-declaration.
inline constexpr quillmere_common::rabbitmq::QueueLimits QUEUE_LIMITS{120000, 60000, 5000};

// A failure of the broker access as an error chain (its cause, when it has one, below it).
Error to_error(const quillmere_common::error::QuillMereError& e);

class AlertConsumer {
  public:
    // Connects the broker pool (one slot). The two periods exist for tests.
    static boost::asio::awaitable<Result<AlertConsumer>> create(
        std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
        std::chrono::steady_clock::duration binding_check_period = BINDING_CHECK_PERIOD,
        std::chrono::steady_clock::duration dlq_renew_period = DLQ_RENEW_PERIOD);

    // "tallyglass-{name}": the base queue name and the consumer tag.
    std::string queue_name() const;

    // Sets the queue up once, then consumes (retrying every 5 s after failures) until the flag
    // is raised. Fails only when the set-up fails.
    OnStrand<Result<>> run(EventSender event_tx, ShutdownReceiver shutdown_rx) const;

    // Spawns the binding-maintenance task on `exec` and returns at once.
    void start_binding_maintenance(const boost::asio::any_io_executor& exec,
                                   const std::string& queue) const;

    const std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool>& pool() const { return pool_; }
    const std::string& exchange() const { return exchange_; }

  private:
    AlertConsumer(std::string exchange, std::string name,
                  std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool,
                  std::uint16_t prefetch_count, std::chrono::steady_clock::duration period,
                  std::chrono::steady_clock::duration dlq_period)
        : exchange_(std::move(exchange)),
          name_(std::move(name)),
          pool_(std::move(pool)),
          prefetch_count_(prefetch_count),
          binding_check_period_(period),
          dlq_renew_period_(dlq_period) {}

    // The attempt loop: consumes from `queue` until the flag is raised.
    OnStrand<Result<>> consume_until_shutdown(const std::string& queue, const EventSender& event_tx,
                                              ShutdownReceiver& shutdown_rx) const;

    std::string exchange_;
    std::string name_;
    std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool_;
    std::uint16_t prefetch_count_;
    std::chrono::steady_clock::duration binding_check_period_;
    std::chrono::steady_clock::duration dlq_renew_period_;
};

// Checks the binding at once and then every `period` (missed checks run at once), forever; a
// missing queue is re-created with `limits`.
boost::asio::awaitable<void> binding_maintenance_task(
    std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool, std::string queue,
    std::string exchange, std::chrono::steady_clock::duration period = BINDING_CHECK_PERIOD,
    quillmere_common::rabbitmq::QueueLimits limits = QUEUE_LIMITS);

// Declares the DLQ again every `period` until `stop()` (which must be called on the task's
// executor); the first declaration is one period after the start.
class DlqRenewal {
  public:
    static std::shared_ptr<DlqRenewal> start(
        const boost::asio::any_io_executor& exec,
        std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool, std::string dlq_name,
        quillmere_common::rabbitmq::QueueLimits limits, std::chrono::steady_clock::duration period);
    void stop();

    struct State;
    explicit DlqRenewal(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// The AMQP consumer task: runs the consumer and returns its result.
OnStrand<Result<>> amqp_consumer_task(AlertConsumer consumer, EventSender event_tx,
                                      ShutdownReceiver shutdown_rx);

}  // namespace tallyglass_core::consumer
