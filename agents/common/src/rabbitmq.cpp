/*
 * Connects to a RabbitMQ broker through one shared connection and a fixed set of channel slots,
 * and uses them to declare durable fanout exchanges, consumer queues with dead-letter queues,
 * bindings and consumers; it also checks and redacts broker URLs before they are logged. create
 * opens the connection and one channel per slot. Every broker operation takes its channel from
 * get_healthy_channel or create_channel_internal; create_channel_internal first has
 * reconnect_if_needed replace a dead connection under connection_lock_. The slot and connection
 * locks are read-mostly: the write side is taken only to replace a dead channel or connection,
 * after a re-check.
 */
#include "rabbitmq.hpp"

#include <algorithm>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include <fmt/format.h>

#include "log.hpp"

namespace quillmere_common::rabbitmq {

namespace asio = boost::asio;
using ChannelPtr = RabbitMQPool::ChannelPtr;

namespace {

// Already in unexpected form, so a coroutine returning any RabbitResult<T> can co_return it
// directly.
std::unexpected<QuillMereError> rabbit_error(std::string text) {
    return std::unexpected(QuillMereError::rabbitmq(std::move(text)));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A refused declaration that a delete and re-declare can mend.
bool is_inequivalent(std::string_view text) {
    // Both fragments must appear, so any other PRECONDITION_FAILED refusal is returned as an error
    // instead of leading to a delete and re-declare.
    return contains(text, "PRECONDITION_FAILED") && contains(text, "inequivalent arg");
}

// Closes a channel the operation opened for itself, ignoring the outcome.
asio::awaitable<void> close_quietly(ChannelPtr& channel) {
    // The pointer is taken by reference and reset, so the caller's holder ends up empty and a
    // second call does nothing; a channel already disconnected is dropped without a close.
    if (channel) {
        if (channel->is_connected()) {
            (void)co_await channel->close();
        }
        channel.reset();
    }
}

// Shared by first declarations and migration re-declarations, so both use the same flags.
constexpr amqp::QueueDeclareFlags kPlainQueue{};  // every flag cleared
constexpr amqp::QueueDeleteFlags kPlainDelete{};

// For calls whose argument table is required but empty.
amqp::FieldTable no_arguments() {
    return {};
}

// The argument tables of a consumer queue and of its DLQ.
amqp::FieldTable queue_arguments(const std::string& dlq_name, const QueueLimits& limits) {
    // An empty dead-letter exchange is the AMQP default exchange, which routes by routing key to
    // the queue of that name, so expired or rejected messages land in dlq_name.
    amqp::FieldTable args;
    args.set("x-dead-letter-exchange", std::string())
        .set("x-dead-letter-routing-key", dlq_name)
        .set("x-message-ttl", static_cast<std::int64_t>(limits.message_ttl_ms));
    // The queue and its DLQ get the same expiry, and neither gets x-expires when none is given.
    if (limits.queue_expires_ms) {
        args.set("x-expires", static_cast<std::int64_t>(*limits.queue_expires_ms));
    }
    return args;
}

amqp::FieldTable dlq_arguments(const QueueLimits& limits) {
    amqp::FieldTable args;
    // The DLQ has its own TTL and no dead-letter arguments, so messages expiring there are
    // dropped.
    args.set("x-message-ttl", static_cast<std::int64_t>(limits.dlq_ttl_ms));
    if (limits.queue_expires_ms) {
        args.set("x-expires", static_cast<std::int64_t>(*limits.queue_expires_ms));
    }
    return args;
}

}  // namespace

// RFC 3986: an ASCII letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
    // Examples: "amqps" and "a+b.c-1" pass; "1amqp" and "" fail.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text.front())) {
        return false;
    }
    for (char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

namespace {

bool is_broker_scheme(std::string_view scheme) {
    // Case-insensitive, so "AMQPS" also counts as a broker scheme.
    return boost::algorithm::iequals(scheme, "amqp") || boost::algorithm::iequals(scheme, "amqps");
}

}  // namespace

// Returns the position and length of the credentials to cut; {0, 0} means nothing is cut.
std::pair<std::size_t, std::size_t> redacted_range(std::string_view url) {
    constexpr std::pair<std::size_t, std::size_t> NOTHING{0, 0};
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) {
        // No scheme: user information with a colon before the last at sign goes, whole.
        const auto at = url.rfind('@');
        // Example: "user:pw@host" gives {0, 7}, leaving "@host"; "user@host" has no colon and is
        // left whole.
        if (at == std::string_view::npos || url.substr(0, at).find(':') == std::string_view::npos) {
            return NOTHING;
        }
        return {0, at};
    }
    // Skips the three characters of "://"; the authority runs to the first "/", "?" or "#", or to
    // the end.
    const std::size_t start = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) {
        end = url.size();
    }
    const std::string_view authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        // An at sign beyond the authority, with a colon before it: a user name or password
        // holding "/", "?" or "#" may have cut the authority short, so everything up to the
        // last at sign goes. A broker URL has no query of its own; elsewhere a colon in the
        // query ("?x=a:b@c") is no password.
        const auto later_at = url.rfind('@');
        // Only an at sign past the authority's end counts.
        if (later_at == std::string_view::npos || later_at < end) {
            return NOTHING;
        }
        std::size_t look_end = later_at;
        if (!is_broker_scheme(url.substr(0, scheme_end))) {
            look_end = std::min(look_end, url.find_first_of("?#", start));
        }
        if (url.substr(start, look_end - start).find(':') == std::string_view::npos) {
            return NOTHING;
        }
        return {start, later_at - start};
    }
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        return NOTHING;
    }
    return {start + colon, at - colon};
}

