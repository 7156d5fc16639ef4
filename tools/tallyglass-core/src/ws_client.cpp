#include "ws_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log.hpp"
#include "rabbitmq.hpp"

namespace tallyglass_core::ws_consumer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace log = quillmere_common::log;

namespace {

using consumer::OnStrand;

constexpr auto use_tuple = asio::as_tuple(consumer::on_strand);

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string render_close(const websocket::close_reason& reason) {
    if (reason.code == websocket::close_code::none) {
        return "no status code";
    }
    return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
                       log::peer(std::string_view(reason.reason.data(), reason.reason.size())));
}

// Lines a server can make us repeat at will.
log::Throttle& ping_lines() {
    static log::Throttle lines{"answered WebSocket pings"};
    return lines;
}

// The transport under the WebSocket stream (TCP, or TLS over TCP), with the frames of each
// received message counted on their way in.
template <class Next>
class FrameWatch {
  public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void set_limit(std::uint64_t max_frames_per_message) {
        counter_ = FrameCounter(max_frames_per_message);
    }
    // From now on a read fails once a message has had too many frames. (Until then the upgrade
    // is being read, and the frames that come with it are only counted.)
    void enforce() { enforce_ = true; }
    bool exceeded() const { return counter_.exceeded(); }
    // When bytes last arrived.
    std::chrono::steady_clock::time_point last_received() const { return last_received_; }
    void mark_received() { last_received_ = std::chrono::steady_clock::now(); }

    // The owner's word whether the stream above is closing: what it writes then is its close
    // frame (ours, its answer to the server's, or its own after a read error).
    void on_closing(std::function<bool()> closing) { closing_ = std::move(closing); }
    bool closing() const { return closing_ && closing_(); }
    // Called when the stream's close begins (its close frame goes out) and again when it starts
    // waiting for the server to end the TCP connection; the owner bounds that close.
    void on_teardown(std::function<void()> begins) { teardown_begins_ = std::move(begins); }
    void teardown_begins() {
        if (teardown_begins_) {
            teardown_begins_();
        }
    }

    // A read that fails (asio::error::message_size) once a message has too many frames.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            ReadOp<Buffers>{*this, buffers}, token, next_);
    }

    // A write of the stream's close frame never fails: the close is teardown, and what it meets
    // (a reset, a closed socket) must not replace what made the stream close.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
            WriteOp<Buffers>{*this, buffers}, token, next_);
    }

  private:
    template <class Buffers>
    struct ReadOp {
        FrameWatch& watch;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                watch.next_.async_read_some(buffers, std::move(self));
                return;
            }
            if (!ec) {
                watch.mark_received();
                if (!watch.count(buffers, n) && watch.enforce_) {
                    ec = asio::error::message_size;
                }
            }
            self.complete(ec, n);
        }
    };

    template <class Buffers>
    struct WriteOp {
        FrameWatch& watch;
        Buffers buffers;
        bool started = false;
        bool closing = false;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                closing = watch.closing();
                if (closing) {
                    watch.teardown_begins();
                }
                watch.next_.async_write_some(buffers, std::move(self));
                return;
            }
            if (ec && closing) {
                log::debug("WebSocket close frame not sent: {}", ec.message());
                ec = {};
                n = asio::buffer_size(buffers);
            }
            self.complete(ec, n);
        }
    };

    template <class Buffers>
    bool count(const Buffers& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer part = *it;
            std::size_t take = std::min(n, part.size());
            if (!counter_.feed(std::string_view(static_cast<const char*>(part.data()), take))) {
                return false;
            }
            n -= take;
        }
        return !counter_.exceeded();
    }

    Next next_;
    FrameCounter counter_{WsTuning{}.max_frames_per_message};
    bool enforce_ = false;
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
    std::function<bool()> closing_;
    std::function<void()> teardown_begins_;
};

