// Decoding of terminal input bytes into key events.
#include "key_decoder.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace tallyglass_tui::key_reader {

namespace {

using Bytes = std::span<const unsigned char>;

// The escape byte: decode_key sends every sequence that starts with it to decode_escape, so
// control_key and decode_utf8 never see it as a lead byte.
constexpr unsigned char ESC = 0x1B;
// Longest control sequence accepted; longer ones are skipped as malformed.
constexpr std::size_t MAX_SEQUENCE = 256;

// Consumed 0 tells the caller to wait for more bytes. It is only returned on an empty span or when
// more bytes may follow, so decode_all always advances.
Decoded incomplete() {
    return {0, std::nullopt};
}
// Consumes `n` bytes with no event; callers step past them and decode what follows.
Decoded skip(std::size_t n) {
    return {n, std::nullopt};
}
Decoded got(std::size_t n, KeyEvent e) {
    return {n, e};
}

// A continuation byte has the form 10xxxxxx, 0x80..0xBF, and carries six bits of the code point.
bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// One UTF-8 character at the front of `bytes` (never empty).
Decoded decode_utf8(Bytes bytes, bool more) {
    const unsigned char b0 = bytes[0];
    std::size_t len = 0;
    char32_t cp = 0;
    // The second byte's range is narrowed for some lead bytes. E0 needs A0..BF and F0 needs
    // 90..BF, which rejects overlong forms. ED needs 80..9F, which excludes the surrogates
    // D800..DFFF. F4 needs 80..8F, which keeps the result at or below 10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 < 0x80) {
        char32_t c = b0;
        // Upper-case ASCII letters are reported with SHIFT and the letter unchanged, so 'A'
        // becomes Shift+'A'. Control bytes never reach this branch, because decode_key handles
        // them first.
        Modifiers m = (c >= U'A' && c <= U'Z') ? SHIFT : NONE;
        return got(1, char_key(c, m));
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return skip(1);
    }
    // Six bits are added per byte. For example, E2 82 AC gives cp 0x2, then 0x82, then 0x20AC.
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= bytes.size()) {
            // A truncated character waits when more may come. Otherwise all `i` bytes present are
            // dropped together.
            return more ? incomplete() : skip(i);
        }
        const unsigned char b = bytes[i];
        if (i == 1 ? (b < lo || b > hi) : !is_continuation(b)) {
            // Only the bytes before the bad one are consumed, so the bad byte is decoded afresh as
            // the start of the next key.
            return skip(i);
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return got(len, char_key(cp));
}

// Enter, Tab and Backspace are matched before the Ctrl+letter range. As a result 0x08, 0x09 and
// 0x0D never come out as Ctrl+h, Ctrl+i or Ctrl+m.
KeyEvent control_key(unsigned char b) {
    switch (b) {
        case 0x0D:
            return key(KeyCode::Enter);
        case 0x09:
            return key(KeyCode::Tab);
        case 0x7F:
        case 0x08:
            return key(KeyCode::Backspace);
        case 0x00:
            return char_key(U' ', CONTROL);
        default:
            break;
    }
    if (b >= 0x01 && b <= 0x1A) {
        // For example, 0x03 gives 'a' + 2 = 'c' with CONTROL, which is_quit_key treats as quit.
        // 0x1B never arrives here.
        return char_key(U'a' + (b - 0x01), CONTROL);
    }
    // 0x1C..0x1F
    return char_key(U'4' + (b - 0x1C), CONTROL);
}

// Parsed parameters of a control sequence: up to 4 fields of up to 3 sub-fields each.
struct Params {
    // Numbers by field and sub-field. `given` tells a missing number apart from an explicit 0.
    std::array<std::array<unsigned, 3>, 4> v{};
    std::array<std::array<bool, 3>, 4> given{};
    bool ok = true;

    // An absent number yields `fallback`. For example, with "1;5", get(1, 1, 1) is 1, meaning
    // Press.
    unsigned get(std::size_t field, std::size_t sub, unsigned fallback) const {
        return given[field][sub] ? v[field][sub] : fallback;
    }
};

