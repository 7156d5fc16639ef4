/*
 * Runs a scriptable WebSocket server for tests on its own thread. start() binds a listener, with
 * TLS when a certificate or key is given, and runs an io_context whose accept loop gives each
 * connection an id counting from 1 and a record. Each connection reads the HTTP upgrade, then
 * refuses or accepts it. An accepted connection plays the script chosen for its id while an
 * optional reader records what the client sends. Every record change goes through the mutex and
 * wakes the condition variable, so test threads can poll records() or block in wait_for(); the
 * destructor calls stop(), which joins the io thread.
 */
#include "ws_test_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ws_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing, so every failure below is handled as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client's byte stream cut into frames, for the reader that answers nothing (no extensions;
// masked or not).
class FrameSplitter {
  public:
    // One decoded frame: the low four bits of the first byte as opcode, its top bit as fin, and
    // the unmasked payload.
    struct Frame {
        int opcode = 0;
        bool fin = false;
        std::string payload;
    };

    // Takes more bytes; returns the frames they completed.
    std::vector<Frame> feed(std::string_view bytes) {
        // Bytes accumulate across calls, so a frame split over several reads is decoded once its
        // last byte arrives; any incomplete tail stays in buffer_ for the next call.
        buffer_.append(bytes);
        std::vector<Frame> out;
        for (;;) {
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
            if (buffer_.size() < 2) {
                break;
            }
            std::size_t pos = 2;
            // The 7-bit length field: 0 to 125 is the length itself, while 126 means a 2-byte and
            // 127 an 8-byte big-endian length follows. Example: a second byte of 0xFE is masked
            // with field 126, so the length is in the next two bytes.
            std::uint64_t len = byte(1) & 0x7f;
            std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
            // Each break leaves the partial frame untouched in buffer_; nothing is consumed until
            // the whole frame is present.
            if (buffer_.size() < pos + extra) {
                break;
            }
            if (extra > 0) {
                len = 0;
                // Big-endian accumulation: the bytes 0x01 0x00 give (1 << 8) | 0 = 256.
                for (std::size_t i = 0; i < extra; ++i) {
                    len = (len << 8) | byte(pos + i);
                }
                pos += extra;
            }
            const bool masked = (byte(1) & 0x80) != 0;
            unsigned char key[4] = {0, 0, 0, 0};
            if (masked) {
                if (buffer_.size() < pos + 4) {
                    break;
                }
                for (std::size_t i = 0; i < 4; ++i) {
                    key[i] = byte(pos + i);
                }
                pos += 4;
            }
            // Comparing the remainder against len, rather than adding pos and len, keeps a huge
            // 8-byte length from wrapping the sum; such a frame just waits for more bytes.
            if (buffer_.size() - pos < len) {
                break;
            }
            Frame frame{byte(0) & 0x0f, (byte(0) & 0x80) != 0,
                        buffer_.substr(pos, static_cast<std::size_t>(len))};
            // Client frames carry a 4-byte key XORed over the payload cyclically, so payload byte
            // i uses key[i % 4].
            if (masked) {
                for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                    frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
                }
            }
            // Drops header and payload together so the loop can decode the next frame already in
            // the buffer.
            buffer_.erase(0, pos + static_cast<std::size_t>(len));
            out.push_back(std::move(frame));
        }
        return out;
    }

  private:
    std::string buffer_;
};

// A server's close frame as bytes: code (0: none) and reason.
std::string close_frame_bytes(int code, const std::string& reason) {
    // The code goes first as two big-endian bytes, e.g. 1000 becomes 0x03 0xE8. The reason is cut
    // to 123 bytes so the payload stays within the 125 bytes of a control frame and its length
    // fits the single length byte.
    std::string payload;
    if (code != 0) {
        payload += static_cast<char>((code >> 8) & 0xff);
        payload += static_cast<char>(code & 0xff);
        payload += reason.substr(0, 123);
    }
    // 0x88 is a final close frame; sent unmasked, so the second byte is just the payload length.
    std::string out = "\x88";
    out += static_cast<char>(payload.size());
    return out + payload;
}
}  // namespace

