// Padding and cutting of UTF-8 texts by Unicode scalar values (not bytes, not display
// columns), for the fixed-width cells of the alert box.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyglass_core::text_cells {

namespace detail {
inline bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace detail

// Number of scalar values in `text`.
inline std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if (!detail::is_continuation(c)) {
            ++n;
        }
    }
    return n;
}

// The first `max_chars` scalar values of `text` (all of it when shorter).
inline std::string_view cut(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!detail::is_continuation(text[i])) {
            if (seen == max_chars) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

// `text` followed by spaces up to `width` scalar values; a longer text is kept whole.
inline std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = count(text);
    if (n < width) {
        out.append(width - n, ' ');
    }
    return out;
}

// Left-aligned in `width`: the same as pad_right.
inline std::string align_left(std::string_view text, std::size_t width) {
    return pad_right(text, width);
}

// Spaces and then `text`, `width` scalar values in all; a longer text is kept whole.
inline std::string align_right(std::string_view text, std::size_t width) {
    const std::size_t n = count(text);
    std::string out;
    if (n < width) {
        out.assign(width - n, ' ');
    }
    out.append(text);
    return out;
}

// `text` cut after `max_chars` scalar values, then padded on the right to `width`.
inline std::string pad_cut(std::string_view text, std::size_t width, std::size_t max_chars) {
    return pad_right(cut(text, max_chars), width);
}

}  // namespace tallyglass_core::text_cells