// ';' starts the next field and ':' the next sub-field. Sub-fields past the third stay on the
// third.
Params parse_params(std::string_view text) {
    Params p;
    std::size_t field = 0, sub = 0;
    for (char c : text) {
        if (c == ';') {
            if (++field >= p.v.size())
                return p;  // extra fields are ignored
            sub = 0;
        } else if (c == ':') {
            if (++sub >= p.v[field].size()) {
                sub = p.v[field].size() - 1;
            }
        } else if (c >= '0' && c <= '9') {
            unsigned& n = p.v[field][sub];
            // The guard runs before each digit, so n is at most 0x10FFFF when multiplied. n * 10 +
            // 9 therefore stays far below the unsigned limit, and a longer number rejects the
            // whole sequence.
            if (n > 0x10FFFF) {
                p.ok = false;
                return p;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
            p.given[field][sub] = true;
        } else {
            p.ok = false;  // private markers: mouse and other reports
            return p;
        }
    }
    return p;
}

// The modifier field of a sequence (1 = none), and its event kind.
bool apply_modifiers(const Params& p, std::size_t field, KeyEvent& e) {
    // The field holds 1 plus the modifier bits. For example, 5 gives bits 4 (CONTROL), and 6 gives
    // SHIFT|CONTROL. An explicit 0 is rejected, and bits above SUPER are masked off.
    const unsigned m = p.get(field, 0, 1);
    if (m < 1)
        return false;
    const unsigned bits = m - 1;
    e.modifiers = static_cast<Modifiers>(bits & (SHIFT | ALT | CONTROL | SUPER));
    // The sub-field after the modifiers is the event kind: 1 Press, 2 Repeat, 3 Release. It
    // defaults to Press, and any other value rejects the sequence.
    switch (p.get(field, 1, 1)) {
        case 1:
            e.kind = KeyEventKind::Press;
            break;
        case 2:
            e.kind = KeyEventKind::Repeat;
            break;
        case 3:
            e.kind = KeyEventKind::Release;
            break;
        default:
            return false;
    }
    return true;
}

// Maps the final letter shared by CSI and SS3 sequences. P..S are F1..F4.
std::optional<KeyEvent> letter_key(char final) {
    switch (final) {
        case 'A':
            return key(KeyCode::Up);
        case 'B':
            return key(KeyCode::Down);
        case 'C':
            return key(KeyCode::Right);
        case 'D':
            return key(KeyCode::Left);
        case 'H':
            return key(KeyCode::Home);
        case 'F':
            return key(KeyCode::End);
        case 'P':
            return function_key(1);
        case 'Q':
            return function_key(2);
        case 'R':
            return function_key(3);
        case 'S':
            return function_key(4);
        default:
            return std::nullopt;
    }
}

std::optional<KeyEvent> tilde_key(unsigned n) {
    switch (n) {
        case 1:
        case 7:
            return key(KeyCode::Home);
        case 2:
            return key(KeyCode::Insert);
        case 3:
            return key(KeyCode::Delete);
        case 4:
        case 8:
            return key(KeyCode::End);
        case 5:
            return key(KeyCode::PageUp);
        case 6:
            return key(KeyCode::PageDown);
        default:
            break;
    }
    // Function numbers leave gaps. Each run is shifted down to continue the count: 11..15 give
    // F1..F5, 17..21 give F6..F10, and so on. For example, 24 - 12 gives F12, and 34 - 14 gives
    // F20.
    if (n >= 11 && n <= 15)
        return function_key(static_cast<std::uint8_t>(n - 10));
    if (n >= 17 && n <= 21)
        return function_key(static_cast<std::uint8_t>(n - 11));
    if (n >= 23 && n <= 26)
        return function_key(static_cast<std::uint8_t>(n - 12));
    if (n >= 28 && n <= 29)
        return function_key(static_cast<std::uint8_t>(n - 13));
    if (n >= 31 && n <= 34)
        return function_key(static_cast<std::uint8_t>(n - 14));
    return std::nullopt;
}

// The key of the extended "CSI code ; modifiers u" form.
std::optional<KeyEvent> codepoint_key(unsigned cp) {
    switch (cp) {
        case 27:
            return key(KeyCode::Esc);
        case 13:
            return key(KeyCode::Enter);
        case 9:
            return key(KeyCode::Tab);
        case 127:
        case 8:
            return key(KeyCode::Backspace);
        default:
            break;
    }
    // Remaining C0 controls, surrogates, values past Unicode and 0x80..0x9F are not keys. Unlike
    // decode_utf8, no SHIFT is added for capitals here; modifiers come only from the sequence.
    if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || (cp >= 0x7F && cp < 0xA0)) {
        return std::nullopt;
    }
    return char_key(static_cast<char32_t>(cp));
}