// Shared state of one server: the io_context and the thread that runs it, the listening socket,
// and the connection records guarded by mutex.
struct Server::Impl {
    Options options;
    std::optional<asio::ssl::context> tls;  // outlives the connections, which io's end destroys
    // Concurrency hint 1: every coroutine runs on the one thread started in start().
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    // Set once by stop(); session steps and waits poll it so they can end.
    std::atomic<bool> stopped{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // The record for id n sits at index n - 1; the accept loop only appends, so indexes stay
    // valid.
    std::vector<ConnectionRecord> records;

    // Applies `f` to connection `id`'s record under the lock, wakes waiters, reports `event`.
    template <class F>
    void update(int id, F&& f, const Event* event = nullptr) {
        {
            std::lock_guard lock(mutex);
            // at() throws for an id that has no record.
            f(records.at(static_cast<std::size_t>(id - 1)));
        }
        // Waiters are notified and the event callback is called after the lock is released, so
        // neither runs while the mutex is held.
        changed.notify_all();
        if (event != nullptr && options.on_event) {
            options.on_event(*event);
        }
    }

    // Reports an event without touching a record, for cases where the record change is made by a
    // separate update call.
    void emit(int id, std::string kind, std::string text = {}, int code = 0) {
        if (options.on_event) {
            options.on_event(Event{id, std::move(kind), std::move(text), code});
        }
    }

    void on_message(int id, bool text, const std::string& data) {
        Event ev{id, text ? "text" : "binary", data, 0};
        update(
            id, [&](ConnectionRecord& r) { (text ? r.texts : r.binaries).push_back(data); }, &ev);
    }
    void on_control(int id, bool ping, const std::string& data) {
        Event ev{id, ping ? "ping" : "pong", data, 0};
        update(
            id, [&](ConnectionRecord& r) { (ping ? r.pings : r.pongs).push_back(data); }, &ev);
    }
    // May be called from the control callback and from raw_reader; a later close overwrites the
    // earlier code and reason.
    void on_close(int id, int code, const std::string& reason) {
        Event ev{id, "close", reason, code};
        update(
            id,
            [&](ConnectionRecord& r) {
                r.close_received = true;
                r.close_code = code;
                r.close_reason = reason;
            },
            &ev);
    }

    // Polled by the WaitText step; it takes the lock because test threads read the records too.
    std::size_t texts_of(int id) const {
        std::lock_guard lock(mutex);
        return records.at(static_cast<std::size_t>(id - 1)).texts.size();
    }
    bool close_received_on(int id) const {
        std::lock_guard lock(mutex);
        return records.at(static_cast<std::size_t>(id - 1)).close_received;
    }

    // Scripts are picked by connection order: connection 1 gets the first, and every connection
    // past the list's end reuses the last. Example: with two scripts, id 5 gets index min(4, 1) =
    // 1. With no scripts, a default Script is used.
    const Script& script_for(int id) const {
        static const Script empty{};
        if (options.scripts.empty()) {
            return empty;
        }
        auto index = std::min(static_cast<std::size_t>(id - 1), options.scripts.size() - 1);
        return options.scripts[index];
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, int id);
    template <class Ws>
    asio::awaitable<void> session(Ws& ws, int id);
    template <class Ws>
    asio::awaitable<void> reader(Ws& ws, int id, std::shared_ptr<asio::steady_timer> done);
    template <class Next>
    asio::awaitable<void> raw_reader(Next& next, int id, std::shared_ptr<asio::steady_timer> done);
};

asio::awaitable<void> Server::Impl::accept_loop() {
    for (;;) {
        // Each accepted socket gets its own detached coroutine, so the loop goes back to accepting
        // at once.
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            // Closing the acceptor aborts the pending accept and ends the loop; other accept
            // errors are skipped and accepting continues.
            if (stopped || ec == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        int id;
        {
            std::lock_guard lock(mutex);
            // The record exists before the connection is served, so update() can index it by id
            // from the first step on.
            records.push_back(ConnectionRecord{});
            id = static_cast<int>(records.size());
            records.back().id = id;
        }
        changed.notify_all();
        asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket, int id) {
    // Disables Nagle so small scripted frames go out as soon as they are written.
    socket.set_option(tcp::no_delay(true));
    if (tls) {
        // The stream lives in this coroutine frame and session() and its reader use it by
        // reference, which is why session waits for the reader before returning.
        websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(socket), *tls);
        // Ten seconds bound the TLS handshake.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        auto [ec] =
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        // A failed TLS handshake ends the connection without an upgrade; the record keeps the
        // error text.
        if (ec) {
            std::string msg = ec.message();
            Event ev{id, "tls-error", msg, 0};
            update(
                id,
                [&](ConnectionRecord& r) {
                    r.tls_error = msg;
                    r.ended = true;
                },
                &ev);
            co_return;
        }
        co_await session(ws, id);
    } else {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        co_await session(ws, id);
    }
}

template <class Ws>
asio::awaitable<void> Server::Impl::reader(Ws& ws, int id,
                                           std::shared_ptr<asio::steady_timer> done) {
    // Reads through the websocket stream, so Beast answers pings and the close handshake; control
    // frames reach the records through the control callback set in session.
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            break;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        // Consuming exactly n bytes empties the buffer for the next message.
        buffer.consume(n);
        on_message(id, ws.got_text(), data);
    }
    // Cancelling wakes session, which waits on this timer before marking the connection ended.
    done->cancel();
}

template <class Next>
asio::awaitable<void> Server::Impl::raw_reader(Next& next, int id,
                                               std::shared_ptr<asio::steady_timer> done) {
    // Reads the layer beneath the websocket stream, so frames are recorded but never answered, not
    // even pings or close.
    FrameSplitter frames;
    std::string message;
    bool text = true;
    std::vector<char> chunk(16384);
    for (;;) {
        auto [ec, n] = co_await next.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            break;
        }
        for (auto& frame : frames.feed(std::string_view(chunk.data(), n))) {
            switch (frame.opcode) {
                case 0x0:
                case 0x1:
                case 0x2:
                    // A new data frame starts a message and sets its kind, and continuation frames
                    // (opcode 0) append to it. A message is reported only on its final frame: a
                    // non-final text 'ab' then a final continuation 'c' reports 'abc' as text.
                    if (frame.opcode != 0x0) {
                        text = frame.opcode == 0x1;
                        message.clear();
                    }
                    message += frame.payload;
                    if (frame.fin) {
                        on_message(id, text, message);
                    }
                    break;
                case 0x8: {
                    int code = 0;
                    std::string reason;
                    // A close payload shorter than two bytes is reported with code 0 and an empty
                    // reason.
                    if (frame.payload.size() >= 2) {
                        code = (static_cast<unsigned char>(frame.payload[0]) << 8) |
                               static_cast<unsigned char>(frame.payload[1]);
                        reason = frame.payload.substr(2);
                    }
                    on_close(id, code, reason);
                    break;
                }
                case 0x9:
                case 0xA:
                    on_control(id, frame.opcode == 0x9, frame.payload);
                    break;
                // Other opcodes are ignored.
                default:
                    break;
            }
        }
    }
    done->cancel();
}

