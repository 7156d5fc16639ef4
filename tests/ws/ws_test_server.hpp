// A scriptable WebSocket server (plain or TLS) on loopback for tests, benchmarks and the demo feed.
// Each accepted connection plays a script (messages, pings, a close, pauses) while a reader
// records what the client sends: text and binary messages, ping and pong payloads and its close
// frame. A script can also misbehave: a close frame without the TCP close, no answer to pings
// or to the client's close, endless empty continuation frames, frames that break the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ws_test {

struct Step {
    enum class Kind {
        Text,      // a text message with `data`
        Binary,    // a binary message with `data`
        Ping,      // a protocol ping frame with payload `data`
        Close,     // a close frame with `code` (0: no code) and reason `data`; ends the script
        Sleep,     // pause for `delay`
        WaitText,  // wait (at most 10 s) until the client has sent `code` text messages here
        Drop,      // close the TCP connection without a close frame; ends the script
        Fragment,  // one frame of a text message: `data`, final when `code` is 1
        RawClose,  // a close frame (`code`, reason `data`) written as bytes: no closing
                   // handshake follows and the TCP connection stays open
        EmptyContinuations,  // a non-final empty text frame, then empty non-final continuation
                             // frames until the connection breaks; ends the script
        Hang,                // keep the connection as it is until the server stops
        Raw,                 // `data` written to the connection as it is (a frame of any form)
        // These three run even once the client's side has ended:
        CloseReply,  // once the client's close frame has arrived (waiting at most 10 s), a close
                     // frame (`code`) written as bytes, as a server answers it
        WaitClose,   // wait (at most 10 s) until the client's close frame has arrived
        Finish,      // the TLS close (with TLS), then the TCP close; ends the script
        Reset,       // a reset of the TCP connection (RST, no TLS close); ends the script
    };
    Kind kind = Kind::Text;
    std::string data;
    int code = 0;
    std::chrono::milliseconds delay{0};

    static Step text(std::string s) { return {Kind::Text, std::move(s), 0, {}}; }
    static Step binary(std::string s) { return {Kind::Binary, std::move(s), 0, {}}; }
    static Step ping(std::string payload) { return {Kind::Ping, std::move(payload), 0, {}}; }
    static Step close(int code = 1000, std::string reason = {}) {
        return {Kind::Close, std::move(reason), code, {}};
    }
    static Step sleep(std::chrono::milliseconds d) { return {Kind::Sleep, {}, 0, d}; }
    static Step wait_texts(int count) { return {Kind::WaitText, {}, count, {}}; }
    static Step drop() { return {Kind::Drop, {}, 0, {}}; }
    static Step fragment(std::string s, bool fin) {
        return {Kind::Fragment, std::move(s), fin ? 1 : 0, {}};
    }
    static Step raw_close(int code = 1000, std::string reason = {}) {
        return {Kind::RawClose, std::move(reason), code, {}};
    }
    static Step empty_continuations() { return {Kind::EmptyContinuations, {}, 0, {}}; }
    static Step hang() { return {Kind::Hang, {}, 0, {}}; }
    static Step raw(std::string bytes) { return {Kind::Raw, std::move(bytes), 0, {}}; }
    static Step close_reply(int code) { return {Kind::CloseReply, {}, code, {}}; }
    static Step wait_close() { return {Kind::WaitClose, {}, 0, {}}; }
    static Step finish() { return {Kind::Finish, {}, 0, {}}; }
    static Step reset() { return {Kind::Reset, {}, 0, {}}; }
};

struct Script {
    std::vector<Step> steps;
    // Runs of `steps`: 1 by default, 0 = forever (until the client goes).
    std::uint64_t repeat = 1;
    // Pause after each message step (Text, Binary, Ping).
    std::chrono::milliseconds pace{0};
    // Answer the upgrade request with "403 Forbidden" instead of accepting it.
    bool refuse = false;
    // After the steps: keep the connection until the client ends it (else close the TCP
    // connection).
    bool hold = true;
    // The client's frames are read and answered by the WebSocket stream (pongs, the closing
    // handshake). false: they are read as bytes and recorded, never answered; use RawClose, not
    // Close, with it.
    bool answer = true;
    // false: nothing the client sends is read at all (after the upgrade), so its writes stop
    // going out once the buffers are full.
    bool reads = true;
};

// What one connection saw from the client.
struct ConnectionRecord {
    int id = 0;                         // 1 for the first connection
    std::string target;                 // request target of the upgrade (path and query)
    std::string tls_error;              // TLS handshake failure, when there was one
    bool upgraded = false;              // the WebSocket upgrade was accepted
    std::vector<std::string> texts;     // text messages from the client
    std::vector<std::string> binaries;  // binary messages from the client
    std::vector<std::string> pings;     // payloads of ping frames from the client
    std::vector<std::string> pongs;     // payloads of pong frames from the client
    bool close_received = false;        // the client sent a close frame
    int close_code = 0;                 // its code; 0 when it carried none
    std::string close_reason;
    std::uint64_t sent = 0;  // messages the script sent
    bool ended = false;      // the connection is over
};

// One thing the server saw, for a live record file: kind is "open", "refused", "tls-error",
// "text", "binary", "ping", "pong", "close" (code, text = reason) or "end".
struct Event {
    int connection = 0;
    std::string kind;
    std::string text;
    int code = 0;
};

struct Options {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: chosen by the system
    // TLS when both are set (PEM files).
    std::string cert_file;
    std::string key_file;
    // Script of the first, second, ... connection; the last one serves every later connection.
    std::vector<Script> scripts;
    // Called on the server's thread for every event.
    std::function<void(const Event&)> on_event;
};

class Server {
  public:
    // Binds and starts serving on a thread of its own; nullptr and `error` set on failure.
    static std::unique_ptr<Server> start(Options options, std::string* error = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" + path (or "wss://" with TLS; host as given).
    std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

    std::vector<ConnectionRecord> records() const;
    // Waits at most `timeout` until `done(records)` holds; true when it did.
    bool wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops accepting and ends every connection (also done by the destructor).
    void stop();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ws_test
