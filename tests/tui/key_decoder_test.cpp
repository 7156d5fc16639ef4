/*
 * Checks the terminal key decoder against raw input bytes. A parameterised table feeds whole byte
 * strings through decode_all and compares the resulting KeyEvent list in order, with describe used
 * to name the events in failure messages. Separate tests drive decode_key one key at a time to
 * check how its "more may follow" flag works: it can hold back a partial sequence or resolve it
 * now, and it reports how many bytes it consumed. The last tests cover is_quit_key and the text
 * format of describe.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "key_decoder.hpp"

namespace {

using namespace tallyglass_tui::key_reader;

// Views the string's own bytes as unsigned without copying, so the span is only valid while the
// source string or literal is alive.
std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Takes the event by value and returns a copy with only its kind replaced, so repeat and release
// cases can reuse the usual builders.
KeyEvent with_kind(KeyEvent e, KeyEventKind kind) {
    e.kind = kind;
    return e;
}

// The name field becomes the gtest test name through the generator lambda below, so each name must
// be unique and contain only letters, digits and underscores.
struct Case {
    std::string name;
    std::string input;
    std::vector<KeyEvent> keys;
};

class DecodeAll : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeAll, Keys) {
    const Case& c = GetParam();
    const auto got = decode_all(bytes_of(c.input));
    // The sizes are asserted first so that the loop below never indexes past the end of either
    // vector.
    ASSERT_EQ(got.size(), c.keys.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], c.keys[i])
            << "key " << i << ": got " << describe(got[i]) << ", want " << describe(c.keys[i]);
    }
}

// Modified sequences follow the xterm scheme, where the parameter is one plus a bit sum (Shift 1,
// Alt 2, Ctrl 4); for example, "1;7C" gives 7 − 1 = 6, which is Alt+Ctrl on Right. In the "u"
// forms the first number is the codepoint (113 is 'q', 99 is 'c'), and an event kind after a colon
// marks repeat (2) or release (3). ctrl_space is built with an explicit length because a bare "\0"
// literal would be empty. A lone trailing ESC still decodes as Esc, but a truncated CSI at the end
// produces no key at all.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAll,
    ::testing::Values(
        Case{"lower_q", "q", {char_key(U'q')}},
        Case{"upper_q_has_shift", "Q", {char_key(U'Q', SHIFT)}},
        Case{"ctrl_c", "\x03", {char_key(U'c', CONTROL)}},
        Case{"ctrl_q", "\x11", {char_key(U'q', CONTROL)}},
        Case{"ctrl_a", "\x01", {char_key(U'a', CONTROL)}},
        Case{"ctrl_z", "\x1a", {char_key(U'z', CONTROL)}},
        Case{"ctrl_space", std::string("\0", 1), {char_key(U' ', CONTROL)}},
        Case{"ctrl_backslash", "\x1c", {char_key(U'4', CONTROL)}},
        Case{"enter", "\r", {key(KeyCode::Enter)}},
        Case{"line_feed_is_ctrl_j", "\n", {char_key(U'j', CONTROL)}},
        Case{"tab", "\t", {key(KeyCode::Tab)}},
        Case{"backspace", "\x7f", {key(KeyCode::Backspace)}},
        Case{"ctrl_h_backspace", "\x08", {key(KeyCode::Backspace)}},
        Case{"lone_esc", "\x1b", {key(KeyCode::Esc)}},
        Case{"double_esc", "\x1b\x1b", {key(KeyCode::Esc), key(KeyCode::Esc)}},
        Case{"alt_q", "\x1bq", {char_key(U'q', ALT)}},
        Case{"alt_ctrl_c", "\x1b\x03", {char_key(U'c', ALT | CONTROL)}},
        Case{"alt_bracket_alone", "\x1b[", {char_key(U'[', ALT)}},
        Case{"utf8_two_bytes", "\xc3\xa9", {char_key(U'\u00e9')}},
        Case{"utf8_mu", "\xce\xbc", {char_key(U'\u03bc')}},
        Case{"utf8_three_bytes", "\xe2\x82\xac", {char_key(U'\u20ac')}},
        Case{"utf8_four_bytes", "\xf0\x9f\x98\x80", {char_key(U'\U0001F600')}},
        Case{"alt_utf8", "\x1b\xc3\xa9", {char_key(U'\u00e9', ALT)}},
        Case{"utf8_invalid_lead_skipped", "\xffq", {char_key(U'q')}},
        Case{"utf8_stray_continuation_skipped", "\x80q", {char_key(U'q')}},
        Case{"utf8_overlong_skipped", "\xc0\xafq", {char_key(U'q')}},
        Case{"utf8_overlong_three_skipped", "\xe0\x80\xafq", {char_key(U'q')}},
        Case{"utf8_surrogate_skipped", "\xed\xa0\x80q", {char_key(U'q')}},
        Case{"utf8_above_max_skipped", "\xf4\x90\x80\x80q", {char_key(U'q')}},
        Case{"utf8_truncated_then_ascii", "\xe2\x82q", {char_key(U'q')}},
        Case{"up", "\x1b[A", {key(KeyCode::Up)}}, Case{"down", "\x1b[B", {key(KeyCode::Down)}},
        Case{"right", "\x1b[C", {key(KeyCode::Right)}},
        Case{"left", "\x1b[D", {key(KeyCode::Left)}}, Case{"home", "\x1b[H", {key(KeyCode::Home)}},
        Case{"end", "\x1b[F", {key(KeyCode::End)}}, Case{"ss3_up", "\x1bOA", {key(KeyCode::Up)}},
        Case{"ss3_f1", "\x1bOP", {function_key(1)}}, Case{"ss3_f4", "\x1bOS", {function_key(4)}},
        Case{"ss3_modified", "\x1bO5A", {key(KeyCode::Up, CONTROL)}},
        Case{"shift_up", "\x1b[1;2A", {key(KeyCode::Up, SHIFT)}},
        Case{"ctrl_alt_right", "\x1b[1;7C", {key(KeyCode::Right, ALT | CONTROL)}},
        Case{"csi_f1", "\x1b[1;5P", {function_key(1, CONTROL)}},
        Case{"insert", "\x1b[2~", {key(KeyCode::Insert)}},
        Case{"delete", "\x1b[3~", {key(KeyCode::Delete)}},
        Case{"page_up", "\x1b[5~", {key(KeyCode::PageUp)}},
        Case{"page_down", "\x1b[6~", {key(KeyCode::PageDown)}},
        Case{"home_tilde", "\x1b[1~", {key(KeyCode::Home)}},
        Case{"end_tilde", "\x1b[4~", {key(KeyCode::End)}},
        Case{"f5", "\x1b[15~", {function_key(5)}}, Case{"f6", "\x1b[17~", {function_key(6)}},
        Case{"f10", "\x1b[21~", {function_key(10)}}, Case{"f12", "\x1b[24~", {function_key(12)}},
        Case{"shift_f5", "\x1b[15;2~", {function_key(5, SHIFT)}},
        Case{"linux_f1", "\x1b[[A", {function_key(1)}},
        Case{"linux_f5", "\x1b[[E", {function_key(5)}},
        Case{"back_tab", "\x1b[Z", {key(KeyCode::BackTab, SHIFT)}},
        Case{"extended_q", "\x1b[113u", {char_key(U'q')}},
        Case{"extended_ctrl_c", "\x1b[99;5u", {char_key(U'c', CONTROL)}},
        Case{"extended_esc", "\x1b[27u", {key(KeyCode::Esc)}},
        Case{"extended_q_repeat",
             "\x1b[113;1:2u",
             {with_kind(char_key(U'q'), KeyEventKind::Repeat)}},
        Case{"extended_q_release",
             "\x1b[113;1:3u",
             {with_kind(char_key(U'q'), KeyEventKind::Release)}},
        Case{"extended_up_release",
             "\x1b[1;1:3A",
             {with_kind(key(KeyCode::Up), KeyEventKind::Release)}},
        Case{"unknown_csi_skipped", "\x1b[99Xq", {char_key(U'q')}},
        Case{"unknown_tilde_skipped", "\x1b[99~q", {char_key(U'q')}},
        Case{"focus_report_skipped", "\x1b[Iq", {char_key(U'q')}},
        Case{"sgr_mouse_skipped", "\x1b[<0;10;5Mq", {char_key(U'q')}},
        Case{"x10_mouse_skipped", "\x1b[M !!q", {char_key(U'q')}},
        Case{"paste_marker_skipped", "\x1b[200~ab\x1b[201~", {char_key(U'a'), char_key(U'b')}},
        Case{"csi_broken_by_control", "\x1b[1\x03", {char_key(U'c', CONTROL)}},
        Case{"truncated_csi_dropped", "\x1b[1;5", {}},
        Case{"bad_event_kind_skipped", "\x1b[113;1:9u", {}},
        Case{"sequence_then_keys",
             "\x1b[Aq\x1b",
             {key(KeyCode::Up), char_key(U'q'), key(KeyCode::Esc)}},
        Case{"several_chars", "ab", {char_key(U'a'), char_key(U'b')}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Prefixes of longer sequences wait for more bytes when more may follow.
TEST(DecodeKey, IncompleteWhenMoreMayFollow) {
    // Each prefix is cut short inside an escape, SS3, Linux-console, X10 mouse or UTF-8 sequence;
    // "\x1b[M !" still lacks one of the three bytes that follow M, and "\x1b\xc3" is Alt plus a
    // partial two-byte character.
    for (std::string_view prefix :
         {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1b[1;5", "\x1bO", "\x1bO5", "\x1b[[", "\x1b[M",
          "\x1b[M !", "\xe2", "\xe2\x82", "\xf0\x9f\x98", "\x1b\xc3"}) {
        // Passing true says more bytes may still arrive, so consumed 0 and no event tells the
        // caller to keep the buffer and read again.
        const Decoded d = decode_key(bytes_of(prefix), true);
        EXPECT_EQ(d.consumed, 0u) << testing::PrintToString(std::string(prefix));
        EXPECT_FALSE(d.event.has_value());
    }
}

TEST(DecodeKey, LoneEscDecidedWhenNoMoreFollows) {
    // Passing false means nothing more will arrive, so a single ESC can no longer start a sequence
    // and is taken as the Esc key.
    const Decoded d = decode_key(bytes_of("\x1b"), false);
    EXPECT_EQ(d.consumed, 1u);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(*d.event, key(KeyCode::Esc));
}

TEST(DecodeKey, ConsumesOnlyTheFirstKey) {
    // Only ESC, '[' and 'B' are consumed (3 bytes), which leaves "xyz" for later calls.
    const Decoded d = decode_key(bytes_of("\x1b[Bxyz"), true);
    EXPECT_EQ(d.consumed, 3u);
    ASSERT_TRUE(d.event);
    EXPECT_EQ(*d.event, key(KeyCode::Down));
}

TEST(DecodeKey, OverlongSequenceIsSkippedNotBuffered) {
    std::string s = "\x1b[";
    s.append(1000, '1');
    // Even with more input possible, a run of 1000 digits is given up on and consumed rather than
    // held, so the buffer cannot grow without limit.
    const Decoded d = decode_key(bytes_of(s), true);
    EXPECT_GT(d.consumed, 0u);
    EXPECT_FALSE(d.event);
}

TEST(DecodeKey, EmptyInput) {
    // An empty span gives neither bytes consumed nor an event, even when no more input follows.
    const Decoded d = decode_key({}, false);
    EXPECT_EQ(d.consumed, 0u);
    EXPECT_FALSE(d.event);
}

// Pairs one event with whether is_quit_key should accept it.
struct QuitCase {
    KeyEvent event;
    bool quits;
};

TEST(IsQuitKey, Table) {
    // 'q' quits under any modifiers and Esc quits even with Alt, while Ctrl+C quits only as c with
    // Control, so plain c and Shift+C do not. No release or repeat event quits, only presses.
    const QuitCase cases[] = {
        {char_key(U'q'), true},
        {char_key(U'Q', SHIFT), true},
        {char_key(U'q', CONTROL), true},
        {char_key(U'q', ALT), true},
        {key(KeyCode::Esc), true},
        {key(KeyCode::Esc, ALT), true},
        {char_key(U'c', CONTROL), true},
        {char_key(U'c', CONTROL | SHIFT), true},
        {char_key(U'c'), false},
        {char_key(U'C', SHIFT), false},
        {char_key(U'x', CONTROL), false},
        {key(KeyCode::Enter), false},
        {function_key(1), false},
        {with_kind(char_key(U'q'), KeyEventKind::Release), false},
        {with_kind(char_key(U'q'), KeyEventKind::Repeat), false},
        {with_kind(key(KeyCode::Esc), KeyEventKind::Release), false},
    };
    for (const auto& c : cases) {
        // describe(c.event) names the event that failed, because the table has no names of its
        // own.
        EXPECT_EQ(is_quit_key(c.event), c.quits) << describe(c.event);
    }
}

TEST(Describe, Names) {
    // Modifiers come first, joined with '+'; a character key is shown as its U+ hex codepoint with
    // four digits, followed by the character in quotes.
    EXPECT_EQ(describe(char_key(U'c', CONTROL)), "Ctrl+U+0063 'c'");
    EXPECT_EQ(describe(key(KeyCode::Up, SHIFT)), "Shift+Up");
    EXPECT_EQ(describe(function_key(5)), "F5");
    // The kind is shown as a suffix in parentheses after the key name.
    EXPECT_EQ(describe(with_kind(key(KeyCode::Esc), KeyEventKind::Release)), "Esc (release)");
}

}  // namespace
