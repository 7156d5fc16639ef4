#include "quic_consumer.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "json.hpp"
#include "log.hpp"
#include "peer_text.hpp"
#include "rabbitmq.hpp"
#include "server_feed.hpp"

namespace tallyglass_core::quic_consumer {

namespace asio = boost::asio;
using udp = asio::ip::udp;
namespace log = quillmere_common::log;
namespace peer_text = quillmere_types_core::peer_text;

namespace {

constexpr std::string_view SCHEME = "quic://";

using consumer::AlertEvent;
using consumer::OnStrand;
using Wake = QuicClient::Wake;

// Lines a server can repeat once per message.
log::Throttle too_large_lines{"QUIC alert: payload too large"};
log::Throttle parse_failure_lines{"QUIC alert: failed to parse message"};

const server_feed::Texts& texts() {
    static const server_feed::Texts t{
        .stop_line = "Shutdown requested, stopping QUIC alert consumer",
        .error_line = "QUIC alert error: {}",
        .message_from_peer = false,  // its failures quote a server's texts escaped and cut
        .reconnect_line = "Reconnecting to QUIC alerts...",
        .parse_line = "QUIC alert: failed to parse message: {} - {}",
        .parse_lines = &parse_failure_lines,
        .news_line = "QUIC alert: received NewsContext for {}",
        .status_line = "QUIC alert: status connected={}",
    };
    return t;
}

// A raised flag ends a connection that exists for the server: "shutdown", code 0.
void stop(QuicClient& conn) {
    log::info("QUIC alerts: shutdown signal");
    conn.close(0, "shutdown");
}

// A wait condition: the stream has bytes, or its end, to look at.
std::function<bool()> readable(QuicClient& conn, std::int64_t id) {
    return [&conn, id] {
        const auto s = conn.peek(id);
        return !s.bytes.empty() || s.fin || s.reset;
    };
}

// The server's answer line on the control stream (its line feed left out); nothing when the flag
// was raised meanwhile.
OnStrand<Result<std::optional<std::string>>> read_line(QuicClient& conn, std::int64_t control,
                                                       consumer::ShutdownReceiver& shutdown_rx) {
    std::string line;
    for (;;) {
        const auto s = conn.peek(control);
        std::size_t used = 0;
        bool complete = false;
        for (; used < s.bytes.size(); ++used) {
            const char c = s.bytes[used];
            if (c == '\n') {
                ++used;
                complete = true;
                break;
            }
            line.push_back(c);
            if (line.size() > AUTH_LINE_LIMIT) {
                co_return fail("Response too large");
            }
        }
        conn.consume(control, used);
        if (complete) {
            co_return line;
        }
        if (s.reset) {
            co_return fail("read_line failed: the server reset the stream");
        }
        if (s.fin) {
            co_return fail("read_line failed: the stream ended before a line feed");
        }
        const Wake w = co_await conn.wait(readable(conn, control), shutdown_rx);
        if (w == Wake::Shutdown) {
            co_return std::nullopt;
        }
        if (w == Wake::Closed) {
            co_return fail(fmt::format("read_line failed: {}", conn.error()));
        }
    }
}

// What reading one server stream gave.
struct StreamMessage {
    enum class Kind {
        Text,      // the message's text
        Dropped,   // the stream broke off, announced too much or is not UTF-8 (logged as said)
        Shutdown,  // the flag was raised while it was read
    };
    Kind kind = Kind::Dropped;
    std::string text;
};

// Reads the message of one server stream (4-byte length, then the text) and releases the
// stream, unless the flag is raised meanwhile.
OnStrand<StreamMessage> read_stream(QuicClient& conn, std::int64_t stream,
                                    consumer::ShutdownReceiver& shutdown_rx) {
    FrameReader reader;
    bool broken = false;
    bool allowed = false;
    while (!reader.done()) {
        const auto s = conn.peek(stream);
        if (s.reset) {
            broken = true;
            break;
        }
        if (!s.bytes.empty()) {
            conn.consume(stream, reader.feed(s.bytes));
            if (!allowed && reader.state() != FrameReader::State::Length) {
                // The length is known: the server may send the whole message at once.
                allowed = true;
                if (reader.state() != FrameReader::State::TooLarge) {
                    conn.allow(stream, FRAME_HEADER_SIZE + std::uint64_t{reader.announced()});
                }
            }
            continue;
        }
        if (s.fin) {
            broken = true;
            break;
        }
        const Wake w = co_await conn.wait(readable(conn, stream), shutdown_rx);
        if (w == Wake::Shutdown) {
            co_return StreamMessage{StreamMessage::Kind::Shutdown, {}};
        }
        if (w == Wake::Closed) {
            broken = true;
            break;
        }
    }
    conn.release(stream);
    if (broken) {
        co_return StreamMessage{};
    }
    if (reader.state() == FrameReader::State::TooLarge) {
        if (too_large_lines.admit(log::Level::Warn)) {
            log::warn("QUIC alert: payload too large: {} bytes", reader.announced());
        }
        co_return StreamMessage{};
    }
    std::string text = reader.take_payload();
    if (auto bad = utf8_error(text)) {
        log::debug("QUIC alert: invalid UTF-8: {}", *bad);
        co_return StreamMessage{};
    }
    co_return StreamMessage{StreamMessage::Kind::Text, std::move(text)};
}

// An answer that holds the quoted "ok" but says no: a JSON object whose "ok" member is false or
// whose "error" member is present and not null.
bool is_refusal(std::string_view answer) {
    namespace json = quillmere_types_core::json;
    auto doc = json::Document::parse_complete(answer);
    if (!doc || !doc->root().is_object()) {
        return false;
    }
    for (const auto& member : doc->root().members()) {
        if (member.key == "ok" && member.value.kind() == json::Kind::Bool &&
            !member.value.as_bool()) {
            return true;
        }
        if (member.key == "error" && !member.value.is_null()) {
            return true;
        }
    }
    return false;
}

// A port written as digits only (the strict form of a socket address).
std::optional<std::uint16_t> strict_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A port as an unsigned 16-bit number: digits with an optional leading "+".
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (digits.empty()) {
        return fail("invalid digit found in string");
    }
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return fail("number too large to fit in target type");
        }
    }
    return static_cast<std::uint16_t>(value);
}