// True when the user information cannot be read the same way by every parser. A URL without a
// valid scheme is never flagged here.
bool user_information_unencoded(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) {
        return false;
    }
    const std::size_t start = scheme_end + 3;
    // The min turns npos into the URL's length when the authority runs to the end.
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    // An at sign beyond the authority: the end of user information that held "/", "?" or "#",
    // or one in the path or query; no reader can tell which.
    if (url.find('@', end) != std::string_view::npos) {
        return true;
    }
    // Brackets belong to an IPv6 host: in the user information they make the host part of it.
    const std::string_view authority = url.substr(start, end - start);
    const auto at = authority.rfind('@');
    return at != std::string_view::npos &&
           authority.substr(0, at).find_first_of("[]") != std::string_view::npos;
}

// Returns the reason a URL is refused, or nullopt when it may be used. Only bytes below 0x20 and
// DEL count as control characters; bytes of 0x80 and above pass.
std::optional<std::string_view> url_refusal(std::string_view url) {
    // A reader of C strings stops at a NUL, and one of them (rabbitmq-c) would read a URL the
    // others do not.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return URL_CONTROL_CHARACTER;
    }
    if (user_information_unencoded(url)) {
        return UNENCODED_USER_INFORMATION;
    }
    return std::nullopt;
}

// With a {0, 0} range this returns an unchanged copy.
std::string redacted_url(std::string_view url) {
    const auto [pos, len] = redacted_range(url);
    std::string out(url.substr(0, pos));
    out += url.substr(pos + len);
    return out;
}

RabbitMQPool::RabbitMQPool(RabbitMQPoolConfig config, std::vector<std::unique_ptr<Slot>> slots,
                           std::shared_ptr<amqp::Connection> connection)
    : config_(std::move(config)), channels_(std::move(slots)), connection_(std::move(connection)) {}