template <class Ws>
asio::awaitable<void> Server::Impl::session(Ws& ws, int id) {
    const Script& script = script_for(id);
    auto& next = ws.next_layer();
    // Ten seconds bound reading the HTTP request.
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read from the layer under the websocket stream, so it can be inspected and
    // refused before any WebSocket accept.
    auto [read_ec, read_n] = co_await http::async_read(next, buffer, request, use_tuple);
    if (read_ec) {
        const auto& ec = read_ec;
        update(id, [](ConnectionRecord& r) { r.ended = true; });
        emit(id, "end", ec.message());
        co_return;
    }
    std::string target(request.target());
    update(id, [&](ConnectionRecord& r) { r.target = target; });

    // A scripted refusal and a plain HTTP request both get a 403 and a closed socket; the record
    // then ends without being upgraded.
    if (script.refuse || !websocket::is_upgrade(request)) {
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        response.set(http::field::content_type, "text/plain");
        response.body() = "upgrade refused\n";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(next, response, use_tuple);
        beast::get_lowest_layer(ws).close();
        update(id, [](ConnectionRecord& r) { r.ended = true; });
        emit(id, "refused", target);
        co_return;
    }

    // After the upgrade the stream's own timeouts take over: 5 s for handshakes, no idle timeout,
    // and no keep-alive pings.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                  websocket::stream_base::none(), false});
    // The callback holds ws by reference; Beast calls it while reading, and the reader ends before
    // session returns.
    ws.control_callback([this, id, &ws](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) {
            // Recorded on arrival: the connection may break before the closing handshake ends.
            auto reason = ws.reason();
            on_close(id, static_cast<int>(reason.code),
                     std::string(reason.reason.data(), reason.reason.size()));
        } else {
            on_control(id, kind == websocket::frame_type::ping,
                       std::string(payload.data(), payload.size()));
        }
    });
    // Any bytes already read past the request are discarded; the accept uses the parsed request.
    buffer.consume(buffer.size());
    // Passing the parsed request makes the stream send its upgrade response without reading the
    // handshake again.
    auto [accept_ec] = co_await ws.async_accept(request, use_tuple);
    if (accept_ec) {
        const auto& ec = accept_ec;
        update(id, [](ConnectionRecord& r) { r.ended = true; });
        emit(id, "end", ec.message());
        co_return;
    }
    Event opened{id, "open", target, 0};
    update(
        id, [](ConnectionRecord& r) { r.upgraded = true; }, &opened);

    auto exec = co_await asio::this_coro::executor;
    // A timer that never expires on its own: the reader cancels it to signal its end, and session
    // waits on it.
    auto reader_done =
        std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
    // Cleared by the reader's completion handler. With no reader spawned it stays true, so the
    // final wait below lasts until the server stops.
    bool reading = true;
    if (!script.reads) {
        // No reader: what the client sends stays in the receive buffer.
    } else if (script.answer) {
        // answer selects the websocket reader, which replies to pings and close; otherwise
        // raw_reader records frames and replies to nothing.
        asio::co_spawn(exec, reader(ws, id, reader_done),
                       [&reading](std::exception_ptr) { reading = false; });
    } else {
        asio::co_spawn(exec, raw_reader(ws.next_layer(), id, reader_done),
                       [&reading](std::exception_ptr) { reading = false; });
    }

    asio::steady_timer timer(exec);
    bool finished = false;  // the script closed or dropped the connection
    // repeat 0 plays the steps until the connection finishes or the server stops; otherwise they
    // play repeat times. Example: repeat 2 with steps Text, Sleep sends two texts.
    for (std::uint64_t run = 0; !finished && (script.repeat == 0 || run < script.repeat); ++run) {
        if (script.steps.empty()) {
            break;
        }
        for (const Step& step : script.steps) {
            // These steps only wait, close or hold, so they still run after the reader has ended;
            // any other step ends the script once reading is false.
            const bool after_reader =
                step.kind == Step::Kind::Hang || step.kind == Step::Kind::CloseReply ||
                step.kind == Step::Kind::WaitClose || step.kind == Step::Kind::Finish ||
                step.kind == Step::Kind::Reset;
            if (stopped || (!reading && !after_reader)) {
                finished = true;
                break;
            }
            boost::system::error_code ec;
            bool message = false;
            switch (step.kind) {
                case Step::Kind::Text:
                case Step::Kind::Binary: {
                    // Sets the opcode of the next message before writing it.
                    ws.text(step.kind == Step::Kind::Text);
                    std::tie(ec, std::ignore) =
                        co_await ws.async_write(asio::buffer(step.data), use_tuple);
                    message = true;
                    break;
                }
                case Step::Kind::Ping:
                    // The ping payload is cut to 125 bytes, the control frame limit.
                    std::tie(ec) = co_await ws.async_ping(
                        websocket::ping_data(
                            step.data.data(),
                            step.data.data() + std::min<std::size_t>(step.data.size(), 125)),
                        use_tuple);
                    message = true;
                    break;
                case Step::Kind::Close: {
                    websocket::close_reason reason;
                    // Code 0 sends a close frame with no code or reason.
                    if (step.code != 0) {
                        reason.code = static_cast<std::uint16_t>(step.code);
                        reason.reason = step.data;
                    }
                    // async_close sends the close and then reads until the client's close arrives,
                    // bounded by the 5 s handshake timeout.
                    std::tie(ec) = co_await ws.async_close(reason, use_tuple);
                    finished = true;
                    break;
                }
                case Step::Kind::Sleep:
                    timer.expires_after(step.delay);
                    co_await timer.async_wait(use_tuple);
                    break;
                case Step::Kind::WaitText: {
                    // Waits, polling every 5 ms, until step.code text messages have arrived on
                    // this connection, the reader ends, or 10 s pass; a timeout does not fail the
                    // script.
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (reading && texts_of(id) < static_cast<std::size_t>(step.code) &&
                           std::chrono::steady_clock::now() < deadline) {
                        timer.expires_after(std::chrono::milliseconds(5));
                        co_await timer.async_wait(use_tuple);
                    }
                    break;
                }
                case Step::Kind::Drop:
                    // Closes the TCP socket without sending a close frame.
                    beast::get_lowest_layer(ws).close();
                    finished = true;
                    break;
                case Step::Kind::Fragment:
                    ws.text(true);
                    // Code 1 marks the last fragment, and only then is a whole message counted as
                    // sent; fragments are always text.
                    std::tie(ec, std::ignore) = co_await ws.async_write_some(
                        step.code == 1, asio::buffer(step.data), use_tuple);
                    message = step.code == 1;
                    break;
                case Step::Kind::RawClose: {
                    // Written to the layer beneath, so Beast neither frames nor tracks this close
                    // and the script carries on after it.
                    std::string bytes = close_frame_bytes(step.code, step.data);
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(next, asio::buffer(bytes), use_tuple);
                    break;
                }
                case Step::Kind::Raw:
                    // Writes the data bytes as they stand, for frames the websocket stream would
                    // not produce.
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(next, asio::buffer(step.data), use_tuple);
                    break;
                case Step::Kind::CloseReply:
                case Step::Kind::WaitClose: {
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    // Both wait up to 10 s for the client's close frame, as recorded by either
                    // reader; CloseReply then sends a close with step.code and no reason. With no
                    // reader the record never gets a close, so the wait runs out.
                    while (!stopped && !close_received_on(id) &&
                           std::chrono::steady_clock::now() < deadline) {
                        timer.expires_after(std::chrono::milliseconds(5));
                        co_await timer.async_wait(use_tuple);
                    }
                    if (step.kind == Step::Kind::CloseReply) {
                        std::string bytes = close_frame_bytes(step.code, {});
                        std::tie(ec, std::ignore) =
                            co_await asio::async_write(next, asio::buffer(bytes), use_tuple);
                    }
                    break;
                }
                case Step::Kind::Finish:
                    // Only for TLS streams; plain TCP goes straight to closing the socket.
                    if constexpr (!std::is_same_v<std::decay_t<decltype(next)>,
                                                  beast::tcp_stream>) {
                        // The shutdown reads too: the reader goes first (the client's TLS close
                        // ends it), at most 3 s.
                        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                        while (reading && std::chrono::steady_clock::now() < deadline) {
                            timer.expires_after(std::chrono::milliseconds(5));
                            co_await timer.async_wait(use_tuple);
                        }
                        if (!reading) {
                            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
                            // The shutdown's result is ignored, because the socket is closed next
                            // in any case.
                            std::tie(std::ignore) = co_await next.async_shutdown(use_tuple);
                        }
                    }
                    beast::get_lowest_layer(ws).close();
                    finished = true;
                    break;
                case Step::Kind::Reset: {
                    auto& socket = beast::get_lowest_layer(ws).socket();
                    // Linger on with a zero timeout makes close() send a TCP reset instead of a
                    // normal FIN; errors land in ec and end the script.
                    socket.set_option(asio::socket_base::linger(true, 0), ec);
                    socket.close(ec);
                    finished = true;
                    break;
                }
                case Step::Kind::EmptyContinuations: {
                    // A text frame that is not final and has no payload, then continuation frames
                    // of the same kind: two zero bytes each.
                    const std::string first("\x01\x00", 2);
                    std::tie(ec, std::ignore) =
                        co_await asio::async_write(next, asio::buffer(first), use_tuple);
                    // Each pair of zero bytes is an unmasked, non-final continuation with no
                    // payload; writing 64 KiB at a time repeats this until a write fails or the
                    // server stops.
                    const std::string zeros(65536, '\0');
                    while (!ec && !stopped) {
                        std::tie(ec, std::ignore) =
                            co_await asio::async_write(next, asio::buffer(zeros), use_tuple);
                    }
                    finished = true;
                    break;
                }
                case Step::Kind::Hang:
                    // Keeps the connection open without sending until stop(); the 50 ms polls
                    // notice stopped.
                    while (!stopped) {
                        timer.expires_after(std::chrono::milliseconds(50));
                        co_await timer.async_wait(use_tuple);
                    }
                    finished = true;
                    break;
            }
            // Any write error ends the script, like a close.
            if (ec) {
                finished = true;
            }
            if (finished) {
                break;
            }
            // sent counts whole messages and pings, and pace adds a delay after each of them.
            if (message) {
                update(id, [](ConnectionRecord& r) { ++r.sent; });
                if (script.pace.count() > 0) {
                    timer.expires_after(script.pace);
                    co_await timer.async_wait(use_tuple);
                }
            }
        }
    }
    // Unless hold is set, a script that ran out of steps closes the socket, which also ends any
    // reader.
    if (!finished && !script.hold) {
        beast::get_lowest_layer(ws).close();
    }
    // The reader ends when the client closes, the connection drops or the server stops.
    while (reading) {
        // The reader's cancel wakes this wait, but the completion handler that clears reading may
        // not have run yet.
        co_await reader_done->async_wait(use_tuple);
        if (reading) {
            // Woken before the reader's own end (it cancels before it returns): yield once.
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(use_tuple);
        }
    }
    // The record is marked ended only now, after the reader has recorded everything.
    update(id, [](ConnectionRecord& r) { r.ended = true; });
    emit(id, "end");
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops and joins the io thread before impl_ and its coroutines are destroyed.
Server::~Server() {
    stop();
}