// A complete socket address: a.b.c.d:port or [v6]:port.
std::optional<udp::endpoint> socket_address(std::string_view rest) {
    boost::system::error_code ec;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto v6 = asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
        const auto port = strict_port(rest.substr(close + 2));
        if (ec || !port || v6.scope_id() != 0) {
            return std::nullopt;
        }
        return udp::endpoint(v6, *port);
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto v4 = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
    const auto port = strict_port(rest.substr(colon + 1));
    if (ec || !port) {
        return std::nullopt;
    }
    return udp::endpoint(v4, *port);
}

std::string endpoint_text(const udp::endpoint& ep) {
    if (ep.address().is_v6()) {
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

Result<QuicTarget> parse_quic_url(std::string_view url) {
    if (!url.starts_with(SCHEME)) {
        return fail("QUIC URL must start with quic://");
    }
    if (auto why = quillmere_common::rabbitmq::url_refusal(url)) {
        return fail(std::string(*why));
    }
    std::string_view rest = url.substr(SCHEME.size());
    // User information (quic://user:password@host:port) is dropped: it is never sent (the key
    // travels in the authentication line) and never shown.
    if (const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
        at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    if (auto ep = socket_address(rest)) {
        return QuicTarget{*ep, ep->address().to_string()};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(fmt::format("QUIC URL must include port: {}", rest));
    }
    const std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) {
        return fail(fmt::format("Invalid port '{}': {}", port_text, port.error().message()));
    }
    asio::io_context ctx;
    udp::resolver resolver(ctx);
    boost::system::error_code ec;
    const auto results =
        resolver.resolve(host, std::to_string(*port), udp::resolver::numeric_service, ec);
    if (ec) {
        return fail(fmt::format("DNS resolution failed for '{}': {}", host, ec.message()));
    }
    if (results.empty()) {
        return fail(fmt::format("No addresses found for '{}'", host));
    }
    return QuicTarget{results.begin()->endpoint(), host};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        // Count the valid bytes of this sequence.
        std::size_t good = 1;
        while (good < len && i + good < n) {
            const unsigned char b = s[i + good];
            const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) {
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
            }
            ++good;
        }
        if (good < len) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        }
        i += len;
    }
    return std::nullopt;
}

QuicConsumer QuicConsumer::create(std::string url, std::optional<std::string> api_key,
                                  TransportTuning tuning) {
    return QuicConsumer(std::move(url), std::move(api_key), tuning);
}

OnStrand<Result<>> QuicConsumer::connect_and_consume(const consumer::EventSender& event_tx,
                                                     consumer::ShutdownReceiver& shutdown_rx) {
    auto target = parse_quic_url(url_);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    for (;;) {
        auto ended = co_await serve_connection(*target, event_tx, shutdown_rx);
        if (!ended) {
            co_return std::unexpected(std::move(ended.error()));
        }
        if (*ended == Ending::Shutdown || shutdown_rx.borrow()) {
            co_return Result<>{};
        }
        // Every stream the connection granted is read: a new connection, at once.
        log::info("QUIC alerts: reconnecting after {} streams on one connection",
                  tuning_.streams_per_connection);
    }
}

OnStrand<Result<QuicConsumer::Ending>> QuicConsumer::serve_connection(
    const QuicTarget& target, const consumer::EventSender& event_tx,
    consumer::ShutdownReceiver& shutdown_rx) {
    auto connected = co_await connect(target, shutdown_rx);
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    if (!*connected) {
        co_return Ending::Shutdown;
    }
    const std::unique_ptr<QuicClient> conn = std::move(**connected);
    auto control = co_await authenticate(*conn, event_tx, shutdown_rx);
    if (!control) {
        co_return std::unexpected(std::move(control.error()));
    }
    if (!*control) {
        co_return Ending::Shutdown;
    }
    co_return co_await read_messages(*conn, **control, event_tx, shutdown_rx);
}