// A pool_size of zero is refused before any connection is made. A failure to open any one channel
// fails the whole creation, and the pool is never built.
asio::awaitable<RabbitResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolConfig config) {
    if (config.pool_size == 0) {
        co_return rabbit_error("pool_size must be at least 1");
    }
    // Only the redacted form of the URL reaches the log.
    log::info("Connecting to RabbitMQ: {}", redacted_url(config.url));
    auto conn = co_await amqp::Connection::connect(config.url);
    if (!conn) {
        co_return rabbit_error(fmt::format("Failed to connect: {}", conn.error()));
    }
    log::info("Connected to RabbitMQ");
    std::vector<std::unique_ptr<Slot>> slots;
    slots.reserve(config.pool_size);
    for (std::size_t i = 0; i < config.pool_size; ++i) {
        auto ch = co_await (*conn)->open_channel();
        if (!ch) {
            co_return rabbit_error(fmt::format("Failed to create channel {}: {}", i, ch.error()));
        }
        log::debug("Created channel {}", i);
        auto slot = std::make_unique<Slot>();
        slot->channel = std::move(*ch);
        slots.push_back(std::move(slot));
    }
    co_return std::make_shared<RabbitMQPool>(std::move(config), std::move(slots), std::move(*conn));
}

// Does not wait: returns null while the slot's write lock is held for a replacement, as well as
// when the slot has no channel.
ChannelPtr RabbitMQPool::slot_channel(std::size_t slot) const {
    auto guard = channels_.at(slot)->lock.try_read();
    return guard.owns() ? channels_[slot]->channel : nullptr;
}

// Returns null while a reconnect holds the write lock, without waiting for it.
std::shared_ptr<amqp::Connection> RabbitMQPool::connection() const {
    auto guard = connection_lock_.try_read();
    return guard.owns() ? connection_ : nullptr;
}

// Picks a slot round-robin from a relaxed counter and keeps that slot's channel alive, replacing
// it when it is down. The caller always gets a newly opened channel from create_channel_internal,
// never the slot's own.
asio::awaitable<RabbitResult<ChannelPtr>> RabbitMQPool::get_healthy_channel() {
    const std::size_t index = slot_for(next_channel_.fetch_add(1, std::memory_order_relaxed));
    Slot& slot = *channels_[index];
    {
        // The read lock is released at the end of this block before the write lock is awaited, so
        // another task may replace the channel in between; hence the re-check under the write
        // lock.
        auto read = co_await slot.lock.read();
        if (slot.channel && slot.channel->is_connected()) {
            co_return co_await create_channel_internal();
        }
    }
    auto write = co_await slot.lock.write();
    if (slot.channel && slot.channel->is_connected()) {
        co_return co_await create_channel_internal();  // replaced by another task meanwhile
    }
    auto replacement = co_await create_channel_internal();
    // When the replacement fails the slot keeps its dead channel, and the next call that lands on
    // it tries again.
    if (!replacement) {
        co_return rabbit_error(fmt::format("Failed to create replacement channel for slot {}: {}",
                                           index, replacement.error().message()));
    }
    log::warn("Replaced closed channel in pool slot {} with new channel", index);
    slot.channel = std::move(*replacement);
    co_return co_await create_channel_internal();
}

// Double-checked under connection_lock_: concurrent callers that find the connection dead wait on
// the write lock, and only the first reconnects; the rest see the new connection and return.
asio::awaitable<RabbitResult<>> RabbitMQPool::reconnect_if_needed() {
    {
        auto read = co_await connection_lock_.read();
        if (connection_->is_connected()) {
            co_return RabbitResult<>{};
        }
    }
    auto write = co_await connection_lock_.write();
    if (connection_->is_connected()) {
        co_return RabbitResult<>{};  // another task reconnected
    }
    log::warn("RabbitMQ connection is dead, attempting to reconnect...");
    auto conn = co_await amqp::Connection::connect(config_.url);
    if (!conn) {
        co_return rabbit_error(fmt::format("Failed to reconnect to RabbitMQ: {}", conn.error()));
    }
    // Channels opened on the old connection, including the slot channels, are not reopened here; a
    // slot's channel is replaced later by get_healthy_channel when it is found disconnected.
    connection_ = std::move(*conn);
    log::info("Successfully reconnected to RabbitMQ");
    co_return RabbitResult<>{};
}