// The closing handshake of the stream under the watch is the transport's own, told to the
// watch's owner, which bounds it. It always ends as if the server had closed: whatever it meets
// (a TLS shutdown error, a reset, a closed socket, the owner's drop) is not why the stream closed,
// so the stream reports that cause (a protocol violation, the server's close) instead.
template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameWatch<Next>& stream, Handler&& handler) {
    asio::async_compose<Handler, void(beast::error_code)>(
        [&stream, role, started = false](auto& self, beast::error_code ec = {}) mutable {
            if (!started) {
                started = true;
                stream.teardown_begins();
                using beast::websocket::async_teardown;
                async_teardown(role, stream.next_layer(), std::move(self));
                return;
            }
            if (ec) {
                log::debug("WebSocket teardown ended: {}", ec.message());
            }
            self.complete(asio::error::eof);
        },
        handler, stream);
}
template <class Next>
void teardown(beast::role_type role, FrameWatch<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Transport>
class Client final : public WsClient, public std::enable_shared_from_this<Client<Transport>> {
  public:
    Client(const asio::any_io_executor& exec, std::unique_ptr<ssl::context> tls,
           const WsTuning& tuning)
        : tuning_(tuning),
          tls_(std::move(tls)),
          ws_(make(exec, tls_.get())),
          drop_timer_(exec),
          idle_timer_(exec) {
        ws_.next_layer().set_limit(tuning_.max_frames_per_message);
        // Once upgraded, the stream writes while it is not open only its close frame.
        ws_.next_layer().on_closing([this] { return upgraded_ && !ws_.is_open(); });
        // After a read error the stream sends its close frame (1002 for a protocol error) and
        // waits for the server to end the TCP connection: from that frame on, the close has the
        // close wait too.
        ws_.next_layer().on_teardown([this] {
            if (!closing_ && !server_closed_ && !failing_) {
                failing_ = true;
                drop_after(tuning_.close_wait);
            }
        });
        // The stream's own idle timer is left off: it is re-armed for every message read, which
        // halves the message rate; the idle watch below looks only every half idle timeout.
        ws_.set_option(websocket::stream_base::timeout{tuning_.handshake_timeout,
                                                       websocket::stream_base::none(), false});
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            switch (kind) {
                case websocket::frame_type::ping:
                    if (ping_lines().admit(log::Level::Info)) {
                        log::info("Received WS ping, sending WS pong");
                    }
                    break;
                case websocket::frame_type::pong:
                    log::debug("Received WebSocket pong");
                    break;
                case websocket::frame_type::close:
                    if (!closing_) {
                        log::info("Alert WS: received Close frame from server: {}",
                                  render_close(ws_.reason()));
                        // The stream answers and waits for the server to end the TCP
                        // connection; that wait is bounded here.
                        server_closed_ = true;
                        drop_after(tuning_.close_wait);
                    }
                    break;
            }
        });
    }

    websocket::stream<FrameWatch<Transport>>& ws() { return ws_; }
    Transport& transport() { return ws_.next_layer().next_layer(); }
    const WsTuning& tuning() const { return tuning_; }
    websocket::response_type& response() { return response_; }

    std::string status() const override {
        auto reason = http::obsolete_reason(response_.result());
        return fmt::format("{} {}", response_.result_int(),
                           std::string_view(reason.data(), reason.size()));
    }

    bool set_tcp_keepalive() override {
        return set_tcp_keepalive_on(beast::get_lowest_layer(ws_).socket().native_handle());
    }

    // The upgrade succeeded: the frame bound applies and the idle watch starts.
    void upgraded() {
        upgraded_ = true;
        ws_.next_layer().enforce();
        ws_.next_layer().mark_received();
        watch_idle(ws_.next_layer().last_received() + tuning_.idle_timeout / 2);
    }

    OnStrand<WsItem> read() override {
        if (ws_.next_layer().exceeded()) {
            co_return too_many_frames();
        }
        // Each message is read into a string of its own and handed over as it is: no copy, and
        // nothing of a large message is kept once it has been handled.
        std::string message;
        auto buffer = asio::dynamic_buffer(message);
        reading_ = true;
        auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
        reading_ = false;
        if (!ec) {
            message.resize(buffer.size());
            co_return WsItem{ws_.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary,
                             std::move(message)};
        }
        if (ec == websocket::error::closed || server_closed_) {
            co_return WsItem{WsItem::Kind::Closed, {}};
        }
        if (ws_.next_layer().exceeded()) {
            co_return too_many_frames();
        }
        if (!idle_error_.empty()) {
            co_return WsItem{WsItem::Kind::Error, idle_error_};
        }
        if (ec == asio::error::eof || ec == http::error::end_of_stream) {
            co_return WsItem{WsItem::Kind::End, {}};
        }
        co_return WsItem{WsItem::Kind::Error, ec.message()};
    }

    OnStrand<bool> write_text(std::string_view text) override {
        ws_.text(true);
        writing_ = true;
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
        writing_ = false;
        co_return !ec;
    }

    OnStrand<> close() override {
        closing_ = true;
        ws_.set_option(websocket::stream_base::timeout{tuning_.quit_wait,
                                                       websocket::stream_base::none(), false});
        // Whatever the server does (or the stream waits for), the connection goes after the
        // quit wait.
        drop_after(tuning_.quit_wait);
        idle_timer_.cancel();
        co_await ws_.async_close(websocket::close_reason{}, use_tuple);
        drop_timer_.cancel();
        drop();
    }

  private:
    static websocket::stream<FrameWatch<Transport>> make(const asio::any_io_executor& exec,
                                                         ssl::context* tls) {
        if constexpr (std::is_same_v<Transport, beast::tcp_stream>) {
            return websocket::stream<FrameWatch<Transport>>(exec);
        } else {
            return websocket::stream<FrameWatch<Transport>>(exec, *tls);
        }
    }

    WsItem too_many_frames() const {
        return WsItem{WsItem::Kind::Error, fmt::format("more than {} frames in one message",
                                                       tuning_.max_frames_per_message)};
    }

    // Closes the TCP connection once `wait` has passed, ending whatever waits on it.
    void drop_after(std::chrono::milliseconds wait) {
        drop_timer_.expires_after(wait);
        drop_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (ec) {
                return;
            }
            if (auto self = weak.lock()) {
                self->drop();
            }
        });
    }

    void drop() { beast::get_lowest_layer(ws_).close(); }

    // Looks at `at` whether anything arrived lately: after half the idle timeout of silence a
    // ping goes out, after all of it the connection is dropped.
    void watch_idle(std::chrono::steady_clock::time_point at) {
        idle_timer_.expires_at(at);
        idle_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (ec) {
                return;
            }
            if (auto self = weak.lock()) {
                self->check_idle();
            }
        });
    }

    void check_idle() {
        if (closing_ || server_closed_ || failing_) {
            return;
        }
        if (!reading_ && !writing_) {
            // Nothing is read while a message is being handled (say, its event waits for room in
            // the queue): that is no silence of the server's. A write that does not end is: the
            // server reads nothing.
            ws_.next_layer().mark_received();
        }
        const auto last = ws_.next_layer().last_received();
        const auto silent = std::chrono::steady_clock::now() - last;
        if (silent >= tuning_.idle_timeout) {
            const double seconds = std::chrono::duration<double>(tuning_.idle_timeout).count();
            idle_error_ =
                writing_ ? fmt::format("the server read nothing for {:g} s", seconds)
                         : fmt::format("nothing received for {:g} s, ping unanswered", seconds);
            drop();
            return;
        }
        const auto half = tuning_.idle_timeout / 2;
        if (silent >= half) {
            if (!ping_pending_ && pinged_after_ != last) {
                // One ping for each silence.
                pinged_after_ = last;
                ping_pending_ = true;
                ws_.async_ping({}, [weak = this->weak_from_this()](beast::error_code) {
                    if (auto self = weak.lock()) {
                        self->ping_pending_ = false;
                    }
                });
            }
            watch_idle(last + tuning_.idle_timeout);
        } else {
            watch_idle(last + half);
        }
    }

    WsTuning tuning_;
    std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<FrameWatch<Transport>> ws_;
    websocket::response_type response_;
    asio::steady_timer drop_timer_;
    asio::steady_timer idle_timer_;
    std::chrono::steady_clock::time_point pinged_after_{};  // the silence last pinged
    bool ping_pending_ = false;
    std::string idle_error_;  // why the idle watch ended the connection
    bool upgraded_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool server_closed_ = false;
    bool failing_ = false;  // the stream closes after a read error of its own
};

