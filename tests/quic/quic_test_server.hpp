// A scriptable QUIC alert server on loopback (ngtcp2 server role + GnuTLS), for the consumer's
// tests, the benchmarks and the demo. It runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quic_test {

// One thing the server does on a connection, after it has answered the authentication line.
struct Step {
    enum class Kind { Stream, Reset, Close, Silent, Pause };
    Kind kind = Kind::Stream;
    std::string bytes;  // Stream/Reset: the bytes written on a new unidirectional stream
    bool fin = true;    // Stream: finish the stream after the bytes
    std::uint64_t code = 0;
    std::string reason;  // Close: application error code and reason
    std::chrono::milliseconds pause{0};

    // A message: 4-byte big-endian length and the text.
    static Step message(const std::string& text);
    // A message whose length prefix announces `length` but carries only `text`.
    static Step announced(std::uint32_t length, const std::string& text);
    static Step raw(std::string bytes, bool fin = true);
    static Step reset(std::string partial);
    static Step close(std::uint64_t code, std::string reason);
    static Step silent();
    static Step wait(std::chrono::milliseconds pause);
};

// Something the client did, as the server saw it.
struct Event {
    int connection = 0;  // 1 for the first connection
    std::string kind;    // "open", "control" (a line the client wrote, LF included),
                         // "close" (code, data = reason), "tls-error", "end"
    std::string data;
    std::uint64_t code = 0;
    bool application_close = false;  // "close": an application (not transport) close
};

struct Options {
    std::string cert_file;
    std::string key_file;
    std::string alpn = "quillmere-alerts";         // the only protocol accepted
    std::string answer = "{\"status\":\"ok\"}\n";  // written after the client's first line
    // Scripts by connection: connection i plays scripts[min(i, size - 1)].
    std::vector<std::vector<Step>> scripts;
    bool loop = false;  // play the script again and again
    // Send the open streams' bytes a packet each in turn (as a server writing many messages at
    // once does) instead of one stream after the other.
    bool interleave = false;
    std::string listen = "127.0.0.1";  // the address to listen on (IPv4 or IPv6)
    // A new connection goes on with the first step that no earlier connection started (one
    // script for all), so a message is sent on one connection only.
    bool resume = false;
    std::chrono::milliseconds idle_timeout{30'000};
    std::function<void(const Event&)> on_event;  // called on the server's thread
};

class QuicTestServer {
  public:
    explicit QuicTestServer(Options options);
    ~QuicTestServer();
    QuicTestServer(const QuicTestServer&) = delete;
    QuicTestServer& operator=(const QuicTestServer&) = delete;

    // Binds the listen address on a port chosen by the system and starts serving; an error
    // text on failure.
    std::optional<std::string> start();
    void stop();
    std::uint16_t port() const;

    std::vector<Event> events() const;
    // Waits (bounded) until `pred` holds for the events seen so far.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds timeout) const;
    // Streams the server has opened, all connections together.
    std::uint64_t streams_opened() const;
    // The largest number of streams the client allowed the server to open at once.
    std::uint64_t max_streams_left_seen() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quic_test
