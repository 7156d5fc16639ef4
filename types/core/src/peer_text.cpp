/*
 * Makes peer text safe for the terminal or the log. Each public function first runs first_unclean,
 * which skips printable ASCII and valid UTF-8 that has no control. It copies that clean prefix
 * unchanged and only then passes the rest to append_terminal or append_log, so a clean text costs
 * one scan and one copy. Both appenders walk the remainder with decode, taking one scalar value or
 * one bad byte at a time. for_log also trims the input with cut_bytes before escaping, then
 * appends the length of the whole original text.
 */
#include "peer_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quillmere_types_core::peer_text {
namespace {

// One step of UTF-8 decoding at `at`: the scalar value and its length in bytes, or length 0
// for a byte that does not start a valid sequence (overlong forms and surrogates included).
struct Step {
    // The decoded scalar value; it means something only when length is nonzero.
    char32_t value;
    // Bytes consumed, 1 to 4, or 0 when the byte at the position does not start a valid sequence.
    std::size_t length;
};

Step decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    // Lead bytes 0xC0 and 0xC1 fall through to the else branch, because any two-byte form they
    // start would be overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        min = 0x10000;
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text counts as invalid, so the loop never reads past
    // the view.
    if (text.size() - at < length) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(i);
        if ((b & 0xC0) != 0x80) {
            return {0, 0};
        }
        value = (value << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates: E0 80 80 decodes to 0, which
    // is below min 0x800, and ED A0 80 decodes to 0xD800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0, 0};
    }
    return {value, length};
}

// Index of the first byte that needs treatment, or text.size().
std::size_t first_unclean(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // Printable ASCII is accepted without decoding; DEL (0x7F) misses this fast path and is
        // caught by is_control.
        if (b >= 0x20 && b < 0x7F) {
            ++i;
            continue;
        }
        const Step s = decode(text, i);
        if (s.length == 0 || is_control(s.value)) {
            return i;
        }
        i += s.length;
    }
    return i;
}

void append_terminal(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Step s = decode(text, i);
        // An invalid byte advances by one byte only, so E2 82 41 gives two U+FFFD and then "A".
        if (s.length == 0) {
            out += STAND_IN;
            ++i;
        } else {
            if (is_control(s.value)) {
                out += STAND_IN;
            } else {
                out.append(text.substr(i, s.length));
            }
            i += s.length;
        }
    }
}

void append_log(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Step s = decode(text, i);
        if (s.length == 0) {
            // Byte 0xFF becomes \x{ff}; the doubled braces are literal braces in the fmt format
            // string.
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!is_control(s.value)) {
            out.append(text.substr(i, s.length));
        } else if (s.value == '\n') {
            out += "\\n";
        } else if (s.value == '\r') {
            out += "\\r";
        } else if (s.value == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(s.value));
        }
        i += s.length;
    }
}

// The longest prefix of `text` of at most `limit` bytes that does not split a valid sequence.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Step s = decode(text, i);
        // An invalid byte counts as one byte. With limit 4, "ab€" stops at 2, because the
        // three-byte € would end at 5.
        const std::size_t n = s.length == 0 ? 1 : s.length;
        if (i + n > limit) {
            break;
        }
        i += n;
    }
    return text.substr(0, i);
}

}  // namespace

bool is_clean(std::string_view text) {
    return first_unclean(text) == text.size();
}

std::string for_terminal(std::string_view text) {
    const std::size_t at = first_unclean(text);
    std::string out(text.substr(0, at));
    if (at < text.size()) {
        append_terminal(out, text.substr(at));
    }
    return out;
}

bool make_terminal_safe(std::string& text) {
    const std::size_t at = first_unclean(text);
    if (at == text.size()) {
        return false;
    }
    // Builds the result in a new string, because the views into text must stay valid while
    // appending.
    std::string out(std::string_view(text).substr(0, at));
    append_terminal(out, std::string_view(text).substr(at));
    text = std::move(out);
    return true;
}

std::string for_log(std::string_view text, std::size_t limit) {
    // The limit applies to input bytes, and escaping can make the kept part longer: 1024 newlines
    // become 2048 characters.
    const bool cut = limit != 0 && text.size() > limit;
    const std::string_view kept = cut ? cut_bytes(text, limit) : text;
    const std::size_t at = first_unclean(kept);
    std::string out(kept.substr(0, at));
    if (at < kept.size()) {
        append_log(out, kept.substr(at));
    }
    if (cut) {
        // Reports the full original length, not the length that was kept or escaped.
        out += fmt::format("\u2026 ({} bytes)", text.size());
    }
    return out;
}

}  // namespace quillmere_types_core::peer_text