using PlainClient = Client<beast::tcp_stream>;
using TlsClient = Client<ssl::stream<beast::tcp_stream>>;

// TLS set-up and handshake on a connected stream; the error names the certificate problem.
OnStrand<Result<>> tls_handshake(TlsClient& client, const WsUrl& url) {
    SSL* handle = client.transport().native_handle();
    boost::system::error_code ec;
    (void)asio::ip::make_address(url.host, ec);
    if (!ec) {
        // An address literal: the certificate must name that address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) != 1) {
            co_return fail("Failed to set the TLS address check");
        }
    } else {
        if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 ||
            SSL_set1_host(handle, url.host.c_str()) != 1) {
            co_return fail("Failed to set the TLS host name");
        }
    }
    auto& tcp = beast::get_lowest_layer(client.ws());
    tcp.expires_after(client.tuning().handshake_timeout);
    auto [hec] = co_await client.transport().async_handshake(ssl::stream_base::client, use_tuple);
    tcp.expires_never();
    if (hec) {
        std::string message = hec.message();
        long verify = SSL_get_verify_result(handle);
        if (verify != X509_V_OK) {
            message += fmt::format(": {}", X509_verify_cert_error_string(verify));
        }
        co_return fail(fmt::format("TLS handshake failed: {}", message));
    }
    co_return Result<>{};
}

