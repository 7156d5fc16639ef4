// Reads one length-prefixed message from a QUIC stream: a 4-byte big-endian length N, then N
// bytes of payload. Fed with the stream's bytes as they arrive; bytes after the payload are
// never taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallyglass_core::quic_consumer {

// The greatest payload length that is read.
inline constexpr std::uint32_t MAX_QUIC_MESSAGE_SIZE = 1'000'000;
// The length prefix: 4 bytes, big-endian.
inline constexpr std::uint32_t FRAME_HEADER_SIZE = 4;

class FrameReader {
  public:
    enum class State {
        Length,    // collecting the 4 length bytes
        Payload,   // collecting the payload
        Complete,  // the whole payload is there
        TooLarge,  // the announced length exceeds the limit; nothing more is taken
    };

    explicit FrameReader(std::uint32_t max_size = MAX_QUIC_MESSAGE_SIZE) : max_size_(max_size) {}

    // Takes bytes from `data` and returns how many it took (0 once complete or too large).
    std::size_t feed(std::string_view data);

    State state() const { return state_; }
    bool done() const { return state_ == State::Complete || state_ == State::TooLarge; }
    // The announced length; meaningful once the 4 length bytes are in.
    std::uint32_t announced() const { return announced_; }
    const std::string& payload() const { return payload_; }
    std::string take_payload() { return std::move(payload_); }

  private:
    std::uint32_t max_size_;
    State state_ = State::Length;
    unsigned char length_bytes_[4] = {};
    std::size_t length_have_ = 0;
    std::uint32_t announced_ = 0;
    std::string payload_;
};

}  // namespace tallyglass_core::quic_consumer
