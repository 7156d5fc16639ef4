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

namespace tallyglass_core::consumer {

// How often the binding-maintenance task re-checks the queue's binding.
inline constexpr std::chrono::seconds BINDING_CHECK_PERIOD{300};

// A failure of the broker access as an error chain (its cause, when it has one, below it).
Error to_error(const quillmere_common::error::QuillMereError& e);

class AlertConsumer {
  public:
    // Connects the broker pool (one slot). `binding_check_period` exists for tests.
    static boost::asio::awaitable<Result<AlertConsumer>> create(
        std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
        std::chrono::steady_clock::duration binding_check_period = BINDING_CHECK_PERIOD);

    // "tallyglass-{name}": the base queue name and the consumer tag.
    std::string queue_name() const;

    // Sets the queue up once, then consumes (retrying every 5 s after failures) until the flag
    // is raised. Fails only when the set-up fails.
    boost::asio::awaitable<Result<>> run(EventSender event_tx, ShutdownReceiver shutdown_rx) const;

    // Spawns the binding-maintenance task on `exec` and returns at once.
    void start_binding_maintenance(const boost::asio::any_io_executor& exec,
                                   const std::string& queue) const;

    const std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool>& pool() const { return pool_; }
    const std::string& exchange() const { return exchange_; }

  private:
    AlertConsumer(std::string exchange, std::string name,
                  std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool,
                  std::uint16_t prefetch_count, std::chrono::steady_clock::duration period)
        : exchange_(std::move(exchange)),
          name_(std::move(name)),
          pool_(std::move(pool)),
          prefetch_count_(prefetch_count),
          binding_check_period_(period) {}

    std::string exchange_;
    std::string name_;
    std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool_;
    std::uint16_t prefetch_count_;
    std::chrono::steady_clock::duration binding_check_period_;
};

// Checks the binding at once and then every `period` (missed checks run at once), forever.
boost::asio::awaitable<void> binding_maintenance_task(
    std::shared_ptr<quillmere_common::rabbitmq::RabbitMQPool> pool, std::string queue,
    std::string exchange, std::chrono::steady_clock::duration period = BINDING_CHECK_PERIOD);

// The AMQP consumer task: runs the consumer and returns its result.
boost::asio::awaitable<Result<>> amqp_consumer_task(AlertConsumer consumer, EventSender event_tx,
                                                    ShutdownReceiver shutdown_rx);

}  // namespace tallyglass_core::consumer
