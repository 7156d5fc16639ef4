// Keyboard input decoding: a pure function from terminal bytes to key events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tallyglass_tui::key_reader {

enum class KeyCode : std::uint8_t {
    Char,  // `ch` holds the character
    Esc,
    Enter,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function,    // `function` holds the number, 1 for F1
    InputEnded,  // not a key: the reader's input has ended (the terminal is gone)
};

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

// Modifier bits.
using Modifiers = std::uint8_t;
inline constexpr Modifiers NONE = 0;
inline constexpr Modifiers SHIFT = 1;
inline constexpr Modifiers ALT = 2;
inline constexpr Modifiers CONTROL = 4;
inline constexpr Modifiers SUPER = 8;

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;            // for KeyCode::Char
    std::uint8_t function = 0;  // for KeyCode::Function
    Modifiers modifiers = NONE;
    KeyEventKind kind = KeyEventKind::Press;

    bool operator==(const KeyEvent&) const = default;
};

KeyEvent char_key(char32_t ch, Modifiers modifiers = NONE);
KeyEvent key(KeyCode code, Modifiers modifiers = NONE);
KeyEvent function_key(std::uint8_t number, Modifiers modifiers = NONE);

// A quit key: a press of "q" or "Q" (any modifiers), of Esc (any modifiers), or of "c" with
// control.
bool is_quit_key(const KeyEvent& event);

// Readable form for logs and test output, e.g. "Ctrl+c", "Esc", "F5", "Shift+Up".
std::string describe(const KeyEvent& event);

// The outcome of decoding the front of a byte buffer.
struct Decoded {
    // How many bytes were used. 0 only when `more_may_follow` was true and the bytes so far
    // are the start of a longer sequence: wait for more bytes (or decide it was a lone Esc).
    std::size_t consumed = 0;
    // The key, or nothing when the bytes were not a key (malformed or unknown sequences,
    // mouse reports, invalid UTF-8); those bytes are skipped.
    std::optional<KeyEvent> event;
};

// Decodes the first key at the front of `bytes` (UTF-8 characters, control characters,
// Esc, Alt+key, CSI and SS3 sequences of arrows, editing and function keys, and the
// extended form that reports press, repeat and release). With `more_may_follow` false,
// an incomplete sequence is decided with what is there (a lone ESC is the Esc key).
// Never reads past `bytes`; an empty span gives {0, nothing}.
Decoded decode_key(std::span<const unsigned char> bytes, bool more_may_follow);

// Decodes a whole buffer (as if no more bytes follow).
std::vector<KeyEvent> decode_all(std::span<const unsigned char> bytes);

}  // namespace tallyglass_tui::key_reader