Decoded decode_csi(Bytes bytes, bool more) {
    // bytes[0..1] are ESC '['.
    if (bytes.size() == 2) {
        // Decided with nothing after it, "ESC [" is Alt+'['.
        return more ? incomplete() : got(2, char_key(U'[', ALT));
    }
    const unsigned char b2 = bytes[2];
    if (b2 == '[') {  // Linux console F1..F5: ESC [ [ A..E
        if (bytes.size() == 3)
            return more ? incomplete() : skip(3);
        const unsigned char b3 = bytes[3];
        if (b3 >= 'A' && b3 <= 'E')
            return got(4, function_key(static_cast<std::uint8_t>(b3 - 'A' + 1)));
        return skip(4);
    }
    if (b2 == 'M') {  // X10 mouse report: three more bytes
        if (bytes.size() < 6)
            return more ? incomplete() : skip(bytes.size());
        return skip(6);
    }
    // Scans parameter bytes 0x30..0x3F, then intermediate bytes 0x20..0x2F, then expects one final
    // byte 0x40..0x7E.
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F)
        ++i;
    const std::size_t params_end = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F)
        ++i;
    if (i >= bytes.size()) {
        // A sequence still without a final after MAX_SEQUENCE bytes is dropped even if more may
        // follow, so the reader's buffer cannot grow without bound waiting for it.
        if (i >= MAX_SEQUENCE)
            return skip(i);
        return more ? incomplete() : skip(i);
    }
    if (i >= MAX_SEQUENCE)
        return skip(i);
    const unsigned char final = bytes[i];
    if (final < 0x40 || final > 0x7E) {
        return skip(i);  // malformed: the stray byte is decoded on its own
    }
    const std::size_t n = i + 1;
    if (params_end != i)
        return skip(n);  // intermediate bytes: not a key
    // The parameter text between '[' and the final byte.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 2, params_end - 2);
    const Params p = parse_params(text);
    if (!p.ok)
        return skip(n);

    // For example, ESC [ 1 ; 5 A has params "1;5" and final 'A'. That gives Up with CONTROL, 6
    // bytes consumed.
    std::optional<KeyEvent> e;
    if (final == '~') {
        // A missing number gives 0, which tilde_key rejects. ESC [ 3 ~ gives Delete.
        e = tilde_key(p.get(0, 0, 0));
    } else if (final == 'u') {
        // For example, ESC [ 97 ; 5 u gives Ctrl+'a'.
        e = codepoint_key(p.get(0, 0, 0));
    } else if (final == 'Z') {
        e = key(KeyCode::BackTab);
    } else {
        e = letter_key(static_cast<char>(final));
    }
    // The second field holds the modifiers and the event kind.
    if (!e || !apply_modifiers(p, 1, *e)) {
        return skip(n);
    }
    if (final == 'Z') {
        // Added after apply_modifiers, which overwrites the modifiers, so BackTab always carries
        // SHIFT.
        e->modifiers |= SHIFT;
    }
    return got(n, *e);
}

Decoded decode_ss3(Bytes bytes, bool more) {
    // bytes[0..1] are ESC 'O'.
    if (bytes.size() == 2) {
        // Decided alone, "ESC O" is Alt with the upper-case 'O', so it also gets SHIFT, as
        // decode_utf8 gives it.
        return more ? incomplete() : got(2, char_key(U'O', ALT | SHIFT));
    }
    std::size_t i = 2;
    // Modifier digits are read at indices 2..7, so at most six. For example, ESC O 5 A gives m 5,
    // which is CONTROL+Up. Six digits cannot overflow m.
    while (i < bytes.size() && i < 8 && bytes[i] >= '0' && bytes[i] <= '9')
        ++i;
    if (i >= bytes.size())
        return more && i < 8 ? incomplete() : skip(i);
    const unsigned char final = bytes[i];
    auto e = letter_key(static_cast<char>(final));
    if (!e) {
        // An unknown final byte in range is consumed with the sequence; any other byte is left to
        // decode on its own.
        return (final >= 0x40 && final <= 0x7E) ? skip(i + 1) : skip(i);
    }
    if (i > 2) {
        unsigned m = 0;
        for (std::size_t j = 2; j < i; ++j)
            m = m * 10 + (bytes[j] - '0');
        if (m < 1)
            return skip(i + 1);
        e->modifiers = static_cast<Modifiers>((m - 1) & (SHIFT | ALT | CONTROL | SUPER));
    }
    return got(i + 1, *e);
}

