// Keyboard input: a pure decoder from terminal bytes to key events, and a reader thread on a
// file descriptor (standard input) that hands the decoded events to coroutines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "error_chain.hpp"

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
    Function,  // `function` holds the number, 1 for F1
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
    char32_t ch = 0;             // for KeyCode::Char
    std::uint8_t function = 0;   // for KeyCode::Function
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

// Reads key events from a file descriptor on a thread of its own. Waiting for an event is
// cancellable and takes nothing, so it can be raced against other sources freely; take the
// event afterwards with try_next(). The reader stops when destroyed (or on stop()), also
// while it waits for input.
class KeyReader {
public:
    // How long an ESC waits for the rest of a sequence before it counts as the Esc key.
    static constexpr std::chrono::milliseconds ESC_TIMEOUT{50};

    static tallyglass_core::Result<std::unique_ptr<KeyReader>> start(
        int fd = STDIN_FILENO, std::chrono::milliseconds esc_timeout = ESC_TIMEOUT);

    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    ~KeyReader();

    // Completes when a key event is buffered. After the input has ended (end of file or a
    // read failure) it completes only by cancellation. Cancellable; takes nothing.
    boost::asio::awaitable<void> wait_ready();

    // Takes the oldest buffered key event, if any.
    std::optional<KeyEvent> try_next();

    // True when an event is buffered.
    bool ready() const;

    // True once the input has ended; buffered events can still be taken.
    bool ended() const;

    // Stops the thread and waits for it. Idempotent.
    void stop();

    struct State;

private:
    explicit KeyReader(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tallyglass_tui::key_reader