template <class C>
OnStrand<Result<std::shared_ptr<WsClient>>> open(std::shared_ptr<C> client, const WsUrl& url) {
    auto exec = co_await asio::this_coro::executor;
    tcp::resolver resolver(exec);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (rec) {
        co_return fail(fmt::format("Failed to resolve {}: {}", url.host, rec.message()));
    }
    auto [cec, endpoint] =
        co_await beast::get_lowest_layer(client->ws()).async_connect(endpoints, use_tuple);
    if (cec) {
        co_return fail(
            fmt::format("Failed to connect to {}:{}: {}", url.host, url.port, cec.message()));
    }
    if constexpr (std::is_same_v<C, TlsClient>) {
        auto shaken = co_await tls_handshake(*client, url);
        if (!shaken) {
            co_return std::unexpected(std::move(shaken.error()));
        }
    }
    auto [wec] = co_await client->ws().async_handshake(client->response(), url.host_header,
                                                       url.target, use_tuple);
    if (wec) {
        if (wec == websocket::error::upgrade_declined) {
            co_return fail(fmt::format("{} (HTTP status: {})", wec.message(), client->status()));
        }
        co_return fail(fmt::format("WebSocket handshake failed: {}", wec.message()));
    }
    client->upgraded();
    co_return std::shared_ptr<WsClient>(std::move(client));
}

}  // namespace

std::size_t FrameCounter::header_size() const {
    if (have_ < 2) {
        return 2;
    }
    const unsigned length = header_[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80) != 0 ? 4 : 0;
    return 2 + extended + mask;
}

