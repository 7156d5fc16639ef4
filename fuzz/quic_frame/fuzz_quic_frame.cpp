// Feeds the frame reader with the input cut into chunks whose sizes the input chooses, and
// checks what it took and what it holds against the length prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quic_frame_reader.hpp"

using tallyglass_core::quic_consumer::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // First byte: the limit (scaled down so that completion is reachable); second: chunk seed.
    const std::uint32_t limit = static_cast<std::uint32_t>(data[0]) * 64;
    unsigned seed = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string_view all = rest;

    FrameReader reader(limit);
    std::size_t taken = 0;
    while (!rest.empty() && !reader.done()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t chunk = 1 + (seed >> 16) % 37;
        const std::string_view piece = rest.substr(0, chunk);
        const std::size_t n = reader.feed(piece);
        if (n > piece.size() || (n == 0 && !reader.done())) {
            std::abort();
        }
        taken += n;
        rest.remove_prefix(n);
    }
    if (reader.feed(rest) != 0 && reader.done()) {
        std::abort();
    }
    if (all.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(all.data());
        const std::uint32_t announced = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                        (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        if (reader.announced() != announced) {
            std::abort();
        }
        if (announced > limit) {
            if (reader.state() != FrameReader::State::TooLarge || taken != 4) {
                std::abort();
            }
        } else if (all.size() - 4 >= announced) {
            if (reader.state() != FrameReader::State::Complete || taken != 4 + announced ||
                reader.payload() != all.substr(4, announced)) {
                std::abort();
            }
        } else if (reader.done() || taken != all.size()) {
            std::abort();
        }
    } else if (reader.done() || taken != all.size()) {
        std::abort();
    }
    return 0;
}