asio::awaitable<RabbitResult<ChannelPtr>> RabbitMQPool::create_channel_internal() {
    if (auto r = co_await reconnect_if_needed(); !r) {
        co_return std::unexpected(std::move(r.error()));
    }
    // The read lock is held while the channel opens, so a reconnect cannot swap connection_
    // partway through the open.
    auto read = co_await connection_lock_.read();
    auto ch = co_await connection_->open_channel();
    if (!ch) {
        co_return rabbit_error(fmt::format("Failed to create channel: {}", ch.error()));
    }
    co_return std::move(*ch);
}

// Declares a durable fanout exchange without arguments. A repeat declaration with the same type
// and flags succeeds, so this is called before each binding.
asio::awaitable<RabbitResult<>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
    auto ch = co_await get_healthy_channel();
    if (!ch) {
        co_return std::unexpected(std::move(ch.error()));
    }
    amqp::ExchangeDeclareFlags flags;
    flags.durable = true;
    auto r = co_await (*ch)->exchange_declare(exchange, "fanout", flags, no_arguments());
    if (!r) {
        co_return rabbit_error(
            fmt::format("Failed to declare fanout exchange {}: {}", exchange, r.error()));
    }
    log::info("Declared fanout exchange: {}", exchange);
    co_return RabbitResult<>{};
}

asio::awaitable<RabbitResult<>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                     std::string exchange) {
    // The name is checked against KNOWN_EXCHANGES before any broker call.
    bool known = false;
    for (auto name : KNOWN_EXCHANGES) {
        known = known || name == exchange;
    }
    if (!known) {
        co_return rabbit_error(fmt::format(
            "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
            "(common/src/rabbitmq). Known exchanges: {}",
            exchange, fmt::join(KNOWN_EXCHANGES, ", ")));
    }
    // The exchange is declared first so the bind does not fail because it is missing.
    if (auto r = co_await setup_fanout_exchange(exchange); !r) {
        co_return r;
    }
    auto ch = co_await get_healthy_channel();
    if (!ch) {
        co_return std::unexpected(std::move(ch.error()));
    }
    // The routing key is empty because a fanout exchange ignores it.
    auto r = co_await (*ch)->queue_bind(queue, exchange, "", no_arguments());
    if (!r) {
        co_return rabbit_error(
            fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, r.error()));
    }
    log::info("Bound queue {} to exchange {}", queue, exchange);
    co_return RabbitResult<>{};
}