OnStrand<QuicConsumer::Step<std::unique_ptr<QuicClient>>> QuicConsumer::connect(
    const QuicTarget& target, consumer::ShutdownReceiver& shutdown_rx) {
    auto made = QuicClient::connect(co_await asio::this_coro::executor, target.address,
                                    target.server_name, ALPN, tuning_);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // The connection does not exist for the server yet: a shutdown here closes nothing.
    const Wake w =
        co_await (*made)->wait([&] { return (*made)->handshake_completed(); }, shutdown_rx);
    if (w == Wake::Shutdown) {
        co_return std::nullopt;
    }
    if (w == Wake::Closed) {
        co_return fail((*made)->error());
    }
    log::info("QUIC alerts: connected to {}", endpoint_text(target.address));
    co_return std::move(*made);
}

OnStrand<QuicConsumer::Step<std::int64_t>> QuicConsumer::authenticate(
    QuicClient& conn, const consumer::EventSender& event_tx,
    consumer::ShutdownReceiver& shutdown_rx) {
    std::int64_t control = -1;
    for (;;) {
        auto opened = conn.open_bidi_stream();
        if (!opened) {
            co_return std::unexpected(std::move(opened.error()));
        }
        if (*opened) {
            control = **opened;
            break;
        }
        const Wake w = co_await conn.wait([&] { return conn.can_open_bidi_stream(); }, shutdown_rx);
        if (w == Wake::Shutdown) {
            stop(conn);
            co_return std::nullopt;
        }
        if (w == Wake::Closed) {
            co_return fail(conn.error());
        }
    }
    if (auto r = conn.write(control, auth_line(api_key_.value_or(""))); !r) {
        co_return std::unexpected(std::move(r.error()));
    }

    auto answer = co_await read_line(conn, control, shutdown_rx);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    if (!*answer) {
        stop(conn);
        co_return std::nullopt;
    }
    const std::string& line = **answer;
    if (auto bad = utf8_error(line)) {
        co_return fail(*bad);
    }
    // The answer appears in the failure, which the reconnect loop logs: escaped and cut.
    if (line.find("\"ok\"") == std::string::npos) {
        co_return fail(fmt::format("QUIC auth failed: {}", peer_text::for_log(line)));
    }
    if (is_refusal(line)) {
        co_return fail(fmt::format("Authentication failed: {}", peer_text::for_log(line)));
    }
    log::info("QUIC alerts: authenticated");
    co_await consumer::send_event<AlertEvent::Connected>(event_tx);
    co_return control;
}

OnStrand<Result<QuicConsumer::Ending>> QuicConsumer::read_messages(
    QuicClient& conn, std::int64_t control, const consumer::EventSender& event_tx,
    consumer::ShutdownReceiver& shutdown_rx) {
    for (;;) {
        if (conn.uni_streams_spent()) {
            conn.close(0, "reconnect");
            co_return Ending::Spent;
        }
        const Wake w = co_await conn.wait([&] { return conn.has_pending_uni(); }, shutdown_rx);
        if (w == Wake::Shutdown) {
            stop(conn);
            co_return Ending::Shutdown;
        }
        if (w == Wake::Closed) {
            log::error("QUIC alert: uni stream accept error: {}", conn.error());
            co_return fail(fmt::format("QUIC uni stream error: {}", conn.error()));
        }
        StreamMessage read = co_await read_stream(conn, *conn.accept_uni(), shutdown_rx);
        if (read.kind == StreamMessage::Kind::Shutdown) {
            stop(conn);
            co_return Ending::Shutdown;
        }
        if (read.kind == StreamMessage::Kind::Dropped) {
            continue;
        }
        auto message = server_feed::decode(read.text, texts());
        if (!message) {
            continue;
        }
        if (auto event = server_feed::event_for(std::move(*message), texts())) {
            co_await consumer::send_event(event_tx, std::move(*event));
        } else {
            (void)conn.write(control, PONG_LINE);  // a failed pong is not an error
        }
    }
}

OnStrand<Result<>> QuicConsumer::run(consumer::EventSender event_tx,
                                     consumer::ShutdownReceiver shutdown_rx) {
    const std::function<OnStrand<Result<>>()> attempt = [&] {
        return connect_and_consume(event_tx, shutdown_rx);
    };
    co_return co_await server_feed::run_attempts(texts(), event_tx, shutdown_rx, attempt);
}

OnStrand<Result<>> quic_consumer_task(QuicConsumer consumer, consumer::EventSender event_tx,
                                      consumer::ShutdownReceiver shutdown_rx) {
    co_return co_await consumer.run(std::move(event_tx), std::move(shutdown_rx));
}

}  // namespace tallyglass_core::quic_consumer
