#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "display.hpp"

namespace {

using namespace tallyglass_tui::display;
using namespace std::chrono;
using quillmere_types_core::QualityTier;
using tallyglass_core::config::Config;
using tallyglass_core::config::DisplayMode;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::AlertType;
using tallyglass_core::formatter::LocalDateTime;

// Renditions and line parts, spelled out independently of the view.
const std::string R = "\x1b[0m";
const std::string B = "\x1b[1m";
const std::string D = "\x1b[2m";
const std::string C = "\x1b[36m";
const std::string RED = "\x1b[91m";
const std::string GRN = "\x1b[92m";
const std::string YEL = "\x1b[93m";
const std::string K = "\r\x1b[K";

std::string rule(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += "─";
    return s;
}

const std::string TOP = K + C + "┌─ ALERTS " + rule(91) + "┐" + R + "\n";
const std::string HEADER = K + C + "│" + R + " " + D +
                           "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT"
                           "    RS T  BARTIME NEWS        " +
                           R + C + "│" + R + "\n";
const std::string EMPTY_LINE = K + C + "│" + std::string(100, ' ') + "│" + R + "\n";

std::string bottom(const std::string& status) {
    // The status texts used here are ASCII: length in bytes is length in characters.
    const std::size_t pad = status.size() < 100 ? 100 - status.size() : 0;
    return K + C + "└" + rule(pad / 2) + D + status + C + rule(pad - pad / 2) + "┘" + R + "\n";
}

std::string row_line(const std::string& text) {
    return K + C + "│" + R + " " + text + C + "│" + R + "\n";
}

sys_seconds at(int h, int m, int s) {
    return sys_days{2024y / 1 / 15} + hours(h) + minutes(m) + seconds(s);
}

class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        const char* old = getenv("TZ");
        if (old)
            old_ = old;
        had_ = old != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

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

struct Harness {
    explicit Harness(const Config& config)
        : out(std::make_shared<StringOutput>()),
          err(std::make_shared<StringOutput>()),
          view(TerminalDisplay::create(config, Io{out, err, [this] { return now; }})) {}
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

const std::string UTC_ROW_TEXT =
    D + "(14:30:05)" + R + "  " + GRN + "H" + R + " " + GRN + "ABCD  " + R + " " + "  $12.50" +
    " " + "  +3.46%" + " " + "  1.5M(  2.2x)" + " " + " US" + " " + " 12.3M(15%)" + " " + "01/10" +
    " " + GRN + "A" + R + " " + D + "14:29:00" + R + " " + std::string(12, ' ');

TEST(Render, OneRowCompactUtc) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 2, "C", 1000, false));
    h.view.add_alert(sample_row());
    const std::string want = "\x1b[6A" + K + "\n" + TOP + HEADER + row_line(UTC_ROW_TEXT) +
                             EMPTY_LINE +
                             bottom(" 14:30:10 - 1 alerts (compact) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
}

// Times beyond what 64-bit nanoseconds hold, and a leap second, show as their wall clock.
TEST(Render, FarAndLeapTimes) {
    ScopedTz tz("EST5");
    Harness h(make_config(DisplayMode::Compact, 1, "C", 1000, false));
    AlertRow r = sample_row();
    r.timestamp =
        LocalDateTime::from_utc(*quillmere_types_core::parse_rfc3339("9999-12-31T23:59:59.5Z"));
    r.bar_timestamp =
        LocalDateTime::from_utc(*quillmere_types_core::parse_rfc3339("2016-12-31T23:59:60Z"));
    r.reverse_split_date = *quillmere_types_core::parse_rfc3339("0000-01-01T00:00:00+01:00");
    h.view.add_alert(std::move(r));
    const std::string s = h.take();
    EXPECT_NE(s.find(D + "(18:59:59)" + R), std::string::npos) << s;
    EXPECT_NE(s.find(" 12/31 "), std::string::npos) << s;  // 23:00 UTC of the last day of year -1
    EXPECT_NE(s.find(D + "18:59:60" + R), std::string::npos) << s;
}

