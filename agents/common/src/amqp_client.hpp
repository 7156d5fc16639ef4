// A small asynchronous AMQP 0-9-1 client over rabbitmq-c.
//
// rabbitmq-c is synchronous and not thread-safe, so each Connection runs one I/O thread that
// alone touches the library's connection state. Coroutines on any executor hand it work (a
// queue of jobs, woken by an eventfd); the thread does the work and completes the waiting
// coroutine on that coroutine's own executor. Deliveries of a consumer are pushed by the I/O
// thread into the consumer's DeliveryStream.
//
// Failures are values: the text of a failed method carries the broker's reply code and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "waiters.hpp"

namespace quillmere_common::amqp {

template <class T = void>
using Result = std::expected<T, std::string>;

// One value of an argument table: a long string ("S") or a signed 64-bit integer ("l").
using FieldValue = std::variant<std::string, std::int64_t>;

// An AMQP field table, entries in the order they are sent.
struct FieldTable {
    std::vector<std::pair<std::string, FieldValue>> entries;
    FieldTable& set(std::string key, FieldValue value) {
        entries.emplace_back(std::move(key), std::move(value));
        return *this;
    }
};

// Largest delivery body that is assembled (the WebSocket message limit); a larger one is read
// and dropped frame by frame and handed on without its body (Delivery::oversized).
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

struct ConnectOptions {
    int heartbeat_seconds = 30;  // two missed (60 s without a frame) end the connection
    int frame_max = 131072;
    int channel_max = 0;  // 0: the broker's limit
    int connect_timeout_seconds = 30;
    std::size_t max_body_bytes = MAX_BODY_BYTES;
};

struct ExchangeDeclareFlags {
    bool passive = false;
    bool durable = false;
    bool auto_delete = false;
    bool internal = false;
};

struct QueueDeclareFlags {
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
    bool auto_delete = false;
};

struct QueueDeclareOk {
    std::string queue;
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

struct QueueDeleteFlags {
    bool if_unused = false;
    bool if_empty = false;
};

struct ConsumeFlags {
    bool no_local = false;
    bool no_ack = false;
    bool exclusive = false;
};

struct Delivery {
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::string body;             // empty when oversized
    std::uint64_t body_size = 0;  // as the content header announced it
    bool oversized = false;       // larger than ConnectOptions::max_body_bytes: body not kept
};

namespace detail {
class Core;
struct ChannelState;
struct StreamState;
}  // namespace detail

class Channel;
class DeliveryStream;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Connects to an AMQP URI ("amqp://user:pass@host:port/vhost", TLS for "amqps", the peer
    // verified against the system trust store or SSL_CERT_FILE, and its certificate checked
    // for the URI's host: a DNS name, or an IPv4 or IPv6 address).
    static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
        std::string uri, ConnectOptions options = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True until the broker, the network or a missed heartbeat ends the connection.
    bool is_connected() const;

    // channel.open on a free channel number.
    boost::asio::awaitable<Result<std::shared_ptr<Channel>>> open_channel();

    // The local TCP port of the connection (for diagnostics and tests); 0 when unknown.
    int local_port() const;

    struct Private;
    Connection(Private, std::shared_ptr<detail::Core> core);

  private:
    std::shared_ptr<detail::Core> core_;
    std::thread thread_;  // the I/O thread; it owns the library state
};

// A channel handle. The channel is closed on the broker when the last handle is released.
class Channel : public std::enable_shared_from_this<Channel> {
  public:
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::uint16_t id() const { return id_; }
    // Open and on a live connection.
    bool is_connected() const;

