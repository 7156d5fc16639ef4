// Key decoding over arbitrary bytes: never reads out of bounds, always makes progress once no
// more bytes can follow, and splitting the input never yields more keys than bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "key_decoder.hpp"

using tallyglass_tui::key_reader::decode_all;
using tallyglass_tui::key_reader::decode_key;
using tallyglass_tui::key_reader::describe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const unsigned char> bytes(data, size);

    // The way the reader thread decodes: wait on incomplete input, decide at the end.
    std::size_t pos = 0;
    std::size_t keys = 0;
    while (pos < size) {
        auto d = decode_key(bytes.subspan(pos), true);
        if (d.consumed == 0) {
            d = decode_key(bytes.subspan(pos), false);
            if (d.consumed == 0)
                std::abort();  // no progress
        }
        if (d.consumed > size - pos)
            std::abort();
        if (d.event) {
            ++keys;
            (void)describe(*d.event);
        }
        pos += d.consumed;
    }
    const auto all = decode_all(bytes);
    if (all.size() > size || keys > size)
        std::abort();
    return 0;
}