// Declares the consumer queue and then its DLQ. Either one that exists with other arguments is
// deleted and re-declared, which discards the messages it held.
asio::awaitable<RabbitResult<>> RabbitMQPool::setup_queues_with_message_ttl(
    std::string queue, std::string dlq_name, std::optional<std::uint64_t> queue_expires_ms,
    std::uint64_t dlq_ttl_ms, std::uint64_t message_ttl_ms) {
    const QueueLimits limits{queue_expires_ms, dlq_ttl_ms, message_ttl_ms};
    const amqp::FieldTable queue_args = queue_arguments(dlq_name, limits);
    const amqp::FieldTable dlq_args = dlq_arguments(limits);
    // Channel A: the consumer queue's first declaration.
    auto a = co_await get_healthy_channel();
    if (!a) {
        co_return std::unexpected(std::move(a.error()));
    }
    auto declared = co_await (*a)->queue_declare(queue, kPlainQueue, queue_args);
    if (declared) {
        log::info("Declared queue: {} (message TTL: {}ms)", queue, message_ttl_ms);
    } else {
        if (!is_inequivalent(declared.error())) {
            co_return rabbit_error(
                fmt::format("Failed to declare queue {}: {}", queue, declared.error()));
        }
        // Migration: the refused declaration closed A, so the rest runs on channel M.
        log::warn("Queue {} exists with different arguments, deleting and recreating...", queue);
        auto m = co_await create_channel_internal();
        if (!m) {
            co_return rabbit_error(
                fmt::format("Failed to create migration channel: {}", m.error().message()));
        }
        auto deleted = co_await (*m)->queue_delete(queue, kPlainDelete);
        if (!deleted) {
            co_return rabbit_error(fmt::format("Failed to delete queue {} during migration: {}",
                                               queue, deleted.error()));
        }
        log::info("Deleted queue: {}", queue);
        // Re-declared with the same flags and arguments as the refused declaration.
        auto again = co_await (*m)->queue_declare(queue, kPlainQueue, queue_args);
        if (!again) {
            co_return rabbit_error(
                fmt::format("Failed to recreate queue {}: {}", queue, again.error()));
        }
        log::info("Recreated queue: {} with message TTL: {}ms", queue, message_ttl_ms);
        co_await close_quietly(*m);
    }

    // Channel B: the DLQ, on every call.
    auto b = co_await create_channel_internal();
    if (!b) {
        co_return rabbit_error(
            fmt::format("Failed to create DLQ channel: {}", b.error().message()));
    }
    auto dlq = co_await (*b)->queue_declare(dlq_name, kPlainQueue, dlq_args);
    // Declared outside the branch so the closes at the end cover both paths; close_quietly does
    // nothing when it is still null.
    ChannelPtr m2;
    if (dlq) {
        log::info("Declared DLQ: {} (TTL: {}ms)", dlq_name, dlq_ttl_ms);
    } else {
        if (!is_inequivalent(dlq.error())) {
            // Every failure path from here on closes both channels before returning.
            co_await close_quietly(*b);
            co_return rabbit_error(
                fmt::format("Failed to declare DLQ {}: {}", dlq_name, dlq.error()));
        }
        log::warn("DLQ {} exists with different arguments, deleting and recreating...", dlq_name);
        auto opened = co_await create_channel_internal();
        if (!opened) {
            co_await close_quietly(*b);
            co_return rabbit_error(fmt::format("Failed to create migration channel for DLQ: {}",
                                               opened.error().message()));
        }
        m2 = std::move(*opened);
        auto deleted = co_await m2->queue_delete(dlq_name, kPlainDelete);
        if (!deleted) {
            co_await close_quietly(*b);
            co_await close_quietly(m2);
            co_return rabbit_error(fmt::format("Failed to delete DLQ {} during migration: {}",
                                               dlq_name, deleted.error()));
        }
        log::info("Deleted DLQ: {}", dlq_name);
        auto again = co_await m2->queue_declare(dlq_name, kPlainQueue, dlq_args);
        if (!again) {
            co_await close_quietly(*b);
            co_await close_quietly(m2);
            co_return rabbit_error(
                fmt::format("Failed to recreate DLQ {}: {}", dlq_name, again.error()));
        }
        log::info("Recreated DLQ: {} with TTL: {}ms", dlq_name, dlq_ttl_ms);
    }
    co_await close_quietly(*b);
    co_await close_quietly(m2);
    co_return RabbitResult<>{};
}

// Re-declares the DLQ with the arguments from limits; with matching arguments the broker keeps the
// queue and its messages. No migration is tried here, so an inequivalent refusal comes back as an
// error.
asio::awaitable<RabbitResult<>> RabbitMQPool::renew_dlq(std::string dlq_name, QueueLimits limits) {
    auto ch = co_await get_healthy_channel();
    if (!ch) {
        co_return std::unexpected(std::move(ch.error()));
    }
    auto declared = co_await (*ch)->queue_declare(dlq_name, kPlainQueue, dlq_arguments(limits));
    if (!declared) {
        co_return rabbit_error(
            fmt::format("Failed to declare DLQ {}: {}", dlq_name, declared.error()));
    }
    log::debug("Renewed DLQ: {}", dlq_name);
    co_await close_quietly(*ch);
    co_return RabbitResult<>{};
}