    boost::asio::awaitable<Result<>> exchange_declare(std::string exchange, std::string type,
                                                      ExchangeDeclareFlags flags, FieldTable args);
    boost::asio::awaitable<Result<>> exchange_delete(std::string exchange, bool if_unused);
    boost::asio::awaitable<Result<QueueDeclareOk>> queue_declare(std::string queue,
                                                                 QueueDeclareFlags flags,
                                                                 FieldTable args);
    boost::asio::awaitable<Result<>> queue_bind(std::string queue, std::string exchange,
                                                std::string routing_key, FieldTable args);
    boost::asio::awaitable<Result<>> queue_delete(std::string queue, QueueDeleteFlags flags);
    boost::asio::awaitable<Result<>> basic_qos(std::uint16_t prefetch_count, bool global);
    boost::asio::awaitable<Result<>> basic_publish(std::string exchange, std::string routing_key,
                                                   std::string body);
    // confirm.select: from now on the broker confirms each publish on this channel.
    boost::asio::awaitable<Result<>> confirm_select();
    // basic.publish on a channel in confirm mode, waiting (at most `timeout_seconds`) for the
    // broker's basic.ack; a basic.nack or a closed channel is a failure.
    boost::asio::awaitable<Result<>> basic_publish_confirmed(std::string exchange,
                                                             std::string routing_key,
                                                             std::string body,
                                                             int timeout_seconds = 10);
    // basic.consume; deliveries arrive on the returned stream, which keeps this channel open
    // until the stream is released.
    boost::asio::awaitable<Result<std::shared_ptr<DeliveryStream>>> basic_consume(
        std::string queue, std::string consumer_tag, ConsumeFlags flags, FieldTable args);
    boost::asio::awaitable<Result<>> basic_ack(std::uint64_t delivery_tag, bool multiple);
    // basic.ack handed to the I/O thread without waiting for it to be sent. Acknowledgements
    // keep their order with every other call on the connection; `on_failure` runs on the I/O
    // thread when the acknowledgement cannot be sent.
    void basic_ack_queued(std::uint64_t delivery_tag,
                          std::function<void(const std::string&)> on_failure);
    boost::asio::awaitable<Result<>> basic_nack(std::uint64_t delivery_tag, bool multiple,
                                                bool requeue);
    // channel.close now (reply code 200), waiting for close-ok.
    boost::asio::awaitable<Result<>> close();

    struct Private;
    Channel(Private, std::shared_ptr<Connection> connection, std::shared_ptr<detail::Core> core,
            std::shared_ptr<detail::ChannelState> state, std::uint16_t id);

  private:
    std::shared_ptr<Connection> connection_;  // keeps the I/O thread alive
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::ChannelState> state_;
    std::uint16_t id_;
};

// What a consumer's stream yields.
struct StreamError {
    std::string message;
};
struct StreamEnd {};
using StreamItem = std::variant<Delivery, StreamError, StreamEnd>;

// The deliveries of one basic.consume, in arrival order. An error (channel or connection
// closed) or an end (the broker cancelled the consumer) comes once, after the deliveries
// that arrived before it; after that the stream yields StreamEnd.
class DeliveryStream {
  public:
    ~DeliveryStream();
    DeliveryStream(const DeliveryStream&) = delete;
    DeliveryStream& operator=(const DeliveryStream&) = delete;

    // Completes when an item can be taken; takes nothing, so it may be raced and cancelled. The
    // token names the awaiting coroutine's executor type.
    template <class Executor = boost::asio::any_io_executor>
    boost::asio::awaitable<void, Executor> wait_ready(
        boost::asio::use_awaitable_t<Executor> token = {}) {
        co_await waiters().until(
            mutex(), [this] { return ready_locked(); }, token);
    }
    // The next item, if one is there.
    std::optional<StreamItem> try_next();
    // The next item, waiting for it.
    boost::asio::awaitable<StreamItem> next();

    boost::asio::awaitable<Result<>> ack(std::uint64_t delivery_tag);
    // An acknowledgement that is not waited for (see Channel::basic_ack_queued).
    void ack_queued(std::uint64_t delivery_tag, std::function<void(const std::string&)> on_failure);
    boost::asio::awaitable<Result<>> nack(std::uint64_t delivery_tag, bool requeue);

    const std::shared_ptr<Channel>& channel() const { return channel_; }

    struct Private;
    DeliveryStream(Private, std::shared_ptr<Channel> channel,
                   std::shared_ptr<detail::StreamState> state);

  private:
    // The buffered items' waiting coroutine, their mutex, and whether an item can be taken (with
    // the mutex held).
    Waiters& waiters() const;
    std::mutex& mutex() const;
    bool ready_locked() const;

    std::shared_ptr<Channel> channel_;
    std::shared_ptr<detail::StreamState> state_;
};

}  // namespace quillmere_common::amqp
