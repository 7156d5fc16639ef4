/*
 * Drives the terminal alert view through in-memory outputs and checks the exact bytes it draws:
 * the boxed frame, each cell's width and rounding, the tier filter, the bell, the row cap and news
 * updates. A Harness builds a TerminalDisplay over two StringOutput objects and a clock that it
 * owns, and its take() hands each test the bytes written since the last call. Texts a peer sends
 * are checked to reach the terminal only as the STAND_IN bytes, and to be stored within fixed
 * limits. Further tests cut frames to a terminal width. The last group drives FdOutput over pipes,
 * sockets, files and a pseudo-terminal that nobody reads, and checks that it never waits and keeps
 * only the newest frame.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "display.hpp"
#include "peer_text.hpp"
#include "support/environment.hpp"
#include "support/visible_text.hpp"

namespace {

using namespace tallyglass_tui::display;
using namespace std::chrono;
using quillmere_types_core::QualityTier;
using tallyglass_core::config::Config;
using tallyglass_core::config::DisplayMode;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::AlertType;
using tallyglass_core::formatter::LocalDateTime;
using test_support::ScopedTz;
using test_support::visible;

// Renditions and line parts, spelled out independently of the view.
const std::string R = "\x1b[0m";
const std::string B = "\x1b[1m";
const std::string D = "\x1b[2m";
const std::string C = "\x1b[36m";
const std::string RED = "\x1b[91m";
const std::string GRN = "\x1b[92m";
const std::string YEL = "\x1b[93m";
// Every line the view draws starts with K: a carriage return, then erase to the end of the line,
// so a shorter line leaves nothing of the longer one drawn there before.
const std::string K = "\r\x1b[K";

// Each "─" is three bytes in UTF-8 but one column, so rule(n) is n columns and 3n bytes; the box's
// 100 inner columns are spelled out with it.
std::string rule(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "─";
    return s;
}

// "┌─ ALERTS " is 10 columns; with 91 dashes and "┐" the line is 102 columns, which is the 100
// inner columns plus the two corners.
const std::string TOP = K + C + "┌─ ALERTS " + rule(91) + "┐" + R + "\n";
// The column titles are dim, between cyan side borders, with one space inside the left border like
// every row.
const std::string HEADER = K + C + "│" + R + " " + D +
                           "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT"
                           "    RS T  BARTIME NEWS        " +
                           R + C + "│" + R + "\n";
// A row slot with no alert: 100 spaces inside the borders, all in cyan, reset only at the end.
const std::string EMPTY_LINE = K + C + "│" + std::string(100, ' ') + "│" + R + "\n";

// Centres the status in the 100 inner columns, and any odd dash goes to the right; a status of 100
// characters or more gets no dashes at all.
std::string bottom(const std::string& status) {
    // The status texts used here are ASCII: length in bytes is length in characters.
    const std::size_t pad = status.size() < 100 ? 100 - status.size() : 0;
    return K + C + "└" + rule(pad / 2) + D + status + C + rule(pad - pad / 2) + "┘" + R + "\n";
}

// Wraps a row's text in the box sides; the text must already be 99 columns wide so the right
// border lands at column 102.
std::string row_line(const std::string& text) {
    return K + C + "│" + R + " " + text + C + "│" + R + "\n";
}

// A UTC time on 2024-01-15, the day every sample row and the harness clock use; each view shows it
// in the zone that ScopedTz sets.
sys_seconds at(int h, int m, int s) {
    return sys_days{2024y / 1 / 15} + hours(h) + minutes(m) + seconds(s);
}

// Only the display settings the tests vary are set. min_tier stays a string so tests can pass
// lower-case or unknown tiers through the view's own parsing.
Config make_config(DisplayMode mode, std::uint64_t lines, std::string min_tier = "C",
                   std::uint64_t max_alerts = 1000, bool audio = true) {
    Config c;
    c.display.display_mode = mode;
    c.display.display_lines = lines;
    c.display.min_tier = std::move(min_tier);
    c.display.max_alerts = max_alerts;
    c.display.audio_alerts = audio;
    return c;
}

// A high-of-day break of ABCD at 14:30:05 UTC, bar at 14:29:00 UTC.
AlertRow sample_row(std::string symbol = "ABCD", QualityTier tier = QualityTier::A) {
    AlertRow r;
    // The alert time is 5 seconds before the harness clock and the bar time 70 seconds before it,
    // so each time cell differs from the status clock.
    r.timestamp = LocalDateTime::from_utc(at(14, 30, 5));
    r.bar_timestamp = LocalDateTime::from_utc(at(14, 29, 0));
    r.symbol = std::move(symbol);
    r.alert_type = AlertType::HodBreak;
    r.alert_type_code = U'H';
    r.alert_type_display = "HOD Break";
    r.price = 12.5;
    r.move_percent = 3.456;
    r.volume = 1500000;
    r.volume_display = "1.5M";
    r.volume_ratio = 2.25;  // a tie: rounds to even
    r.tier = tier;
    r.tier_display = tier == QualityTier::A ? "A" : tier == QualityTier::B ? "B" : "C";
    r.country = "US";
    r.float_display = "12.3M(15%)";
    r.reverse_split_date = sys_days{2024y / 1 / 10} + hours(2);  // 01/09 in New York
    r.company_name = "Acme Corp";
    r.sector = "Technology";
    r.data_source = "polygon";
    return r;
}

// Ties a view to two in-memory outputs, out for frames and err for the header legend, and to a
// clock that reads the now member, so a test can move time by assigning now. The clock captures
// this, so a Harness must stay where it was built. now is declared before view, so it already
// holds its value when create runs.
struct Harness {
    explicit Harness(const Config& config)
        : out(std::make_shared<StringOutput>()),
          err(std::make_shared<StringOutput>()),
          view(TerminalDisplay::create(config, Io{out, err, [this] { return now; }})) {}
    // Moves the bytes out and then clears the buffer, since a moved-from string has no guaranteed
    // content; the writes and flushes counters are left as they are.
    std::string take() {
        std::string s = std::move(out->text);
        out->text.clear();
        return s;
    }
    std::shared_ptr<StringOutput> out;
    std::shared_ptr<StringOutput> err;
    system_clock::time_point now = at(14, 30, 10);
    TerminalDisplay view;
};

// A compact view with 3 lines owns 7 screen lines: the cursor moves up 7, then a blank line, top,
// header, 3 row slots and the bottom are drawn, all in one write and one flush.
TEST(Render, EmptyBoxCompact) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 3));
    h.view.render();
    const std::string want = "\x1b[7A" + K + "\n" + TOP + HEADER + EMPTY_LINE + EMPTY_LINE +
                             EMPTY_LINE +
                             bottom(" 14:30:10 - 0 alerts (compact) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
    EXPECT_EQ(h.out->writes, 1u);
    EXPECT_EQ(h.out->flushes, 1u);
}

// In standard mode each alert takes two lines, its row and a line under it, so 2 display lines
// give 4 slots and an 8-line area.
TEST(Render, EmptyBoxStandard) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Standard, 2));
    h.view.render();
    std::string want = "\x1b[8A" + K + "\n" + TOP + HEADER;
    for (int i = 0; i < 4; ++i)
        want += EMPTY_LINE;
    want += bottom(" 14:30:10 - 0 alerts (standard) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
}

TEST(Render, StatusTextDashes) {
    ScopedTz tz("UTC");
    {
        // Even with 0 display lines the box is drawn; only the status text's length decides how
        // the dashes split.
        Harness h(make_config(DisplayMode::Standard, 0));
        h.view.render();
        const std::string s = h.take();
        // 58 characters: 21 dashes on each side.
        EXPECT_NE(s.find("└" + rule(21) + D +
                         " 14:30:10 - 0 alerts (standard) - v0.9.179 (539a1599) - q " + C +
                         rule(21) + "┘"),
                  std::string::npos);
    }
    {
        Harness h(make_config(DisplayMode::Compact, 0));
        h.view.render();
        const std::string s = h.take();
        // 57 characters: 21 on the left, 22 on the right.
        EXPECT_NE(s.find("└" + rule(21) + D +
                         " 14:30:10 - 0 alerts (compact) - v0.9.179 (539a1599) - q " + C +
                         rule(22) + "┘"),
                  std::string::npos);
    }
}

// The sample row's cells in UTC, each padded to its column: symbol 6, price 8, move 8, volume 6
// with a 5-wide ratio, country 3, float 11, RS 5, tier 1, bar time 8 and news 12. With their
// single-space gaps and the leading space they fill the 100 inner columns. The symbol and the tier
// letter share the tier's colour.
const std::string UTC_ROW_TEXT =
    D + "(14:30:05)" + R + "  " + GRN + "H" + R + " " + GRN + "ABCD  " + R + " " + "  $12.50" +
    " " + "  +3.46%" + " " + "  1.5M(  2.2x)" + " " + " US" + " " + " 12.3M(15%)" + " " + "01/10" +
    " " + GRN + "A" + R + " " + D + "14:29:00" + R + " " + std::string(12, ' ');

TEST(Render, OneRowCompactUtc) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 2, "C", 1000, false));
    // add_alert redraws by itself, so the frame is taken without calling render.
    h.view.add_alert(sample_row());
    const std::string want = "\x1b[6A" + K + "\n" + TOP + HEADER + row_line(UTC_ROW_TEXT) +
                             EMPTY_LINE +
                             bottom(" 14:30:10 - 1 alerts (compact) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
}

// Times beyond what 64-bit nanoseconds hold, and a leap second, show as their wall clock.
TEST(Render, FarAndLeapTimes) {
    // EST5 is a fixed zone five hours behind UTC with no daylight rule, so each wall clock is the
    // UTC time minus five.
    ScopedTz tz("EST5");
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow r = sample_row();
    r.timestamp =
        LocalDateTime::from_utc(*quillmere_types_core::parse_rfc3339("9999-12-31T23:59:59.5Z"));
    r.bar_timestamp =
        LocalDateTime::from_utc(*quillmere_types_core::parse_rfc3339("2016-12-31T23:59:60Z"));
    // The RS cell shows the UTC calendar day even when another zone is set, as the New York test
    // below also expects.
    r.reverse_split_date = *quillmere_types_core::parse_rfc3339("0000-01-01T00:00:00+01:00");
    h.view.add_alert(std::move(r));
    const std::string s = h.take();
    // The half second of 23:59:59.5 is dropped, not rounded up into the next year.
    EXPECT_NE(s.find(D + "(18:59:59)" + R), std::string::npos) << s;
    EXPECT_NE(s.find(" 12/31 "), std::string::npos) << s;  // 23:00 UTC of the last day of year -1
    EXPECT_NE(s.find(D + "18:59:60" + R), std::string::npos) << s;
}

TEST(Render, OneRowStandardNewYork) {
    // New York in January is five hours behind UTC, so the alert, bar and status times all move
    // back five hours. The RS cell keeps 01/10, the UTC day, and not the local 01/09.
    ScopedTz tz("America/New_York");
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    h.view.add_alert(sample_row());
    const std::string text = D + "(09:30:05)" + R + "  " + GRN + "H" + R + " " + GRN + "ABCD  " +
                             R + " " + "  $12.50" + " " + "  +3.46%" + " " + "  1.5M(  2.2x)" +
                             " " + " US" + " " + " 12.3M(15%)" + " " + "01/10" + " " + GRN + "A" +
                             R + " " + D + "09:29:00" + R + " " + std::string(12, ' ');
    // The detail line joins company, sector and data source with " | ", indented 14 columns and
    // padded to 85, so 1 + 14 + 85 fill the 100 inner columns.
    const std::string company = "Acme Corp | Technology | polygon";
    const std::string detail =
        D + std::string(14, ' ') + company + std::string(85 - company.size(), ' ') + R;
    const std::string want = "\x1b[6A" + K + "\n" + TOP + HEADER + row_line(text) +
                             row_line(detail) +
                             bottom(" 09:30:10 - 1 alerts (standard) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
}

// A B-tier fade entry with keywords but no headline: the symbol and tier turn yellow, and the news
// cell lists the keywords joined by commas. The line under the row becomes the news line, in red
// because the sentiment is -0.7.
TEST(Render, NewsLineAndCell) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.alert_type = AlertType::FadeEntry;
    row.alert_type_code = U'F';
    row.tier = QualityTier::B;
    row.tier_display = "B";
    row.has_breaking_news = true;
    row.breaking_news_keywords = {"fda", "merger"};
    row.news_sentiment = -0.7f;
    row.news_headline = std::nullopt;
    h.view.add_alert(row);
    const std::string text = D + "(14:30:05)" + R + "  " + RED + "F" + R + " " + YEL + "ABCD  " +
                             R + " " + "  $12.50" + " " + "  +3.46%" + " " + "  1.5M(  2.2x)" +
                             " " + " US" + " " + " 12.3M(15%)" + " " + "01/10" + " " + YEL + "B" +
                             R + " " + D + "14:29:00" + R + " " + "fda,merger  ";
    // 14 columns of indent, ">> " and 82 columns of text make 99, the same width as the detail
    // line.
    const std::string news = std::string(14, ' ') + RED + ">> " + "Breaking news available" +
                             std::string(82 - 23, ' ') + R;
    const std::string s = h.take();
    EXPECT_NE(s.find(row_line(text) + row_line(news)), std::string::npos) << s;
}

// Cells that do not fit their width are drawn whole and widen the row instead of being cut, as the
// 7-character symbol and the 10-character price show. Missing values show as "---" for country, a
// right-aligned "--" for float, dashes for the bar time and a blank RS cell.
TEST(Render, OverlongCellsPushTheBorderRight) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow row = sample_row("ABCDEFG");
    row.price = 100000.0;
    row.volume_ratio = 999.95;
    row.country = std::nullopt;
    row.float_display = std::nullopt;
    row.reverse_split_date = std::nullopt;
    row.bar_timestamp = std::nullopt;
    row.move_percent = -1.5;
    h.view.add_alert(row);
    const std::string text = D + "(14:30:05)" + R + "  " + GRN + "H" + R + " " + GRN + "ABCDEFG" +
                             R + " " + "$100000.00" + " " + "  -1.50%" + " " + "  1.5M( >999x)" +
                             " " + "---" + " " + "         --" + " " + "     " + " " + GRN + "A" +
                             R + " " + D + "--------" + R + " " + std::string(12, ' ');
    EXPECT_NE(h.take().find(row_line(text)), std::string::npos);
}

// One volume ratio and one move with the texts expected in their cells: the ratio 5 wide inside
// the brackets before the x, and the move 8 wide with sign and two decimals.
struct CellCase {
    std::string name;
    double ratio;
    double move;
    std::string ratio_text;
    std::string move_text;
};

class NumberCells : public ::testing::TestWithParam<CellCase> {};

TEST_P(NumberCells, Text) {
    ScopedTz tz("UTC");
    const auto& c = GetParam();
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.volume_ratio = c.ratio;
    row.move_percent = c.move;
    h.view.add_alert(row);
    const std::string s = h.take();
    EXPECT_NE(s.find("(" + c.ratio_text + "x)"), std::string::npos) << s;
    // The spaces on both sides make the match cover the whole move cell and not the tail of a
    // wider text.
    EXPECT_NE(s.find(" " + c.move_text + " "), std::string::npos) << s;
}

// 999.94 still shows as 999.9, while 999.95, which would round to 1000.0, and anything larger show
// as >999. The value -0.004 keeps its minus sign at 0.00, and 100.125 uses all eight columns.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberCells,
    ::testing::Values(CellCase{"ratio_999_94", 999.94, 0.0, "999.9", "  +0.00%"},
                      CellCase{"ratio_999_95", 999.95, -1.5, " >999", "  -1.50%"},
                      CellCase{"ratio_big", 12345.0, 12.345, " >999", " +12.35%"},
                      CellCase{"ratio_tie_up", 0.35, 100.125, "  0.3", "+100.12%"},
                      CellCase{"ratio_zero", 0.0, -0.004, "  0.0", "  -0.00%"}),
    [](const auto& info) { return info.param.name; });

// The news flag and keywords, with the 12-column news cell expected; the keywords show only when
// the flag is set and there is at least one.
struct NewsCellCase {
    std::string name;
    std::vector<std::string> keywords;
    bool has_news;
    std::string cell;
};

class NewsCell : public ::testing::TestWithParam<NewsCellCase> {};

TEST_P(NewsCell, Text) {
    ScopedTz tz("UTC");
    const auto& c = GetParam();
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.has_breaking_news = c.has_news;
    row.breaking_news_keywords = c.keywords;
    h.view.add_alert(row);
    const std::string s = h.take();
    // The match is anchored on the dim bar time before the cell and the cyan border after it, so
    // the cell's padding to 12 is checked exactly.
    EXPECT_NE(s.find(D + "14:29:00" + R + " " + c.cell + C + "│"), std::string::npos) << s;
}

// Keywords are joined with commas. A text over 12 bytes keeps 9 and gets "...", as "abcdef,gh..."
// shows; the multibyte case gets "..." because of its 14 bytes even though all seven characters
// stay.
INSTANTIATE_TEST_SUITE_P(
    Table, NewsCell,
    ::testing::Values(NewsCellCase{"none", {}, false, std::string(12, ' ')},
                      NewsCellCase{"flag_without_keywords", {}, true, std::string(12, ' ')},
                      NewsCellCase{"keywords_without_flag", {"fda"}, false, std::string(12, ' ')},
                      NewsCellCase{"two_short", {"ab", "cd"}, true, "ab,cd       "},
                      NewsCellCase{"exactly_12", {"abcdef", "ghijk"}, true, "abcdef,ghijk"},
                      NewsCellCase{"13_bytes", {"abcdef", "ghijkl"}, true, "abcdef,gh..."},
                      // 7 characters but 14 bytes: cut by bytes, then by characters.
                      NewsCellCase{"multibyte", {"ééééééé"}, true, "ééééééé...  "}),
    [](const auto& info) { return info.param.name; });

// A sentiment of 0.7 or more colours the headline green, -0.7 or less red, and anything between,
// or none, yellow; the cases 0.69 and -0.69 pin both boundaries.
TEST(Render, NewsColourThresholds) {
    ScopedTz tz("UTC");
    const std::pair<std::optional<float>, std::string> cases[] = {
        {0.7f, GRN}, {0.69f, YEL}, {-0.7f, RED}, {-0.69f, YEL}, {std::nullopt, YEL}, {1.0f, GRN}};
    for (const auto& [sentiment, colour] : cases) {
        Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
        AlertRow row = sample_row();
        row.has_breaking_news = true;
        row.news_headline = "Headline";
        row.news_sentiment = sentiment;
        h.view.add_alert(row);
        // A missing sentiment shows as 99 in the failure message.
        EXPECT_NE(h.take().find(std::string(14, ' ') + colour + ">> Headline"), std::string::npos)
            << (sentiment ? *sentiment : 99.0f);
    }
}

// Optional company fields, with the detail text expected before its padding. Each missing part
// shows as "--", and sector and industry share one part joined by "/".
struct CompanyCase {
    std::string name;
    std::optional<std::string> company, sector, industry, source;
    std::string text;
};

class CompanyLine : public ::testing::TestWithParam<CompanyCase> {};

TEST_P(CompanyLine, Text) {
    ScopedTz tz("UTC");
    const auto& c = GetParam();
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.company_name = c.company;
    row.sector = c.sector;
    row.industry = c.industry;
    row.data_source = c.source;
    h.view.add_alert(row);
    // Pads the expected text to 85 columns by counting characters, not bytes: a byte starts a new
    // character unless its top two bits are 10, as UTF-8 continuation bytes are.
    std::string padded = c.text;
    std::size_t chars = 0;
    for (unsigned char ch : padded)
        chars += (ch & 0xC0) != 0x80;
    if (chars < 85)
        padded.append(85 - chars, ' ');
    const std::string s = h.take();
    EXPECT_NE(s.find(row_line(D + std::string(14, ' ') + padded + R)), std::string::npos) << s;
}

// A name over 30 characters keeps 27 and gets "...". The whole line is also capped at 85: in the
// last case 30 + 3 + 35 + 3 leave 14 for the source, so it becomes "a-very-long...".
INSTANTIATE_TEST_SUITE_P(
    Table, CompanyLine,
    ::testing::Values(
        CompanyCase{"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    "-- | -- | --"},
        CompanyCase{"sector_only", "Acme", "Tech", std::nullopt, "src", "Acme | Tech | src"},
        CompanyCase{"industry_only", "Acme", std::nullopt, "Chips", "src", "Acme | Chips | src"},
        CompanyCase{"both", "Acme", "Tech", "Chips", "src", "Acme | Tech/Chips | src"},
        // 40 characters combined: 32 and "...".
        CompanyCase{"long_sector", "Acme", "Information Technology", "Semiconductors", "src",
                    "Acme | Information Technology/Semicondu... | src"},
        // 31 characters: 27 and "...".
        CompanyCase{"long_name", "Abcdefghijklmnopqrstuvwxyz12345", std::nullopt, std::nullopt,
                    std::nullopt, "Abcdefghijklmnopqrstuvwxyz1... | -- | --"},
        CompanyCase{"whole_text_cut", "Abcdefghijklmnopqrstuvwxyz1234", "Information Technology",
                    "Semiconductors", "a-very-long-data-source-name-here",
                    "Abcdefghijklmnopqrstuvwxyz1234 | Information Technology/Semicondu... | "
                    "a-very-long..."}),
    [](const auto& info) { return info.param.name; });

// The headline has 82 columns; 83 characters do not fit, so 79 stay, "..." ends the text, and the
// reset follows right after.
TEST(Render, LongHeadlineIsCut) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.has_breaking_news = true;
    row.news_headline = std::string(83, 'x');
    h.view.add_alert(row);
    EXPECT_NE(h.take().find(">> " + std::string(79, 'x') + "..." + R), std::string::npos);
}

// Five alerts with room for three: the newest is drawn first and the two oldest are left out of
// the frame, yet the status counts all five.
TEST(Render, ShowsTheNewestDisplayLinesAndCountsAll) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 3, "C", 1000, false));
    for (const char* s : {"S1", "S2", "S3", "S4", "S5"})
        h.view.add_alert(sample_row(s));
    // Throws away the frames the five add_alert calls drew, so only render's frame is searched.
    h.take();
    h.view.render();
    const std::string s = h.take();
    // Each symbol is matched with its padding to 6, so "S5" cannot match inside other text.
    const auto p5 = s.find(GRN + "S5    ");
    const auto p4 = s.find(GRN + "S4    ");
    const auto p3 = s.find(GRN + "S3    ");
    EXPECT_NE(p5, std::string::npos);
    EXPECT_LT(p5, p4);
    EXPECT_LT(p4, p3);
    EXPECT_EQ(s.find(GRN + "S2    "), std::string::npos);
    EXPECT_NE(s.find(" - 5 alerts (compact) - "), std::string::npos);
}

// A row is kept when its tier is at least min_tier. The lower-case "b" still means B, so C is
// dropped; "x" names no tier and lets C through.
TEST(AddAlert, TierFilter) {
    struct Case {
        std::string min_tier;
        QualityTier tier;
        bool kept;
    };
    const Case cases[] = {
        {"A", QualityTier::A, true}, {"A", QualityTier::B, false}, {"A", QualityTier::C, false},
        {"B", QualityTier::A, true}, {"B", QualityTier::B, true},  {"B", QualityTier::C, false},
        {"C", QualityTier::C, true}, {"b", QualityTier::C, false}, {"x", QualityTier::C, true},
    };
    for (const auto& c : cases) {
        Harness h(make_config(DisplayMode::Compact, 3, c.min_tier));
        h.view.add_alert(sample_row("ABCD", c.tier));
        EXPECT_EQ(h.view.alerts().size(), c.kept ? 1u : 0u) << c.min_tier;
        // A dropped row rings nothing and draws nothing.
        if (!c.kept) {
            EXPECT_EQ(h.out->writes, 0u);
        }
    }
}

// The bell rings only for a tier-A row with audio on: it is the frame's first byte, in the same
// write as the redraw. A B row, or audio off, gives no bell.
TEST(AddAlert, BellOnlyForTierAWithSoundOn) {
    ScopedTz tz("UTC");
    {
        Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, true));
        h.view.add_alert(sample_row("ABCD", QualityTier::A));
        const std::string s = h.take();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s[0], '\a');
        EXPECT_EQ(s.find('\a', 1), std::string::npos);
        EXPECT_EQ(s.substr(1, 4), "\x1b[5A");  // the redraw follows the bell
        EXPECT_EQ(h.out->writes, 1u);          // in the same write
    }
    {
        Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
        h.view.add_alert(sample_row("ABCD", QualityTier::A));
        EXPECT_EQ(h.take().find('\a'), std::string::npos);
    }
    {
        Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, true));
        h.view.add_alert(sample_row("ABCD", QualityTier::B));
        EXPECT_EQ(h.take().find('\a'), std::string::npos);
    }
}

// With max_alerts 2, each further row pushes out the oldest; alerts() lists the newest first.
TEST(AddAlert, MaxAlertsKeepsTheNewest) {
    Harness h(make_config(DisplayMode::Compact, 3, "C", 2, false));
    h.view.add_alert(sample_row("S1"));
    h.view.add_alert(sample_row("S2"));
    h.view.add_alert(sample_row("S3"));
    ASSERT_EQ(h.view.alerts().size(), 2u);
    EXPECT_EQ(h.view.alerts()[0].symbol, "S3");
    EXPECT_EQ(h.view.alerts()[1].symbol, "S2");
    h.view.add_alert(sample_row("S4"));
    h.view.add_alert(sample_row("S5"));
    EXPECT_EQ(h.view.alerts()[0].symbol, "S5");
    EXPECT_EQ(h.view.alerts()[1].symbol, "S4");
}

// max_alerts 0 keeps no row, yet the bell still rings and the frame is drawn with a count of 0.
TEST(AddAlert, MaxAlertsZeroDropsEveryRowButStillRings) {
    Harness h(make_config(DisplayMode::Compact, 3, "C", 0, true));
    h.view.add_alert(sample_row("S1", QualityTier::A));
    EXPECT_EQ(h.view.alerts().size(), 0u);
    const std::string s = h.take();
    EXPECT_EQ(s[0], '\a');
    EXPECT_NE(s.find(" - 0 alerts (compact) - "), std::string::npos);
}

// A max_alerts beyond size_t is clamped to the largest size_t. The ring reserves at most
// MAX_RESERVED_ROWS at creation, so a huge setting allocates only a bounded amount, and rows are
// still added.
TEST(Create, HugeMaxAlertsReservesACappedAmount) {
    Harness h(make_config(DisplayMode::Compact, 3, "C", std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(h.view.max_alerts(), std::numeric_limits<std::size_t>::max());
    EXPECT_LE(h.view.alerts().reserved(), TerminalDisplay::MAX_RESERVED_ROWS);
    h.view.add_alert(sample_row());
    EXPECT_EQ(h.view.alerts().size(), 1u);
}

// The "b" tier is read as B. area_height is the lines the view owns: 3 + 4 = 7 in compact mode and
// 2 × 3 + 4 = 10 in standard mode.
TEST(Create, CopiesTheSettings) {
    Config c = make_config(DisplayMode::Compact, 3, "b", 7, false);
    Harness h(c);
    EXPECT_EQ(h.view.max_alerts(), 7u);
    EXPECT_EQ(h.view.display_lines(), 3u);
    EXPECT_FALSE(h.view.audio_alerts());
    EXPECT_EQ(h.view.min_tier(), QualityTier::B);
    EXPECT_EQ(h.view.area_height(), 7u);
    EXPECT_EQ(Harness(make_config(DisplayMode::Standard, 3)).view.area_height(), 10u);
}

// News is matched by exact, case-sensitive symbol. Rows are newest first, so the first ABCD added
// sits at index 2 and the lower-case abcd at index 1. An update that matches draws exactly one
// frame.
TEST(NewsUpdate, MarksExactSymbolOnly) {
    Harness h(make_config(DisplayMode::Standard, 3, "C", 1000, false));
    AlertRow a = sample_row("ABCD");
    a.news_sentiment = 0.5f;
    h.view.add_alert(a);
    h.view.add_alert(sample_row("abcd"));
    h.view.add_alert(sample_row("XYZ"));
    h.take();
    const auto writes = h.out->writes;
    h.view.update_news_context("ABCD", "Big news", std::string("2024-01-15T14:00:00+00:00"),
                               {"fda"}, std::nullopt);
    EXPECT_EQ(h.out->writes, writes + 1);
    const auto& rows = h.view.alerts();
    const AlertRow& upper = rows[2];
    ASSERT_EQ(upper.symbol, "ABCD");
    EXPECT_TRUE(upper.has_breaking_news);
    EXPECT_EQ(upper.news_headline, "Big news");
    EXPECT_EQ(upper.latest_news_ts, "2024-01-15T14:00:00+00:00");
    EXPECT_EQ(upper.breaking_news_keywords, std::vector<std::string>{"fda"});
    EXPECT_EQ(upper.news_sentiment, 0.5f);    // kept without a new sentiment
    EXPECT_FALSE(rows[1].has_breaking_news);  // "abcd"
    EXPECT_FALSE(rows[0].has_breaking_news);

    // A second update replaces the time stamp even with none, but replaces the sentiment only when
    // one is given.
    h.view.update_news_context("ABCD", "Later", std::nullopt, {}, -0.9f);
    // rows still refers to alerts(), so it shows the values after the second update.
    EXPECT_EQ(rows[2].news_sentiment, -0.9f);
    EXPECT_EQ(rows[2].latest_news_ts, std::nullopt);
}

// An update for a symbol that no row has changes no row and draws nothing.
TEST(NewsUpdate, NoMatchDrawsNothing) {
    Harness h(make_config(DisplayMode::Standard, 3, "C", 1000, false));
    h.view.add_alert(sample_row("ABCD"));
    const auto writes = h.out->writes;
    h.view.update_news_context("NOPE", "x", std::nullopt, {"k"}, 0.9f);
    EXPECT_EQ(h.out->writes, writes);
    EXPECT_FALSE(h.view.alerts()[0].has_breaking_news);
}

// print_header writes the legend to the error output, then reserves the area with 7 newlines on
// the standard output, one for each line the view will redraw.
TEST(Header, LegendAndReservedArea) {
    Harness h(make_config(DisplayMode::Compact, 3));
    h.view.print_header();
    const std::string want =
        B + "Tallyglass" + R + "\n" + D + "Monitoring: quillmere.alerts.evaluated" + R + "\n\n" +
        D + "Alert Types:" + R + "\n" + "  " + GRN + "H" + R + " HOD Break  " + RED + "L" + R +
        " LOD Break  \x1b[94mV" + R + " Vol Accel  \x1b[96mO" + R + " Open Mom  \x1b[95mT" + R +
        " Top Rev  " + C + "B" + R + " Bot Rev  " + YEL + "S" + R + " Squeeze  " + YEL + "M" + R +
        " μSqueeze  " + GRN + "F" + R + " Fade\n\n" + D + "Quality Tiers:" + R + "\n" + "  " + GRN +
        "A" + R + " High  " + YEL + "B" + R + " Medium  " + D + "C" + R + " Low\n\n" + D +
        "Columns:" + R + "\n" + "  RS = Reverse Split Date (if recent)\n" +
        "  NEWS = Breaking News Keywords\n\n";
    EXPECT_EQ(h.err->text, want);
    EXPECT_EQ(h.out->text, std::string(7, '\n'));
}

// clear moves up over the 6 lines of the area and erases each one on the way down, then returns to
// the area's top at column 0, with one flush.
TEST(Clear, ErasesTheArea) {
    Harness h(make_config(DisplayMode::Standard, 1));
    h.view.clear();
    EXPECT_EQ(h.take(), "\x1b[6A\r\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[6A\r");
    EXPECT_EQ(h.out->flushes, 1u);
}

// A ring of capacity 3 that reserves at most 2: seven pushes at the front wrap it twice, and it
// then holds 7, 6 and 5, newest at index 0.
TEST(AlertRing, WrapsAndKeepsOrder) {
    AlertRing<int> ring(3, 2);
    EXPECT_LE(ring.reserved(), 2u);
    for (int i = 1; i <= 7; ++i) {
        ring.push_front(i);
        ASSERT_EQ(ring[0], i);
    }
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[1], 6);
    EXPECT_EQ(ring[2], 5);
}

}  // namespace

// --- peer texts: terminal-safe and bounded when stored ---------------------------------------

// True when every control in `frame` is the view's own: CR, LF, the bell at the very front,
// and the control sequences SGR ("m"), cursor up ("A") and erase in line ("K"); and no C1 or
// bidirectional control and no invalid UTF-8 is left.
::testing::AssertionResult only_own_controls(const std::string& frame) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const auto b = static_cast<unsigned char>(frame[i]);
        if (b == '\r' || b == '\n' || (b == '\a' && i == 0)) {
            continue;
        }
        // An escape must open a control sequence with "[", followed only by digits and semicolons
        // and then one of m, A or K. i jumps to that final byte, so its letters are not checked
        // again.
        if (b == 0x1B) {
            std::size_t j = i + 1;
            if (j >= frame.size() || frame[j] != '[') {
                return ::testing::AssertionFailure() << "a foreign escape at " << i;
            }
            ++j;
            while (j < frame.size() &&
                   (std::isdigit(static_cast<unsigned char>(frame[j])) || frame[j] == ';')) {
                ++j;
            }
            if (j >= frame.size() || std::string_view("mAK").find(frame[j]) == std::string::npos) {
                return ::testing::AssertionFailure() << "a foreign sequence at " << i;
            }
            i = j;
            continue;
        }
        // Any other byte below space, and DEL, is a control the view should have replaced; bytes
        // from 0x80 up are left to the UTF-8 check below.
        if (b < 0x20 || b == 0x7F) {
            return ::testing::AssertionFailure() << "control byte " << int(b) << " at " << i;
        }
    }
    // The visible text, with sequences, CR, the bell and the newlines removed, goes to is_clean as
    // one text.
    if (!quillmere_types_core::peer_text::is_clean([&] {
            // The text between the sequences, as a whole.
            std::string text = visible(frame);
            std::erase(text, '\n');
            return text;
        }())) {
        return ::testing::AssertionFailure() << "a C1 or bidirectional control or bad UTF-8";
    }
    return ::testing::AssertionSuccess();
}

// The bytes that each rejected control or invalid byte becomes, one for each offending byte, as
// the HostileText tests below expect.
const std::string STAND_IN = "\xEF\xBF\xBD";
// Every kind of control a peer might send, and a byte that is not UTF-8.
const std::string HOSTILE = std::string("\x1b]0;title\x07") + "\x1b[2J\x1b[1;1H" + "\x07" + "\n" +
                            "\r" + "\x7f" + "\xc2\x9b" + "\xe2\x80\xae" + "\xe2\x81\xa6" + "\xff" +
                            std::string(1, '\0') + "x";

// A case name and a function that puts hostile text into one field of a row.
struct FieldCase {
    std::string name;
    std::function<void(AlertRow&)> inject;
};

// Lets googletest print a case by its name, since the function it holds has no printable form.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(HostileField, ReachesTheTerminalOnlyAsStandIns) {
    ScopedTz tz("UTC");
    // Each field is tried with and without the news flag, so keywords are drawn once in the news
    // cell and once not, and the headline once on its own line.
    for (const bool with_news : {false, true}) {
        Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
        AlertRow row = sample_row();
        row.has_breaking_news = with_news;
        row.breaking_news_keywords = {"fda"};
        row.news_headline = "Headline";
        GetParam().inject(row);
        h.view.add_alert(row);
        const std::string frame = h.take();
        EXPECT_TRUE(only_own_controls(frame)) << frame;
        EXPECT_EQ(frame.find('\a'), std::string::npos) << "no bell with the sound off";
        EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 6) << "no line of its own";
    }
}

// The alert type code is a single code point, so it gets a C0 escape, a C1 control and a
// bidirectional override as separate cases; sector_alone checks the sector when no industry is
// joined to it.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileField,
    ::testing::Values(
        FieldCase{"symbol", [](AlertRow& r) { r.symbol = HOSTILE; }},
        FieldCase{"alert_type_code", [](AlertRow& r) { r.alert_type_code = U'\x1b'; }},
        FieldCase{"alert_type_code_c1", [](AlertRow& r) { r.alert_type_code = U'\x9b'; }},
        FieldCase{"alert_type_code_bidi", [](AlertRow& r) { r.alert_type_code = U'\u202e'; }},
        FieldCase{"volume_display", [](AlertRow& r) { r.volume_display = HOSTILE; }},
        FieldCase{"tier_display", [](AlertRow& r) { r.tier_display = HOSTILE; }},
        FieldCase{"country", [](AlertRow& r) { r.country = HOSTILE; }},
        FieldCase{"float_display", [](AlertRow& r) { r.float_display = HOSTILE; }},
        FieldCase{"company_name", [](AlertRow& r) { r.company_name = HOSTILE; }},
        FieldCase{"sector", [](AlertRow& r) { r.sector = HOSTILE; }},
        FieldCase{"industry", [](AlertRow& r) { r.industry = HOSTILE; }},
        FieldCase{"sector_alone", [](AlertRow& r) { r.sector = HOSTILE, r.industry.reset(); }},
        FieldCase{"data_source", [](AlertRow& r) { r.data_source = HOSTILE; }},
        FieldCase{"news_headline", [](AlertRow& r) { r.news_headline = HOSTILE; }},
        FieldCase{"keywords",
                  [](AlertRow& r) {
                      // The lone bell keyword is a keyword made of nothing but a control.
                      r.breaking_news_keywords = {HOSTILE, "\x07"};
                  }},
        FieldCase{"short_keyword", [](AlertRow& r) { r.breaking_news_keywords = {"\x1b"}; }}),
    [](const auto& info) { return info.param.name; });

TEST(HostileText, EachControlIsOneStandInOfTheCellWidth) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow row = sample_row(
        "A\x1b"
        "B");
    row.alert_type_code = U'\x07';
    row.country = "\n";
    row.float_display = "1M\xff";
    row.has_breaking_news = true;
    row.breaking_news_keywords = {"a\rb"};
    h.view.add_alert(row);
    const std::string s = h.take();
    // Three scalar values padded to six, one padded right to three, ...
    EXPECT_NE(s.find(GRN + STAND_IN + R + " " + GRN + "A" + STAND_IN + "B   " + R),
              std::string::npos)
        << s;
    // The float "1M" plus an invalid byte is three characters, so 8 spaces fill out its 11
    // columns.
    EXPECT_NE(s.find("  " + STAND_IN + " " + std::string(8, ' ') + "1M" + STAND_IN + " "),
              std::string::npos)
        << s;
    // The keyword's carriage return becomes one character, which leaves 9 of the 12 news columns
    // as spaces.
    EXPECT_NE(s.find(" a" + STAND_IN + "b" + std::string(9, ' ') + C + "│"), std::string::npos)
        << s;
    // The stored symbol keeps the replacement, so later lookups see the cleaned text and not the
    // raw one.
    EXPECT_EQ(h.view.alerts()[0].symbol, "A" + STAND_IN + "B");
}

// The first row's symbol carries controls and 300 more bytes. An update given the same raw symbol
// still finds that row, at index 1 behind the newer X, and not X itself. Each control byte in the
// news becomes one replacement and the text after it stays, as "[2J" shows.
TEST(HostileText, NewsMatchesRowsByTheStoredSymbol) {
    Harness h(make_config(DisplayMode::Standard, 3, "C", 1000, false));
    const std::string symbol = "X\x1b]0;t\x07" + std::string(300, 'Y');
    h.view.add_alert(sample_row(symbol));
    h.view.add_alert(sample_row("X"));
    h.view.update_news_context(symbol, "Big\nnews\x1b[2J", std::string("2024\x07"), {"k\x1b", "ok"},
                               std::nullopt);
    const AlertRow& row = h.view.alerts()[1];
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.news_headline, "Big" + STAND_IN + "news" + STAND_IN + "[2J");
    EXPECT_EQ(row.latest_news_ts, "2024" + STAND_IN);
    EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"k" + STAND_IN, "ok"}));
    EXPECT_FALSE(h.view.alerts()[0].has_breaking_news);
}

// Counts UTF-8 code points by skipping continuation bytes; the width tests use it as the column
// count.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Two views get the same row: one with 1 MiB texts and 1000-item lists, one already at the limits.
// Both must draw the same frame, and the first must store exactly what the second does, so the cut
// happens when a row is stored and changes nothing on screen.
TEST(StoredRow, KeepsBoundedTextsAndListsAndDrawsTheSame) {
    ScopedTz tz("UTC");
    constexpr std::size_t limit = TerminalDisplay::STORED_TEXT_LIMIT;
    const std::string huge(1 << 20, 'N');
    auto fill = [&](AlertRow& r, const std::string& text) {
        r.company_name = text;
        r.sector = text;
        r.details = text;
        r.data_source = text;
        r.news_headline = text;
        r.subscription_type = text;
        r.latest_news_ts = text;
        r.reasoning.assign(1000, text.substr(0, 10));
        r.reversal_signals.assign(1000, "s");
        r.breaking_news_keywords.assign(1000, text.substr(0, 5000));
    };
    for (const auto mode : {DisplayMode::Standard, DisplayMode::Compact}) {
        for (const bool news : {false, true}) {
            Harness big(make_config(mode, 1, "C", 1000, false));
            Harness cut(make_config(mode, 1, "C", 1000, false));
            AlertRow a = sample_row();
            a.has_breaking_news = news;
            AlertRow b = a;
            fill(a, huge);
            fill(b, std::string(limit, 'N'));
            b.reasoning.resize(TerminalDisplay::STORED_LIST_LIMIT);
            b.reversal_signals.resize(TerminalDisplay::STORED_LIST_LIMIT);
            b.breaking_news_keywords.assign(TerminalDisplay::STORED_LIST_LIMIT,
                                            std::string(limit, 'N'));
            big.view.add_alert(std::move(a));
            cut.view.add_alert(b);
            EXPECT_EQ(big.take(), cut.take()) << "the frame does not change";
            const AlertRow& kept = big.view.alerts()[0];
            EXPECT_EQ(kept, b);
            EXPECT_LE(kept.company_name->capacity(), 2 * limit + 64) << "the rest is released";
        }
    }
    // Multi-byte and invalid texts are cut by scalar values after the replacement.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "é\xff\x07";
    AlertRow r = sample_row();
    r.company_name = text;
    // stored_form is static and changes the row in place.
    TerminalDisplay::stored_form(r);
    EXPECT_EQ(scalar_count(*r.company_name), limit);
    EXPECT_TRUE(quillmere_types_core::peer_text::is_clean(*r.company_name));
    // The first 8 bytes are é, which is two bytes, and two replacements of three bytes each.
    EXPECT_EQ(r.company_name->substr(0, 8), "é" + STAND_IN + STAND_IN);
}

// Fifty rows share the symbol, though only three are drawn. A 4 MiB headline and 100000 keywords
// must reach every row already cut to the stored limits, and the drawn headline is still 79
// characters and "...".
TEST(StoredRow, ALongHeadlineIsCopiedIntoRowsOnlyAsFarAsKept) {
    Harness h(make_config(DisplayMode::Standard, 3, "C", 1000, false));
    for (int i = 0; i < 50; ++i)
        h.view.add_alert(sample_row("MANY"));
    const std::string headline(4 << 20, 'H');
    const std::vector<std::string> keywords(100000, "kw");
    h.view.update_news_context("MANY", headline, std::nullopt, keywords, std::nullopt);
    for (std::size_t i = 0; i < h.view.alerts().size(); ++i) {
        const AlertRow& row = h.view.alerts()[i];
        EXPECT_EQ(row.news_headline->size(), TerminalDisplay::STORED_TEXT_LIMIT);
        EXPECT_EQ(row.breaking_news_keywords.size(), TerminalDisplay::STORED_LIST_LIMIT);
    }
    EXPECT_NE(h.take().find(">> " + std::string(79, 'H') + "..."), std::string::npos);
}

// --- lines cut to the terminal's width -------------------------------------------------------

// A frame's lines without their newlines.
std::vector<std::string> lines_of(const std::string& frame) {
    // Text after the last newline is dropped; a frame ends each line with a newline, so nothing is
    // lost.
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = frame.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(frame.substr(at, nl - at));
    return out;
}

// The frames of one box (rows, news, an overlong row) at terminal width `width` (0: none).
std::string box_at(std::size_t width, DisplayMode mode) {
    // Three alerts fill three of the four display lines: one with news and keywords, one tier B,
    // and one whose price of 1e15 makes the row wider than the box. The frames add_alert drew are
    // thrown away, so only render's frame is returned.
    Harness h(make_config(mode, 4, "C", 1000, false));
    h.out->width = width;
    AlertRow news = sample_row("NEWS");
    news.has_breaking_news = true;
    news.breaking_news_keywords = {"fda", "merger", "deal"};
    news.news_headline = "Headline";
    h.view.add_alert(news);
    h.view.add_alert(sample_row("PLAIN", QualityTier::B));
    AlertRow wide = sample_row("ABCDEFGHI");
    wide.price = 1e15;
    h.view.add_alert(wide);
    h.take();
    h.view.render();
    return h.take();
}

// At each width, every cut line shows at most that many characters and begins with the same
// visible text as the uncut line. A line that had to be cut fills the width exactly and ends with
// the reset, so no colour runs past it; a line that fits stays byte for byte.
TEST(Width, CutLinesFitAndKeepTheirColoursBalanced) {
    ScopedTz tz("UTC");
    for (const auto mode : {DisplayMode::Standard, DisplayMode::Compact}) {
        const std::vector<std::string> full = lines_of(box_at(0, mode));
        std::size_t widest = 0;
        for (const auto& line : full)
            widest = std::max(widest, scalar_count(visible(line)));
        // Without a line wider than 102 the widths up to 103 would cut nothing and prove nothing.
        ASSERT_GT(widest, 102u) << "the overlong row is wider than the box";
        // 101 to 103 sit around the box's 102 columns.
        for (const std::size_t width : {1u, 2u, 14u, 15u, 40u, 80u, 101u, 102u, 103u}) {
            const std::vector<std::string> cut = lines_of(box_at(width, mode));
            ASSERT_EQ(cut.size(), full.size()) << width;
            for (std::size_t i = 0; i < cut.size(); ++i) {
                const std::string shown = visible(cut[i]);
                const std::string whole = visible(full[i]);
                EXPECT_LE(scalar_count(shown), width) << width << ": " << cut[i];
                EXPECT_EQ(whole.substr(0, shown.size()), shown) << width;
                if (scalar_count(whole) > width) {
                    // Cut: as wide as the terminal, ending with the reset.
                    EXPECT_EQ(scalar_count(shown), width) << width;
                    EXPECT_TRUE(cut[i].ends_with(R)) << width << ": " << cut[i];
                    EXPECT_TRUE(only_own_controls(cut[i])) << width << ": " << cut[i];
                } else {
                    EXPECT_EQ(cut[i], full[i]) << width;
                }
            }
        }
    }
}

// Once the terminal is as wide as the widest line, the frame is byte for byte what no width at all
// gives, up to 65535 columns.
TEST(Width, TerminalAsWideAsEveryLineGetsTodaysBytes) {
    ScopedTz tz("UTC");
    for (const auto mode : {DisplayMode::Standard, DisplayMode::Compact}) {
        const std::string full = box_at(0, mode);
        std::size_t widest = 0;
        for (const auto& line : lines_of(full))
            widest = std::max(widest, scalar_count(visible(line)));
        for (const std::size_t width : {widest, widest + 1, std::size_t{500}, std::size_t{65535}})
            EXPECT_EQ(box_at(width, mode), full) << width;
    }
}

TEST(Width, WideCharactersTakeTwoColumnsAndAreNeverSplit) {
    ScopedTz tz("UTC");
    // "│ (14:30:05)  H " takes 16 columns; each of the symbol's characters two.
    const std::string symbol = "株株株株";
    // Each character takes two columns: 17 leaves one column, too few for any; 19 fits one with a
    // column to spare; half a character is never printed.
    for (const auto& [width, shown] : std::vector<std::pair<std::size_t, std::string>>{
             {17, ""}, {18, "株"}, {19, "株"}, {20, "株株"}, {24, "株株株株"}}) {
        Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
        h.out->width = width;
        h.view.add_alert(sample_row(symbol));
        const std::vector<std::string> lines = lines_of(h.take());
        ASSERT_GE(lines.size(), 4u);
        // lines[3] is the first row, after the blank line, the top border and the header.
        EXPECT_EQ(visible(lines[3]), "│ (14:30:05)  H " + shown) << width;
    }
}

// Even at 3 columns the bell and the cursor move lead the frame uncut, and the frame keeps all 5
// of its lines.
TEST(Width, TheBellAndTheCursorMoveAreNotCut) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, true));
    h.out->width = 3;
    h.view.add_alert(sample_row());
    const std::string s = h.take();
    EXPECT_TRUE(s.starts_with("\a\x1b[5A\r\x1b[K\n")) << s;
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
}

// --- an output that never waits for room -----------------------------------------------------

struct Pipe {
    // A pipe whose write end plays the terminal; a test reads the other end only when it wants
    // room made.
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        r = fds[0];
        w = fds[1];
        // One page: the smallest pipe, filled by a couple of frames.
        fcntl(w, F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    // Everything the pipe holds now.
    std::string take() {
        // The read end is non-blocking only for this loop, so an empty pipe ends it instead of
        // waiting; the old flags are put back after.
        const int flags = fcntl(r, F_GETFL);
        fcntl(r, F_SETFL, flags | O_NONBLOCK);
        std::string out;
        char buf[8192];
        for (ssize_t n; (n = read(r, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        fcntl(r, F_SETFL, flags);
        return out;
    }
};

// 3000 bytes: one such frame fits the 4096-byte pipe, and a second does not.
std::string frame_of(char c, std::size_t n = 3000) {
    return std::string(n, c);
}

// Writes, drains by reading, until nothing waits; returns all the bytes that came through.
std::string drain_through(Pipe& p, Output& out) {
    std::string got = p.take();
    // At most 100 rounds, so an output that stays blocked makes the comparison fail instead of
    // looping forever.
    for (int i = 0; i < 100 && out.blocked(); ++i) {
        out.retry();
        got += p.take();
    }
    return got;
}

// The first 3000 bytes fit. The second frame is written in part and must then be finished, since
// half a frame cannot be taken back. c to f arrive while it waits, each replacing the queued one,
// so only f follows b.
TEST(FdOutput, KeepsTheFrameBegunAndOnlyTheNewestAfterIt) {
    Pipe p;
    const int flags = fcntl(p.w, F_GETFL);
    FdOutput out(p.w);
    EXPECT_EQ(out.mode(), FdOutput::Mode::Own);
    EXPECT_TRUE(out.frame(frame_of('a'), false));
    EXPECT_FALSE(out.blocked());
    EXPECT_TRUE(out.frame(frame_of('b'), false));  // begun, not finished
    EXPECT_TRUE(out.blocked());
    for (char c : std::string("cdef"))
        out.frame(frame_of(c), false);  // each replaces the one before
    EXPECT_EQ(drain_through(p, out), frame_of('a') + frame_of('b') + frame_of('f'));
    EXPECT_FALSE(out.blocked());
    EXPECT_EQ(fcntl(p.w, F_GETFL), flags) << "the descriptor's own flags are untouched";
    // With room again, a frame goes out at once.
    out.frame(frame_of('g', 10), false);
    EXPECT_EQ(p.take(), frame_of('g', 10));
}

// A 6000-byte frame blocks the 4096-byte pipe; three frames then queue behind it and only the last
// body, z, is sent. If any of them asked for a bell, one bell goes before it, never two.
TEST(FdOutput, ABellOfAReplacedFrameRingsOnce) {
    struct Case {
        bool bells[3];  // of the three frames queued behind a blocked one
        std::string want;
    };
    const Case cases[] = {
        {{true, false, false}, "\a" + frame_of('z', 100)},
        {{true, true, false}, "\a" + frame_of('z', 100)},
        {{false, false, true}, "\a" + frame_of('z', 100)},
        {{true, false, true}, "\a" + frame_of('z', 100)},
        {{false, false, false}, frame_of('z', 100)},
    };
    for (const auto& c : cases) {
        Pipe p;
        FdOutput out(p.w);
        out.frame(frame_of('a', 6000), false);
        ASSERT_TRUE(out.blocked());
        for (int i = 0; i < 3; ++i) {
            const std::string body = i == 2 ? frame_of('z', 100) : frame_of('x', 100);
            out.frame(c.bells[i] ? "\a" + body : body, c.bells[i]);
        }
        EXPECT_EQ(drain_through(p, out), frame_of('a', 6000) + c.want);
    }
}

// Bytes sent with write() after a queued frame keep that frame: b goes out, then the owed bytes,
// and only then c, instead of c replacing b.
TEST(FdOutput, OwedBytesFollowTheNewestFrame) {
    Pipe p;
    FdOutput out(p.w);
    out.frame(frame_of('a', 6000), false);
    out.frame(frame_of('b', 10), false);
    out.write("owed");
    out.frame(frame_of('c', 10), false);
    EXPECT_EQ(drain_through(p, out),
              frame_of('a', 6000) + frame_of('b', 10) + "owed" + frame_of('c', 10));
}

// drain waits no longer than its limit: with nobody reading, 20 ms returns false and the frame
// still waits. With a reader emptying the pipe after 20 ms, a 10 s drain finishes and returns
// true.
TEST(FdOutput, DrainGivesUpAtItsLimit) {
    Pipe p;
    FdOutput out(p.w);
    out.frame(frame_of('a', 6000), false);
    EXPECT_FALSE(out.drain(std::chrono::milliseconds(20)));
    EXPECT_TRUE(out.blocked());
    p.take();
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.take();
    });
    EXPECT_TRUE(out.drain(std::chrono::seconds(10)));
    reader.join();
}

// SIGPIPE is ignored, so a write to a pipe with no reader fails with an error instead of ending
// the process; the previous handler is put back after. Without a reader the retry fails hard: what
// waited is dropped, blocked() turns false, and later writes return false.
TEST(FdOutput, AHardErrorDropsWhatWaits) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    {
        Pipe p;
        FdOutput out(p.w);
        out.frame(frame_of('a', 6000), false);
        out.frame(frame_of('b', 10), false);
        close(p.r);
        // The /dev/null descriptor gives the Pipe destructor something to close in place of the
        // read end.
        p.r = open("/dev/null", O_RDONLY);
        out.retry();
        EXPECT_FALSE(out.blocked());
        EXPECT_FALSE(out.write("x"));
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FdOutput, EveryKindOfDescriptorNeverWaits) {
    // A socket (non-blocking sends) and the fallback that sets O_NONBLOCK around each write.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int flags = fcntl(sv[0], F_GETFL);
    {
        FdOutput out(sv[0]);
        EXPECT_EQ(out.mode(), FdOutput::Mode::Send);
        // 100000-byte frames are sent until the socket's buffer is full; the 1000 rounds bound the
        // loop.
        for (int i = 0; i < 1000 && !out.blocked(); ++i)
            out.frame(frame_of('s', 100000), false);
        EXPECT_TRUE(out.blocked()) << "nobody reads the other end";
        out.frame(frame_of('t'), false);
        EXPECT_EQ(fcntl(sv[0], F_GETFL), flags);
    }
    close(sv[0]);
    close(sv[1]);

    Pipe p;
    const int pipe_flags = fcntl(p.w, F_GETFL);
    // Toggle is chosen explicitly here, for a descriptor that would otherwise get another mode.
    FdOutput out(p.w, FdOutput::Mode::Toggle);
    out.frame(frame_of('a', 6000), false);
    EXPECT_TRUE(out.blocked());
    out.frame(frame_of('b', 10), false);
    EXPECT_EQ(fcntl(p.w, F_GETFL), pipe_flags) << "the flags are put back after each write";
    EXPECT_EQ(drain_through(p, out), frame_of('a', 6000) + frame_of('b', 10));

    // A regular file is written directly.
    char path[] = "/tmp/tg-output-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    {
        FdOutput file(fd);
        EXPECT_EQ(file.mode(), FdOutput::Mode::Direct);
        EXPECT_TRUE(file.frame("frame", false));
        EXPECT_FALSE(file.blocked());
        EXPECT_EQ(file.columns(), 0u) << "not a terminal: no cut";
    }
    // The offset after the write is 5, the length of "frame", so the bytes went straight to the
    // file.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    close(fd);
}

// A pseudo-terminal pair plays the terminal: the size set on the master is what the slave reports,
// and nothing reads the master here, so writes to the slave fill it up.
TEST(FdOutput, ATerminalNobodyReadsAndItsWidth) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    winsize ws{};
    ws.ws_col = 77;
    ws.ws_row = 20;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    const int flags = fcntl(slave, F_GETFL);
    {
        FdOutput out(slave);
        EXPECT_EQ(out.mode(), FdOutput::Mode::Own);
        EXPECT_EQ(out.columns(), 77u);
        for (int i = 0; i < 1000 && !out.blocked(); ++i)
            out.frame(frame_of('p', 4000), false);
        EXPECT_TRUE(out.blocked()) << "the terminal's side is never read";
        out.frame(frame_of('q'), false);
        EXPECT_EQ(fcntl(slave, F_GETFL), flags);
        // The width is read again after a resize.
        ws.ws_col = 133;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
        // raise delivers SIGWINCH before it returns, so columns() sees the new width of 133
        // straight after.
        raise(SIGWINCH);
        EXPECT_EQ(out.columns(), 133u);
    }
    close(slave);
    close(master);
}

// write_within gives up when its time runs out. 3 bytes go into the empty pipe; 8192 bytes cannot
// fit its 4096 with nobody reading, so the call returns false after 20 ms.
TEST(FdOutput, WriteWithinIsBounded) {
    Pipe p;
    EXPECT_TRUE(write_within(p.w, "bye", std::chrono::milliseconds(50)));
    EXPECT_EQ(p.take(), "bye");
    std::string full(8192, 'f');
    EXPECT_FALSE(write_within(p.w, full, std::chrono::milliseconds(20)));
}