// Checks a binding by repeating it and repairs what a NOT_FOUND refusal reports as missing. Unlike
// bind_queue_to_exchange, the exchange name is not checked against KNOWN_EXCHANGES.
asio::awaitable<RabbitResult<>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                    std::string exchange,
                                                                    QueueLimits limits) {
    auto a = co_await get_healthy_channel();
    if (!a) {
        co_return std::unexpected(std::move(a.error()));
    }
    auto bound = co_await (*a)->queue_bind(queue, exchange, "", no_arguments());
    if (bound) {
        log::debug("Verified binding: queue {} -> exchange {}", queue, exchange);
        co_return RabbitResult<>{};
    }
    const std::string& text = bound.error();
    // Any refusal other than NOT_FOUND is returned without a repair.
    if (!contains(text, "NOT_FOUND")) {
        co_return rabbit_error(
            fmt::format("Failed to bind queue {} to exchange {}: {}", queue, exchange, text));
    }
    const bool no_queue = contains(text, "no queue");
    const bool no_exchange = contains(text, "no exchange");
    // Cases: "no queue" alone re-creates only the queue; "no exchange" alone re-declares only the
    // exchange; text naming neither or both repairs both.
    const bool redeclare_exchange = no_exchange || !no_queue;
    bool recreate_queue = no_queue || !no_exchange;
    // The queue and its DLQ, with the arguments of the consumer's set-up.
    auto recreate = [&]() -> asio::awaitable<RabbitResult<>> {
        log::info("Queue {} not found, re-creating with DLQ", queue);
        // The DLQ name follows the "{queue}.dlq" form used by setup_fanout_with_unique_queue_ttl.
        co_return co_await setup_queues_with_message_ttl(queue, fmt::format("{}.dlq", queue),
                                                         limits.queue_expires_ms, limits.dlq_ttl_ms,
                                                         limits.message_ttl_ms);
    };
    if (redeclare_exchange) {
        log::info("Exchange {} not found, re-creating", exchange);
        if (auto r = co_await setup_fanout_exchange(exchange); !r) {
            co_return r;
        }
    }
    if (recreate_queue) {
        if (auto r = co_await recreate(); !r) {
            co_return r;
        }
    }
    // At most two bind attempts: recreate_queue becomes true on the one retry, so a second "no
    // queue" refusal ends in an error.
    for (;;) {
        auto b = co_await get_healthy_channel();
        if (!b) {
            co_return std::unexpected(std::move(b.error()));
        }
        auto again = co_await (*b)->queue_bind(queue, exchange, "", no_arguments());
        if (again) {
            break;
        }
        // A broker's refusal names only the first thing missing: with the exchange re-declared,
        // the queue may turn out missing too. It is re-created in the same repair.
        if (!recreate_queue && contains(again.error(), "NOT_FOUND") &&
            contains(again.error(), "no queue")) {
            recreate_queue = true;
            if (auto r = co_await recreate(); !r) {
                co_return r;
            }
            continue;
        }
        co_return rabbit_error(
            fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}", queue,
                        exchange, again.error()));
    }
    log::info("Re-established binding: queue {} -> exchange {}", queue, exchange);
    co_return RabbitResult<>{};
}