Decoded decode_escape(Bytes bytes, bool more) {
    if (bytes.size() == 1) {
        // A lone ESC waits while more may come. The reader then decides it on its timeout, with
        // more_may_follow false.
        return more ? incomplete() : got(1, key(KeyCode::Esc));
    }
    const unsigned char b1 = bytes[1];
    if (b1 == '[')
        return decode_csi(bytes, more);
    if (b1 == 'O')
        return decode_ss3(bytes, more);
    // ESC ESC: the first ESC becomes the Esc key on its own, and the second begins the next
    // decode.
    if (b1 == ESC)
        return got(1, key(KeyCode::Esc));
    // Alt + the key that follows.
    Decoded inner = decode_key(bytes.subspan(1), more);
    // The key after ESC is unfinished, so the whole pair waits.
    if (inner.consumed == 0)
        return incomplete();
    if (!inner.event)
        return got(1, key(KeyCode::Esc));  // ESC before junk: the Esc key
    // For example, ESC 'x' gives Alt+'x', 2 bytes. ESC 0x03 gives Ctrl+Alt+'c'.
    inner.event->modifiers |= ALT;
    return got(inner.consumed + 1, *inner.event);
}

}  // namespace

KeyEvent char_key(char32_t ch, Modifiers modifiers) {
    KeyEvent e;
    e.code = KeyCode::Char;
    e.ch = ch;
    e.modifiers = modifiers;
    return e;
}

KeyEvent key(KeyCode code, Modifiers modifiers) {
    KeyEvent e;
    e.code = code;
    e.modifiers = modifiers;
    return e;
}

KeyEvent function_key(std::uint8_t number, Modifiers modifiers) {
    KeyEvent e;
    e.code = KeyCode::Function;
    e.function = number;
    e.modifiers = modifiers;
    return e;
}

// Repeat and Release events never quit. Only a Press counts, so a release that follows a quit key
// does not quit a second time.
bool is_quit_key(const KeyEvent& e) {
    if (e.kind != KeyEventKind::Press)
        return false;
    if (e.code == KeyCode::Esc)
        return true;
    if (e.code != KeyCode::Char)
        return false;
    if (e.ch == U'q' || e.ch == U'Q')
        return true;
    return e.ch == U'c' && (e.modifiers & CONTROL) != 0;
}

std::string describe(const KeyEvent& e) {
    std::string out;
    if (e.modifiers & CONTROL)
        out += "Ctrl+";
    if (e.modifiers & ALT)
        out += "Alt+";
    if (e.modifiers & SUPER)
        out += "Super+";
    if (e.modifiers & SHIFT)
        out += "Shift+";
    // Indexed by KeyCode's underlying value, so the order must match the enum's declaration. Char
    // and Function are formatted separately.
    static constexpr std::string_view names[] = {
        "Char",   "Esc",      "Enter",  "Tab",    "BackTab", "Backspace",
        "Up",     "Down",     "Left",   "Right",  "Home",    "End",
        "PageUp", "PageDown", "Insert", "Delete", "F",       "InputEnded"};
    if (e.code == KeyCode::Char) {
        // For example, Ctrl+'c' gives "Ctrl+U+0063 'c'". A quoted form is added only for printable
        // ASCII.
        out += fmt::format("U+{:04X}", static_cast<std::uint32_t>(e.ch));
        if (e.ch >= 0x20 && e.ch < 0x7F) {
            out += fmt::format(" '{}'", static_cast<char>(e.ch));
        }
    } else if (e.code == KeyCode::Function) {
        out += fmt::format("F{}", e.function);
    } else {
        out += names[static_cast<std::size_t>(e.code)];
    }
    if (e.kind == KeyEventKind::Repeat)
        out += " (repeat)";
    if (e.kind == KeyEventKind::Release)
        out += " (release)";
    return out;
}

Decoded decode_key(Bytes bytes, bool more_may_follow) {
    if (bytes.empty())
        return incomplete();
    const unsigned char b0 = bytes[0];
    if (b0 == ESC)
        return decode_escape(bytes, more_may_follow);
    // C0 controls and DEL are single-byte keys. ESC has already been sent to decode_escape.
    if (b0 < 0x20 || b0 == 0x7F)
        return got(1, control_key(b0));
    return decode_utf8(bytes, more_may_follow);
}

// With more_may_follow false, every call on a non-empty span consumes at least one byte, so the
// loop ends. Skipped bytes add no event.
std::vector<KeyEvent> decode_all(Bytes bytes) {
    std::vector<KeyEvent> out;
    while (!bytes.empty()) {
        Decoded d = decode_key(bytes, false);
        if (d.event)
            out.push_back(*d.event);
        bytes = bytes.subspan(d.consumed);
    }
    return out;
}

}  // namespace tallyglass_tui::key_reader
