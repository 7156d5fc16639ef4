// Broker access: one AMQP connection with a self-healing pool of channel slots, and the queue
// topology of the quillmere family (fanout exchanges, consumer queues with message TTL, idle
// expiry and dead-letter queues, binding checks).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "amqp_client.hpp"
#include "error.hpp"
#include "rw_lock.hpp"

namespace quillmere_common::rabbitmq {

using error::QuillMereError;

template <class T = void>
using RabbitResult = std::expected<T, QuillMereError>;

// The family's exchange names; only these may have queues bound to them.
inline constexpr std::array<std::string_view, 19> KNOWN_EXCHANGES = {
    "quillmere.api.commands",
    "quillmere.alerts",
    "quillmere.alerts.enriched",
    "quillmere.alerts.evaluated",
    "quillmere.bars",
    "quillmere.candles",
    "quillmere.config.updates",
    "quillmere.market-data",
    "quillmere.news",
    "quillmere.news.context",
    "quillmere.pattern-alerts",
    "quillmere.universe.updates",
    "quillmere.volume-acceleration",
    "quillmere.watchlist.commands",
    "quillmere.watchlist.updates",
    "quillmere.luld",
    "quillmere.l2",
    "quillmere.scanner",
    "quillmere.ticks",
};

// A broker URL for display: the password (and its colon) left out of the user information.
// When a password that holds an unencoded "/", "?" or "#" hides the user information from the
// authority (an authority with a colon and no at sign, an at sign after it), or the text has no
// scheme, everything between the scheme (or the start) and the last at sign is left out.
std::string redacted_url(std::string_view url);

// The part of `url` that redacted_url leaves out: {position, length}; length 0 for none.
std::pair<std::size_t, std::size_t> redacted_range(std::string_view url);

// True for a URL (with a scheme) that URL readers do not all read alike: an at sign after the end
// of the authority (the end of user information that held an unencoded "/", "?" or "#", or one in
// the path or query), or brackets in the user information. Part of the user information could be
// taken for the host, the path or the query, so such a URL is refused, never connected or shown.
// (A text without a scheme is refused by every URL reader.)
bool user_information_unencoded(std::string_view url);
// True for an RFC 3986 scheme: an ASCII letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text);

// Why a URL is refused before it is used or shown (a control character, or user information
// read otherwise, as above), or nothing. The reason names nothing of the URL.
std::optional<std::string_view> url_refusal(std::string_view url);
inline constexpr std::string_view URL_CONTROL_CHARACTER =
    "the URL must not hold control characters";
// Why a URL with such user information is refused.
inline constexpr std::string_view UNENCODED_USER_INFORMATION =
    "the user information in the URL must percent-encode '/', '?', '#', '[' and ']' (and an '@' "
    "after the host must be written %40)";

// The time limits of a consumer queue and its DLQ as the consumer's set-up declares them; the
// binding repair and the DLQ's renewal declare them again with the same values.
struct QueueLimits {
    std::optional<std::uint64_t> queue_expires_ms;  // idle expiry of both queues
    std::uint64_t dlq_ttl_ms = 60000;
    std::uint64_t message_ttl_ms = 5000;
};

struct RabbitMQPoolConfig {
    std::string url;
    std::size_t pool_size = 1;
};

class RabbitMQPool {
  public:
    using ChannelPtr = std::shared_ptr<amqp::Channel>;

    // Connects and opens `pool_size` channels (at least 1).
    static boost::asio::awaitable<RabbitResult<std::shared_ptr<RabbitMQPool>>> create(
        RabbitMQPoolConfig config);

    // A newly opened channel; first replaces the selected slot's channel when it is closed.
    boost::asio::awaitable<RabbitResult<ChannelPtr>> get_healthy_channel();
    // A new channel on the connection, reconnecting first when the connection is dead.
    boost::asio::awaitable<RabbitResult<ChannelPtr>> create_channel_internal();
    // Reconnects (one attempt) when the connection is not connected.
    boost::asio::awaitable<RabbitResult<>> reconnect_if_needed();

    boost::asio::awaitable<RabbitResult<>> setup_fanout_exchange(std::string exchange);
    boost::asio::awaitable<RabbitResult<>> bind_queue_to_exchange(std::string queue,
                                                                  std::string exchange);
    boost::asio::awaitable<RabbitResult<>> setup_queues_with_message_ttl(
        std::string queue, std::string dlq_name, std::optional<std::uint64_t> queue_expires_ms,
        std::uint64_t dlq_ttl_ms, std::uint64_t message_ttl_ms);
    // Binds again; when the exchange or the queue is missing, re-creates what is missing (the
    // queue and its DLQ with `limits`) and binds once more.
    boost::asio::awaitable<RabbitResult<>> ensure_fanout_binding(std::string queue,
                                                                 std::string exchange,
                                                                 QueueLimits limits);
    // Declares the DLQ again with the arguments of its set-up, which renews its idle expiry
    // (a DLQ has no consumer) and re-creates it when it is gone.
    boost::asio::awaitable<RabbitResult<>> renew_dlq(std::string dlq_name, QueueLimits limits);
    // Finds a queue no other consumer reads (the base name, then "-1" to "-9" ...), sets it and
    // its DLQ up, binds it, and returns its full name.
    boost::asio::awaitable<RabbitResult<std::string>> setup_fanout_with_unique_queue_ttl(
        std::string exchange, std::string base_queue_name,
        std::optional<std::uint64_t> queue_expires_ms, std::uint64_t dlq_ttl_ms,
        std::uint64_t message_ttl_ms, std::uint32_t max_attempts);
    // Starts consuming on a channel of its own; the stream keeps that channel open.
    boost::asio::awaitable<RabbitResult<std::shared_ptr<amqp::DeliveryStream>>> consume(
        std::string queue, std::string consumer_tag, std::uint16_t prefetch_count);

    const RabbitMQPoolConfig& config() const { return config_; }
    std::size_t slot_count() const { return channels_.size(); }
    // The slot a request with this counter value selects.
    std::size_t slot_for(std::uint64_t counter) const { return counter % channels_.size(); }
    // Diagnostics and tests: the slot's current channel, the connection, the request counter.
    ChannelPtr slot_channel(std::size_t slot) const;
    std::shared_ptr<amqp::Connection> connection() const;
    void set_next_channel(std::uint64_t value) { next_channel_.store(value); }
    std::uint64_t next_channel() const { return next_channel_.load(); }

    struct Slot {
        RwLock lock;
        ChannelPtr channel;
    };
    RabbitMQPool(RabbitMQPoolConfig config, std::vector<std::unique_ptr<Slot>> slots,
                 std::shared_ptr<amqp::Connection> connection);

  private:
    RabbitMQPoolConfig config_;
    std::vector<std::unique_ptr<Slot>> channels_;
    mutable RwLock connection_lock_;
    std::shared_ptr<amqp::Connection> connection_;
    std::atomic<std::uint64_t> next_channel_{0};
};

}  // namespace quillmere_common::rabbitmq
