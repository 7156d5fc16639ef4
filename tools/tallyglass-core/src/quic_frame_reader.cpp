/*
 * Parses one frame incrementally: a single feed call can finish the length prefix and go straight
 * on into the payload, and it never takes more bytes than the prefix announces.
 */
#include "quic_frame_reader.hpp"

#include <algorithm>

namespace tallyglass_core::quic_consumer {

std::size_t FrameReader::feed(std::string_view data) {
    std::size_t taken = 0;
    if (state_ == State::Length) {
        // Only the bytes still missing from the prefix are taken, so a prefix split over several
        // calls is assembled in place.
        const std::size_t n = std::min(data.size(), sizeof(length_bytes_) - length_have_);
        for (std::size_t i = 0; i < n; ++i) {
            length_bytes_[length_have_++] = static_cast<unsigned char>(data[i]);
        }
        taken += n;
        if (length_have_ < sizeof(length_bytes_)) {
            return taken;
        }
        announced_ = (std::uint32_t{length_bytes_[0]} << 24) |
                     (std::uint32_t{length_bytes_[1]} << 16) |
                     (std::uint32_t{length_bytes_[2]} << 8) | std::uint32_t{length_bytes_[3]};
        // An oversized length stops here, with only the prefix bytes counted as taken.
        if (announced_ > max_size_) {
            state_ = State::TooLarge;
            return taken;
        }
        payload_.reserve(announced_);
        state_ = announced_ == 0 ? State::Complete : State::Payload;
        data.remove_prefix(n);
    }
    if (state_ == State::Payload) {
        const std::size_t n = std::min<std::size_t>(data.size(), announced_ - payload_.size());
        payload_.append(data.substr(0, n));
        taken += n;
        if (payload_.size() == announced_) {
            state_ = State::Complete;
        }
    }
    return taken;
}

}  // namespace tallyglass_core::quic_consumer