// Candidate queues are named "{exchange}.{base}", then "{exchange}.{base}-1", "-2" and so on;
// example: exchange "ev" and base "w" try "ev.w", then "ev.w-1". The first name that is missing or
// has no consumers is set up, bound and returned.
asio::awaitable<RabbitResult<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base_queue_name,
    std::optional<std::uint64_t> queue_expires_ms, std::uint64_t dlq_ttl_ms,
    std::uint64_t message_ttl_ms, std::uint32_t max_attempts) {
    if (auto r = co_await setup_fanout_exchange(exchange); !r) {
        co_return std::unexpected(std::move(r.error()));
    }
    std::optional<std::uint32_t> suffix;
    std::uint32_t taken = 0;
    for (;;) {
        const std::string candidate =
            suffix ? fmt::format("{}-{}", base_queue_name, *suffix) : base_queue_name;
        const std::string queue = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq_name = fmt::format("{}.dlq", queue);

        auto ch = co_await get_healthy_channel();
        if (!ch) {
            co_return std::unexpected(std::move(ch.error()));
        }
        amqp::QueueDeclareFlags passive;
        passive.passive = true;
        // A passive declare only checks the queue: it succeeds with a consumer count when the
        // queue exists, and is refused with NOT_FOUND when it does not.
        auto checked = co_await (*ch)->queue_declare(queue, passive, no_arguments());
        ch->reset();  // the check's channel is done with
        if (checked) {
            if (checked->consumer_count != 0) {
                log::debug("Queue '{}' has {} active consumers, trying next", queue,
                           checked->consumer_count);
                suffix = suffix ? *suffix + 1 : 1;
                ++taken;
                // Counts busy queues: with max_attempts 3, "w", "w-1" and "w-2" are tried, and the
                // third busy one ends the search; a max_attempts of 0 behaves like 1.
                if (taken >= max_attempts) {
                    co_return std::unexpected(QuillMereError::rabbitmq(
                        fmt::format("Could not find available queue after {} attempts (base: {})",
                                    max_attempts, base_queue_name)));
                }
                continue;
            }
            log::info(
                "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
                "current",
                queue, checked->consumer_count);
            // An existing queue without consumers is still set up again, which migrates its
            // arguments when they differ from the requested ones.
            if (auto r = co_await setup_queues_with_message_ttl(queue, dlq_name, queue_expires_ms,
                                                                dlq_ttl_ms, message_ttl_ms);
                !r) {
                co_return std::unexpected(std::move(r.error()));
            }
            if (auto r = co_await bind_queue_to_exchange(queue, exchange); !r) {
                co_return std::unexpected(std::move(r.error()));
            }
            co_return queue;
        }
        // Only "not found" leads to creation; any other refusal is returned.
        if (!contains(checked.error(), "NOT_FOUND")) {
            co_return std::unexpected(QuillMereError::rabbitmq(
                fmt::format("Failed to check queue '{}': {}", queue, checked.error())));
        }
        if (auto r = co_await setup_queues_with_message_ttl(queue, dlq_name, queue_expires_ms,
                                                            dlq_ttl_ms, message_ttl_ms);
            !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        if (auto r = co_await bind_queue_to_exchange(queue, exchange); !r) {
            co_return std::unexpected(std::move(r.error()));
        }
        log::info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue, candidate,
                  message_ttl_ms);
        co_return queue;
    }
}

// Consumes on a newly opened channel of its own, so the QoS setting applies to this consumer and
// to no slot channel.
asio::awaitable<RabbitResult<std::shared_ptr<amqp::DeliveryStream>>> RabbitMQPool::consume(
    std::string queue, std::string consumer_tag, std::uint16_t prefetch_count) {
    auto ch = co_await create_channel_internal();
    if (!ch) {
        co_return std::unexpected(std::move(ch.error()));
    }
    // With global false the prefetch limit applies to each consumer on the channel; in AMQP a
    // prefetch of 0 means no limit.
    if (auto r = co_await (*ch)->basic_qos(prefetch_count, false); !r) {
        co_return std::unexpected(
            QuillMereError::rabbitmq(fmt::format("Failed to set QoS: {}", r.error())));
    }
    auto stream =
        co_await (*ch)->basic_consume(queue, consumer_tag, amqp::ConsumeFlags{}, no_arguments());
    if (!stream) {
        co_return std::unexpected(
            QuillMereError::rabbitmq(fmt::format("Failed to start consuming: {}", stream.error())));
    }
    log::info("Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return std::move(*stream);
}

}  // namespace quillmere_common::rabbitmq