TEST(Render, OneRowStandardNewYork) {
    ScopedTz tz("America/New_York");
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    h.view.add_alert(sample_row());
    const std::string text = D + "(09:30:05)" + R + "  " + GRN + "H" + R + " " + GRN + "ABCD  " +
                             R + " " + "  $12.50" + " " + "  +3.46%" + " " + "  1.5M(  2.2x)" +
                             " " + " US" + " " + " 12.3M(15%)" + " " + "01/10" + " " + GRN + "A" +
                             R + " " + D + "09:29:00" + R + " " + std::string(12, ' ');
    const std::string company = "Acme Corp | Technology | polygon";
    const std::string detail =
        D + std::string(14, ' ') + company + std::string(85 - company.size(), ' ') + R;
    const std::string want = "\x1b[6A" + K + "\n" + TOP + HEADER + row_line(text) +
                             row_line(detail) +
                             bottom(" 09:30:10 - 1 alerts (standard) - v0.9.179 (539a1599) - q ");
    EXPECT_EQ(h.take(), want);
}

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
    const std::string news = std::string(14, ' ') + RED + ">> " + "Breaking news available" +
                             std::string(82 - 23, ' ') + R;
    const std::string s = h.take();
    EXPECT_NE(s.find(row_line(text) + row_line(news)), std::string::npos) << s;
}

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
    EXPECT_NE(s.find(" " + c.move_text + " "), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberCells,
    ::testing::Values(CellCase{"ratio_999_94", 999.94, 0.0, "999.9", "  +0.00%"},
                      CellCase{"ratio_999_95", 999.95, -1.5, " >999", "  -1.50%"},
                      CellCase{"ratio_big", 12345.0, 12.345, " >999", " +12.35%"},
                      CellCase{"ratio_tie_up", 0.35, 100.125, "  0.3", "+100.12%"},
                      CellCase{"ratio_zero", 0.0, -0.004, "  0.0", "  -0.00%"}),
    [](const auto& info) { return info.param.name; });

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
    EXPECT_NE(s.find(D + "14:29:00" + R + " " + c.cell + C + "│"), std::string::npos) << s;
}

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
        EXPECT_NE(h.take().find(std::string(14, ' ') + colour + ">> Headline"), std::string::npos)
            << (sentiment ? *sentiment : 99.0f);
    }
}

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
    std::string padded = c.text;
    std::size_t chars = 0;
    for (unsigned char ch : padded)
        chars += (ch & 0xC0) != 0x80;
    if (chars < 85)
        padded.append(85 - chars, ' ');
    const std::string s = h.take();
    EXPECT_NE(s.find(row_line(D + std::string(14, ' ') + padded + R)), std::string::npos) << s;
}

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

TEST(Render, LongHeadlineIsCut) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Standard, 1, "C", 1000, false));
    AlertRow row = sample_row();
    row.has_breaking_news = true;
    row.news_headline = std::string(83, 'x');
    h.view.add_alert(row);
    EXPECT_NE(h.take().find(">> " + std::string(79, 'x') + "..." + R), std::string::npos);
}

TEST(Render, ShowsTheNewestDisplayLinesAndCountsAll) {
    ScopedTz tz("UTC");
    Harness h(make_config(DisplayMode::Compact, 3, "C", 1000, false));
    for (const char* s : {"S1", "S2", "S3", "S4", "S5"})
        h.view.add_alert(sample_row(s));
    h.take();
    h.view.render();
    const std::string s = h.take();
    const auto p5 = s.find(GRN + "S5    ");
    const auto p4 = s.find(GRN + "S4    ");
    const auto p3 = s.find(GRN + "S3    ");
    EXPECT_NE(p5, std::string::npos);
    EXPECT_LT(p5, p4);
    EXPECT_LT(p4, p3);
    EXPECT_EQ(s.find(GRN + "S2    "), std::string::npos);
    EXPECT_NE(s.find(" - 5 alerts (compact) - "), std::string::npos);
}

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
        EXPECT_EQ(h.out->writes, 2u);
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

TEST(AddAlert, MaxAlertsZeroDropsEveryRowButStillRings) {
    Harness h(make_config(DisplayMode::Compact, 3, "C", 0, true));
    h.view.add_alert(sample_row("S1", QualityTier::A));
    EXPECT_EQ(h.view.alerts().size(), 0u);
    const std::string s = h.take();
    EXPECT_EQ(s[0], '\a');
    EXPECT_NE(s.find(" - 0 alerts (compact) - "), std::string::npos);
}

TEST(Create, HugeMaxAlertsReservesACappedAmount) {
    Harness h(make_config(DisplayMode::Compact, 3, "C", std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(h.view.max_alerts(), std::numeric_limits<std::size_t>::max());
    EXPECT_LE(h.view.alerts().reserved(), TerminalDisplay::MAX_RESERVED_ROWS);
    h.view.add_alert(sample_row());
    EXPECT_EQ(h.view.alerts().size(), 1u);
}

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

    h.view.update_news_context("ABCD", "Later", std::nullopt, {}, -0.9f);
    EXPECT_EQ(rows[2].news_sentiment, -0.9f);
    EXPECT_EQ(rows[2].latest_news_ts, std::nullopt);
}

TEST(NewsUpdate, NoMatchDrawsNothing) {
    Harness h(make_config(DisplayMode::Standard, 3, "C", 1000, false));
    h.view.add_alert(sample_row("ABCD"));
    const auto writes = h.out->writes;
    h.view.update_news_context("NOPE", "x", std::nullopt, {"k"}, 0.9f);
    EXPECT_EQ(h.out->writes, writes);
    EXPECT_FALSE(h.view.alerts()[0].has_breaking_news);
}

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

TEST(Clear, ErasesTheArea) {
    Harness h(make_config(DisplayMode::Standard, 1));
    h.view.clear();
    EXPECT_EQ(h.take(), "\x1b[6A\r\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[K\n\x1b[6A\r");
    EXPECT_EQ(h.out->flushes, 1u);
}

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