std::unique_ptr<Server> Server::start(Options options, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto fail = [&](const std::string& what) -> std::unique_ptr<Server> {
        if (error != nullptr) {
            *error = what;
        }
        return nullptr;
    };
    boost::system::error_code ec;
    // Either file enables TLS, and both are then loaded.
    if (!impl->options.cert_file.empty() || !impl->options.key_file.empty()) {
        impl->tls.emplace(asio::ssl::context::tls_server);
        impl->tls->use_certificate_chain_file(impl->options.cert_file, ec);
        if (ec) {
            return fail("certificate " + impl->options.cert_file + ": " + ec.message());
        }
        impl->tls->use_private_key_file(impl->options.key_file, asio::ssl::context::pem, ec);
        if (ec) {
            return fail("key " + impl->options.key_file + ": " + ec.message());
        }
    }
    auto address = asio::ip::make_address(impl->options.bind_address, ec);
    if (ec) {
        return fail("address " + impl->options.bind_address + ": " + ec.message());
    }
    tcp::endpoint endpoint(address, impl->options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // reuse_address lets a test bind a port still held in TIME_WAIT by an earlier connection.
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        impl->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail("listen on " + impl->options.bind_address + ": " + ec.message());
    }
    // Port 0 in the options lets the system choose a free port; the bound port is read back here.
    impl->port = impl->acceptor.local_endpoint().port();
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // The thread keeps a raw pointer, which stays valid because stop() joins the thread before the
    // Impl is destroyed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
    // exchange makes the body run once; later calls, including the destructor's, return at once.
    if (!impl_ || impl_->stopped.exchange(true)) {
        return;
    }
    asio::post(impl_->io, [this] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
    });
    // io.stop() makes run() return at its next chance so the thread can be joined; coroutines
    // still suspended never resume.
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::uint16_t Server::port() const {
    return impl_->port;
}

std::string Server::url(const std::string& path, const std::string& host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
           path;
}

// Returns a copy, so callers read it without holding the lock.
std::vector<ConnectionRecord> Server::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool Server::wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs under the lock at the start and on each wake-up; the result is false if
    // it still fails when the timeout runs out.
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

}  // namespace ws_test
