/*
 * Tests the peer_text helpers. is_control marks scalar values in four ranges, and is_clean reports
 * whether text contains any of them. for_terminal and make_terminal_safe replace each control, and
 * each byte of invalid UTF-8, with STAND_IN. for_log instead writes them as escapes and cuts text
 * past a byte limit, adding a length note. utf8 builds inputs from single scalar values.
 */
#include "peer_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace pt = quillmere_types_core::peer_text;

// UTF-8 of one scalar value.
std::string utf8(char32_t c) {
    // Picks the form by size: below 0x80 one byte, below 0x800 two, below 0x10000 three, and four
    // otherwise. For example, 0xE9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

const std::string FFFD(pt::STAND_IN);

// GCC 12 at -O3 reports a false -Wrestrict in std::string's inlined copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(PeerText, EveryControlRangeAndItsNeighbours) {
    struct Range {
        char32_t first, last;
    };
    const Range controls[] = {{0x00, 0x1F}, {0x7F, 0x9F}, {0x2028, 0x202E}, {0x2066, 0x2069}};
    for (const Range& r : controls) {
        for (char32_t c = r.first; c <= r.last; ++c) {
            const std::string in = "a" + utf8(c) + "b";
            EXPECT_TRUE(pt::is_control(c)) << std::hex << static_cast<unsigned>(c);
            EXPECT_FALSE(pt::is_clean(in));
            EXPECT_EQ(pt::for_terminal(in), "a" + FFFD + "b")
                << std::hex << static_cast<unsigned>(c);
        }
    }
    // The scalar values just outside each range pass unchanged.
    for (char32_t c : {U' ', U'~', U'\u00A0', U'\u00E9', U'\u2027', U'\u202F', U'\u2065', U'\u206A',
                       U'\uFFFD', U'\U0001F600'}) {
        const std::string in = "x" + utf8(c) + "y";
        EXPECT_FALSE(pt::is_control(c)) << std::hex << static_cast<unsigned>(c);
        EXPECT_TRUE(pt::is_clean(in));
        EXPECT_EQ(pt::for_terminal(in), in);
        EXPECT_EQ(pt::for_log(in), in);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(PeerText, TerminalForms) {
    struct Case {
        std::string_view in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"AAPL", "AAPL"},
        {"\x1b]0;owned\a", FFFD + "]0;owned" + FFFD},
        {"\x1b[2J\x1b[1;1H", FFFD + "[2J" + FFFD + "[1;1H"},
        {"line\nbreak\r", "line" + FFFD + "break" + FFFD},
        {"caf\xC3\xA9 \xE2\x80\xAE"
         "evil",
         "caf\xC3\xA9 " + FFFD + "evil"},
        {"\xC2\x9B"
         "31m",
         FFFD + "31m"},                        // C1 CSI
        {"\xFF", FFFD},                        // not UTF-8
        {"\xC3", FFFD},                        // cut sequence
        {"\xC0\xAF", FFFD + FFFD},             // overlong
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // surrogate
        {"\xE2\x82", FFFD + FFFD},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pt::for_terminal(c.in), c.out) << c.in;
        std::string copy(c.in);
        // make_terminal_safe edits the string in place and returns true exactly when the text
        // changed.
        EXPECT_EQ(pt::make_terminal_safe(copy), c.out != c.in);
        EXPECT_EQ(copy, c.out);
    }
}

TEST(PeerText, OneStandInIsOneScalarValue) {
    // A control in a cell takes exactly the place of one character.
    const std::string safe = pt::for_terminal(
        "AB\x07"
        "CD");
    std::size_t scalars = 0;
    for (char ch : safe) {
        scalars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }
    EXPECT_EQ(scalars, 5u);
}

TEST(PeerText, LogForms) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"\n2026-01-01T00:00:00.000000Z ERROR forged",
         "\\n2026-01-01T00:00:00.000000Z ERROR forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {std::string_view("nul\0end", 7), "nul\\u{0}end"},
        {"del\x7f", "del\\u{7f}"},
        {"\xC2\x85next", "\\u{85}next"},
        {"\xE2\x80\xAE"
         "txt",
         "\\u{202e}txt"},
        {"\xE2\x81\xA6iso", "\\u{2066}iso"},
        {"bad\xFF"
         "byte",
         "bad\\x{ff}byte"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pt::for_log(c.in), c.out);
    }
}

// The default limit, 1024 bytes by these expectations, applies to input bytes, and the note gives
// the full input length.
TEST(PeerText, LogTextIsCutAtTheLimitWithItsLength) {
    const std::string big(15728640, 'x');
    const std::string logged = pt::for_log(big);
    EXPECT_EQ(logged, std::string(1024, 'x') + "\u2026 (15728640 bytes)");

    // Exactly the limit is kept whole.
    EXPECT_EQ(pt::for_log(std::string(1024, 'y')), std::string(1024, 'y'));

    // The cut never splits a scalar value: 1023 bytes and a two-byte letter.
    const std::string split = std::string(1023, 'z') + "\xC3\xA9" + "tail";
    // The two-byte letter would end at byte 1025, so the cut falls back to 1023; the note reports
    // 1023 + 2 + 4 = 1029 bytes in all.
    EXPECT_EQ(pt::for_log(split), std::string(1023, 'z') + "\u2026 (1029 bytes)");

    // Escapes are counted after the cut: 1024 newlines give 2048 characters of escapes.
    const std::string lines(2000, '\n');
    std::string expected;
    for (int i = 0; i < 1024; ++i) {
        expected += "\\n";
    }
    // 1024 newlines of input are kept and escaped to 2048 characters, while the note still reports
    // the 2000 input bytes.
    EXPECT_EQ(pt::for_log(lines), expected + "\u2026 (2000 bytes)");

    // Limit 0: nothing is cut.
    EXPECT_EQ(pt::for_log(std::string(3000, 'q'), 0), std::string(3000, 'q'));
}

}  // namespace