bool FrameCounter::feed(std::string_view bytes) {
    static constexpr std::string_view RESPONSE_END = "\r\n\r\n";
    std::size_t i = 0;
    while (i < bytes.size() && !exceeded_) {
        switch (state_) {
            case State::Response: {
                // A 101 response has no body: the frames start after its empty line.
                const char c = bytes[i++];
                if (c == RESPONSE_END[matched_]) {
                    if (++matched_ == RESPONSE_END.size()) {
                        state_ = State::Header;
                    }
                } else {
                    matched_ = c == '\r' ? 1 : 0;
                }
                break;
            }
            case State::Header: {
                header_[have_++] = static_cast<unsigned char>(bytes[i++]);
                if (have_ < header_size()) {
                    break;
                }
                std::uint64_t length = header_[1] & 0x7f;
                if (length >= 126) {
                    const std::size_t extended = length == 126 ? 2 : 8;
                    length = 0;
                    for (std::size_t k = 0; k < extended; ++k) {
                        length = (length << 8) | header_[2 + k];
                    }
                }
                const unsigned opcode = header_[0] & 0x0f;
                if (opcode == 0x0) {
                    ++frames_;  // a continuation
                } else if (opcode <= 0x2) {
                    frames_ = 1;  // a text or binary message starts
                }
                // Control frames may come between a message's frames; they are not its own.
                exceeded_ = frames_ > max_;
                have_ = 0;
                remaining_ = length;
                if (remaining_ > 0) {
                    state_ = State::Payload;
                }
                break;
            }
            case State::Payload: {
                const std::uint64_t skip = std::min<std::uint64_t>(remaining_, bytes.size() - i);
                i += static_cast<std::size_t>(skip);
                remaining_ -= skip;
                if (remaining_ == 0) {
                    state_ = State::Header;
                }
                break;
            }
        }
    }
    return !exceeded_;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    auto sep = url.find("://");
    // Text before "://" that is no scheme is not named: it may be a password or a query.
    if (sep == std::string_view::npos ||
        !quillmere_common::rabbitmq::is_scheme(url.substr(0, sep))) {
        return fail(fmt::format("URL error: no scheme in the WebSocket URL"));
    }
    std::string scheme = lower(url.substr(0, sep));
    if (scheme == "ws") {
        out.tls = false;
    } else if (scheme == "wss") {
        out.tls = true;
    } else {
        return fail(fmt::format("URL error: unsupported URL scheme \"{}\" (ws or wss)", scheme));
    }
    if (auto why = quillmere_common::rabbitmq::url_refusal(url)) {
        return fail(fmt::format("URL error: {}", *why));
    }
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);  // user information is never sent
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return fail("URL error: invalid IPv6 address in the WebSocket URL");
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return fail("URL error: invalid port in the WebSocket URL");
            }
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return fail("URL error: empty host in the WebSocket URL");
    }
    if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) {
            return fail("URL error: invalid port in the WebSocket URL");
        }
        out.port = std::to_string(value);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.host = std::string(host);
    out.host_header = std::string(authority);
    std::string_view target = tail.substr(0, tail.find('#'));
    out.target =
        target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return out;
}

bool set_tcp_keepalive_on(int fd) {
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int idle = 30;
    int interval = 10;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

consumer::OnStrand<Result<std::shared_ptr<WsClient>>> WsClient::connect(std::string url,
                                                                        WsTuning tuning) {
    auto parsed = parse_ws_url(url);
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    auto exec = co_await asio::this_coro::executor;
    if (!parsed->tls) {
        co_return co_await open(std::make_shared<PlainClient>(exec, nullptr, tuning), *parsed);
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) {
        co_return fail(
            fmt::format("Failed to load the trusted root certificates: {}", ec.message()));
    }
    tls->set_verify_mode(ssl::verify_peer);
    co_return co_await open(std::make_shared<TlsClient>(exec, std::move(tls), tuning), *parsed);
}

}  // namespace tallyglass_core::ws_consumer
