#include "text_cells.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace cells = tallyglass_core::text_cells;

// "é" is two bytes, "€" three, "🚀" four: one scalar value each.
const std::string MIXED = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x80";

TEST(TextCells, CountsScalarValuesNotBytes) {
    EXPECT_EQ(cells::count(""), 0u);
    EXPECT_EQ(cells::count("abc"), 3u);
    EXPECT_EQ(cells::count(MIXED), 4u);
    // A combining accent is a scalar value of its own.
    EXPECT_EQ(cells::count("e\xcc\x81"), 2u);
}

struct Case {
    std::string got;
    std::string expected;
};

class TextCellsCase : public ::testing::TestWithParam<Case> {};

TEST_P(TextCellsCase, Matches) {
    EXPECT_EQ(GetParam().got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, TextCellsCase,
    ::testing::Values(
        // pad right: "{:6}"
        Case{cells::pad_right("AB", 6), "AB    "}, Case{cells::pad_right(MIXED, 6), MIXED + "  "},
        Case{cells::pad_right("toolong", 3), "toolong"}, Case{cells::pad_right("", 2), "  "},
        // align: "{:<5}" and "{:>5}"
        Case{cells::align_left("\xc3\xa9", 3), "\xc3\xa9  "},
        Case{cells::align_right("\xc3\xa9", 3), "  \xc3\xa9"},
        Case{cells::align_right("12.50", 5), "12.50"},
        Case{cells::align_right("123456", 5), "123456"},
        // pad and cut: "{:8.4}"
        Case{cells::pad_cut("Technology", 8, 4), "Tech    "},
        Case{cells::pad_cut(MIXED + "xyz", 5, 3), "a\xc3\xa9\xe2\x82\xac  "},
        Case{cells::pad_cut("ab", 4, 3), "ab  "}, Case{cells::pad_cut("abcdef", 2, 4), "abcd"},
        Case{std::string(cells::cut(MIXED, 0)), ""}, Case{std::string(cells::cut(MIXED, 4)), MIXED},
        Case{std::string(cells::cut(MIXED, 9)), MIXED}));

}  // namespace
