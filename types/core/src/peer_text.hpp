// Texts that come from a peer (a server, the broker, a message) made safe for the two places
// they are written: the terminal and the log. Neither form lets a peer's text carry control:
// no terminal control sequence, no bell, no line break, no reordering of the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere_types_core::peer_text {

// What every control scalar value is replaced by on the terminal: U+FFFD.
inline constexpr std::string_view STAND_IN = "\xEF\xBF\xBD";

// Longest part of a peer text that one log line keeps, in bytes.
inline constexpr std::size_t LOG_TEXT_LIMIT = 1024;

// C0 controls, DEL, C1 controls, the line and paragraph separators (line breaks to many
// readers) and the bidirectional embedding, override and isolate controls.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// True when `text` is valid UTF-8 without any control: both forms below return it unchanged.
bool is_clean(std::string_view text);

// The terminal form: each control, and each byte that is not part of valid UTF-8, becomes one
// U+FFFD, so it counts as one scalar value in every width. A clean text comes back unchanged.
std::string for_terminal(std::string_view text);
// The same, in place; returns whether anything changed.
bool make_terminal_safe(std::string& text);

// The log form: each control is written as an escape ("\n", "\r", "\t", otherwise "\u{1b}"), a
// byte outside valid UTF-8 as "\x{ff}". A text longer than `limit` bytes is cut at the last
// scalar value that fits and followed by "… (N bytes)" with its whole length; `limit` 0 cuts
// nothing. A short clean text comes back unchanged.
std::string for_log(std::string_view text, std::size_t limit = LOG_TEXT_LIMIT);

}  // namespace quillmere_types_core::peer_text
