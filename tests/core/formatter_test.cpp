/*
 * Checks how AlertRow::from_enriched and from_evaluated turn an alert into display fields, and the
 * short number texts of format_float and format_market_cap. enriched_with builds one fixed alert
 * (ABCD at T0, price 10, volume 1,500,000, ratio 3.5, tier B) with the given details, type and
 * price, and each test changes only what it checks. The Formatter fixture holds the zone at EST5,
 * so local times and offsets are the same on every machine. Parameterised suites cover each alert
 * kind, break velocity, volume text and news time stamps; single tests cover moves from the
 * previous close, the float and market-cap texts, copied fields, far and leap-second dates and the
 * evaluation fields.
 */
#include "formatter.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace quillmere_types_alerts;
using quillmere_types_core::DateTime;
using quillmere_types_core::QualityTier;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::format_float;
using tallyglass_core::formatter::format_market_cap;

// In the fixture's EST5 zone this is 09:30 local, which the local-time test expects.
const sys_time<minutes> T0 = sys_days{2024y / January / 15} + 14h + 30min;  // 14:30 UTC

// The type and details are set independently, so a test can give them a mismatched pair.
EnrichedAlert enriched_with(AlertDetails::Variant details, double price = 10.0,
                            AlertType type = AlertType::HodBreak) {
    EnrichedAlert e;
    e.alert.symbol = "ABCD";
    e.alert.timestamp = T0;
    e.alert.alert_type = type;
    e.alert.price = price;
    e.alert.volume = 1500000;
    e.alert.volume_ratio = 3.5;
    e.alert.session = quillmere_types_core::TradingSession::Regular;
    e.alert.details.value = std::move(details);
    e.quality_tier = QualityTier::B;
    return e;
}

AlertDetails::LodBreak lod_break(double level, double percent, std::uint32_t breaks,
                                 std::optional<DateTime> first_break = std::nullopt) {
    AlertDetails::LodBreak d;
    d.previous_lod = level;
    d.percent_below_lod = percent;
    d.break_count = breaks;
    d.first_break_ts = first_break;
    return d;
}

// Runs the row tests in a fixed zone: five hours behind UTC, no daylight saving.
class Formatter : public ::testing::Test {
  private:
    // Held as a member so the zone applies for the whole of each test, including the parameterised
    // ones derived from this fixture.
    test_support::ScopedTz tz_{"EST5"};
};

struct Text {
    // Computed when the parameter list is built, so the test only compares two strings.
    std::string got;
    std::string expected;
};

class ShortForms : public ::testing::TestWithParam<Text> {};

TEST_P(ShortForms, Match) {
    EXPECT_EQ(GetParam().got, GetParam().expected);
}

// Below 1000 the plain integer; thousands as a whole K, with halves going to even (1500 and 2500
// both give 2K, 3500 gives 4K) and 999999 staying 1000K; millions and billions with one decimal
// (1250000 gives 1.2M); no unit above B; negatives are printed in full.
INSTANTIATE_TEST_SUITE_P(
    FloatShares, ShortForms,
    ::testing::Values(
        Text{format_float(0), "0"}, Text{format_float(999), "999"}, Text{format_float(1000), "1K"},
        Text{format_float(1500), "2K"}, Text{format_float(2500), "2K"},
        Text{format_float(3500), "4K"}, Text{format_float(999999), "1000K"},
        Text{format_float(1000000), "1.0M"}, Text{format_float(1250000), "1.2M"},
        Text{format_float(1350000), "1.4M"}, Text{format_float(12345678), "12.3M"},
        Text{format_float(999999999), "1000.0M"}, Text{format_float(1000000000), "1.0B"},
        Text{format_float(std::numeric_limits<std::int64_t>::max()), "9223372036.9B"},
        Text{format_float(-5000), "-5000"},
        Text{format_float(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"}));

// Below 1000 whole dollars with halves to even (0.5 gives $0, 1.5 gives $2); thousands and
// millions as whole K and M (2.5M gives $2M); billions with one decimal and nothing larger, so
// 2.5e12 is $2500.0B; the sign goes after the dollar and survives rounding to zero.
INSTANTIATE_TEST_SUITE_P(
    MarketCap, ShortForms,
    ::testing::Values(Text{format_market_cap(999.4), "$999"}, Text{format_market_cap(0.5), "$0"},
                      Text{format_market_cap(1.5), "$2"}, Text{format_market_cap(1000), "$1K"},
                      Text{format_market_cap(999999), "$1000K"},
                      Text{format_market_cap(2500000), "$2M"},
                      Text{format_market_cap(3500000), "$4M"},
                      Text{format_market_cap(1250000000), "$1.2B"},
                      Text{format_market_cap(2.5e12), "$2500.0B"},
                      Text{format_market_cap(-5), "$-5"}, Text{format_market_cap(-0.4), "$-0"}));

struct VolumeCase {
    std::int64_t volume;
    std::string expected;
};

// Volume has its own steps: like format_float up to K, but millions keep one decimal up to 1e9,
// which is 1000.0M with no B step.
class VolumeDisplay : public Formatter, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeDisplay, HasItsOwnThresholds) {
    EnrichedAlert e = enriched_with(AlertDetails::TopReversal{});
    e.alert.volume = GetParam().volume;
    EXPECT_EQ(AlertRow::from_enriched(e).volume_display, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeDisplay,
                         ::testing::Values(VolumeCase{-3, "-3"}, VolumeCase{999, "999"},
                                           VolumeCase{1000, "1K"}, VolumeCase{2500, "2K"},
                                           VolumeCase{999999, "1000K"}, VolumeCase{1000000, "1.0M"},
                                           VolumeCase{1500000, "1.5M"},
                                           VolumeCase{1000000000, "1000.0M"}));

// One row per kind: label, letter, move, percent and details text.
struct KindCase {
    std::string name;
    AlertType type;
    AlertDetails::Variant details;
    double price;
    std::string display;
    // The single letter shown for the kind.
    char32_t code;
    double move_amount;
    double move_percent;
    std::string details_text;
};

class PerKind : public Formatter, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PerKind, Fields) {
    const KindCase& c = GetParam();
    const AlertRow row = AlertRow::from_enriched(enriched_with(c.details, c.price, c.type));
    EXPECT_EQ(row.alert_type, c.type);
    EXPECT_EQ(row.alert_type_display, c.display);
    EXPECT_EQ(row.alert_type_code, c.code);
    // The move is a difference of prices, such as 4.90 - 5.00, which is not exact in binary, hence
    // a tolerance.
    EXPECT_NEAR(row.move_amount, c.move_amount, 1e-9);
    EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
    EXPECT_EQ(row.details, c.details_text);
}

std::vector<KindCase> kind_cases() {
    AlertDetails::HodBreak hod{};
    hod.previous_hod = 9.5;
    hod.percent_above_hod = 5.26;
    hod.break_count = 2;
    AlertDetails::HodBreak hod_om = hod;
    hod_om.om_tier = "A+";
    AlertDetails::LodBreak lod = lod_break(5.00, 2, 1);
    AlertDetails::VolumeAcceleration accel{};
    accel.acceleration_ratio = 4.25;
    accel.price_change_pct = 1.5;
    AlertDetails::VolumeAcceleration accel_no_pct = accel;
    accel_no_pct.price_change_pct.reset();
    AlertDetails::TopReversal top{};
    top.gain_from_recent_low_pct = 30;
    top.hod = 12;
    top.signals = {"rsi_divergence", "volume_climax", "upper_wick"};
    AlertDetails::BottomReversal bottom{};
    bottom.decline_from_recent_high_pct = 12.5;
    bottom.lod = 5.00;
    bottom.signals = {};
    AlertDetails::Squeeze squeeze{};
    squeeze.apex_bars = 7;
    squeeze.apex_price = 10.4;
    squeeze.spread_pct = 1.25;
    squeeze.apex_vs_vwap_pct = 0.8;
    AlertDetails::MicroSqueeze micro{};
    micro.apex_bars = 3;
    micro.apex_price = 9.9;
    micro.spread_pct = 0.35;
    micro.apex_vs_vwap_pct = -0.2;
    AlertDetails::OpenMomentum om{};
    om.tier = "B";
    om.previous_hod = 9.875;
    om.percent_above_hod = 1.3;
    om.break_count = 4;
    AlertDetails::FadeEntry fade{};
    fade.gain_from_recent_low_pct = 35.6;
    fade.wait_minutes = 12;
    fade.red_candle_body_pct = 60.2;
    AlertDetails::FadeEntry fade_negative = fade;
    fade_negative.gain_from_recent_low_pct = -5;
    fade_negative.wait_minutes = 3;
    fade_negative.red_candle_body_pct = 40;

    // HodBreak: move is price minus previous_hod (10 - 9.5 = 0.5), percent is percent_above_hod,
    // and om_tier, when present, is appended to the level text.
    return {
        {"hod", AlertType::HodBreak, hod, 10.0, "HOD Break", U'H', 0.5, 5.26, "Lvl: $9.50"},
        {"hod_om", AlertType::HodBreak, hod_om, 10.0, "HOD Break", U'H', 0.5, 5.26,
         "Lvl: $9.50 OM:A+"},
        {"lod", AlertType::LodBreak, lod, 4.90, "LOD Break", U'L', -0.10, -2, "Lvl: $5.00"},
        {"accel", AlertType::VolumeAcceleration, accel, 10, "Volume Accel", U'V', 0, 1.5,
         "4.2x accel"},
        {"accel_no_pct", AlertType::VolumeAcceleration, accel_no_pct, 10, "Volume Accel", U'V', 0,
         0, "4.2x accel"},
        {"top", AlertType::TopReversal, top, 11.5, "Top Reversal", U'T', -0.5, 30, "3 signals"},
        {"bottom", AlertType::BottomReversal, bottom, 5.50, "Bottom Reversal", U'B', -0.50, -12.5,
         "0 signals"},
        {"squeeze", AlertType::Squeeze, squeeze, 10.0, "Squeeze", U'S', 0.4, 0.8,
         "apex 7b, 1.2% spread"},
        {"micro", AlertType::MicroSqueeze, micro, 10.0, "Micro Squeeze", U'M', -0.1, -0.2,
         "apex 3b, 0.3% spread"},
        {"open_momentum", AlertType::OpenMomentum, om, 10.0, "Open Momentum", U'O', 0.125, 1.3,
         "OM:B Lvl: $9.88"},
        {"fade", AlertType::FadeEntry, fade, 8.0, "Fade Entry", U'F', 0, 35.6,
         "+36% ext, 12min wait, 60% body"},
        {"fade_negative", AlertType::FadeEntry, fade_negative, 8.0, "Fade Entry", U'F', 0, -5,
         "+-5% ext, 3min wait, 40% body"},
        // The label follows alert_type, the details follow the variant.
        {"label_and_details_apart", AlertType::Squeeze, hod, 10.0, "Squeeze", U'S', 0.5, 5.26,
         "Lvl: $9.50"},
    };
}

// The name field becomes the test name, so a failure names its kind.
INSTANTIATE_TEST_SUITE_P(Kinds, PerKind, ::testing::ValuesIn(kind_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Formatter, LodBreakAtTheLevelGivesNegativeZero) {
    const AlertDetails::LodBreak lod = lod_break(5.0, 0, 1);
    const AlertRow row = AlertRow::from_enriched(enriched_with(lod, 5.0, AlertType::LodBreak));
    EXPECT_EQ(row.move_amount, 0.0);
    // The sign of zero is part of the result: a LOD break exactly at its level gives -0.0 for both
    // move and percent.
    EXPECT_TRUE(std::signbit(row.move_amount));
    EXPECT_TRUE(std::signbit(row.move_percent));
}

TEST_F(Formatter, BottomReversalAtTheLevelGivesPositiveZero) {
    AlertDetails::BottomReversal bottom{};
    bottom.lod = 5.0;
    const AlertRow row =
        AlertRow::from_enriched(enriched_with(bottom, 5.0, AlertType::BottomReversal));
    // A bottom reversal at its level gives +0.0, unlike the LOD break above.
    EXPECT_FALSE(std::signbit(row.move_amount));
}

TEST_F(Formatter, KindExtras) {
    const DateTime bar = T0 - 1min;
    AlertDetails::HodBreak hod{};
    hod.previous_hod = 9.5;
    hod.break_count = 2;
    hod.bar_timestamp = bar;
    hod.acceleration_ratio = 2.75;
    // HodBreak fills bar_timestamp, break_count and acceleration_ratio; it has no reversal
    // signals.
    AlertRow row = AlertRow::from_enriched(enriched_with(hod));
    ASSERT_TRUE(row.bar_timestamp.has_value());
    EXPECT_EQ(row.bar_timestamp->utc, bar);
    EXPECT_EQ(row.break_count, 2u);
    EXPECT_EQ(row.acceleration_ratio, 2.75);
    EXPECT_TRUE(row.reversal_signals.empty());

    AlertDetails::VolumeAcceleration accel{};
    accel.acceleration_ratio = 4;
    accel.bar_timestamp = bar;
    row = AlertRow::from_enriched(enriched_with(accel));
    // VolumeAcceleration passes its bar time but not its ratio, and it has no break count.
    EXPECT_EQ(row.acceleration_ratio, std::nullopt);
    EXPECT_EQ(row.break_count, std::nullopt);
    ASSERT_TRUE(row.bar_timestamp.has_value());
    EXPECT_EQ(row.bar_timestamp->utc, bar);

    AlertDetails::TopReversal top{};
    top.signals = {"a", "b"};
    row = AlertRow::from_enriched(enriched_with(top));
    EXPECT_EQ(row.reversal_signals, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(row.bar_timestamp, std::nullopt);
    EXPECT_EQ(row.break_count, std::nullopt);

    AlertDetails::OpenMomentum om{};
    om.break_count = 5;
    row = AlertRow::from_enriched(enriched_with(om));
    // OpenMomentum passes its break count but gets no velocity and no move from the close.
    EXPECT_EQ(row.break_count, 5u);
    EXPECT_EQ(row.break_velocity, std::nullopt);
    EXPECT_EQ(row.move_from_close, std::nullopt);

    AlertDetails::FadeEntry fade{};
    EnrichedAlert e = enriched_with(fade);
    e.previous_close = 5;
    row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.bar_timestamp, std::nullopt);
    // FadeEntry gets no move from the close even when a previous close is known.
    EXPECT_EQ(row.move_from_close, std::nullopt);
}

struct VelocityCase {
    std::string name;
    std::uint32_t break_count;
    std::optional<DateTime> first_break_ts;
    std::optional<double> expected;
};

class BreakVelocity : public Formatter, public ::testing::WithParamInterface<VelocityCase> {};

// Velocity is break_count divided by whole minutes since the first break: 3 breaks over 90 s is 3
// / 1.5 = 2.0 per minute, for HOD and LOD alike.
TEST_P(BreakVelocity, PerMinuteSinceTheFirstBreak) {
    for (bool lod : {false, true}) {
        AlertDetails::Variant details;
        if (lod) {
            details = lod_break(10, 1, GetParam().break_count, GetParam().first_break_ts);
        } else {
            AlertDetails::HodBreak hod{};
            hod.break_count = GetParam().break_count;
            hod.first_break_ts = GetParam().first_break_ts;
            details = hod;
        }
        const AlertRow row = AlertRow::from_enriched(enriched_with(details));
        if (GetParam().expected) {
            ASSERT_TRUE(row.break_velocity.has_value());
            EXPECT_DOUBLE_EQ(*row.break_velocity, *GetParam().expected);
        } else {
            EXPECT_EQ(row.break_velocity, std::nullopt);
        }
    }
}

// No velocity for fewer than two breaks, no first break, or fewer than one whole second elapsed
// (the seconds are truncated, so 999 ms counts as 0), or a first break after the alert; 60.999 s
// counts as 60 s, giving 2 / 1 = 2.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BreakVelocity,
    ::testing::Values(VelocityCase{"three_in_90s", 3, T0 - 90s, 2.0},
                      VelocityCase{"one_break", 1, T0 - 90s, std::nullopt},
                      VelocityCase{"no_first_break", 3, std::nullopt, std::nullopt},
                      VelocityCase{"same_instant", 3, T0, std::nullopt},
                      VelocityCase{"under_a_second", 3, T0 - 999ms, std::nullopt},
                      VelocityCase{"seconds_truncated", 2, T0 - 60s - 999ms, 2.0},
                      VelocityCase{"after_the_alert", 3, T0 + 90s, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(Formatter, MoveFromClose) {
    // The move is (price - close) / close * 100: 11 against 10 gives 10 and against 20 gives -45;
    // a zero, negative or missing close gives none.
    for (const auto& [close, expected] :
         std::vector<std::pair<std::optional<double>, std::optional<double>>>{
             {10.0, 10.0},
             {0.0, std::nullopt},
             {-1.0, std::nullopt},
             {std::nullopt, std::nullopt},
             {20.0, -45.0}}) {
        EnrichedAlert e = enriched_with(AlertDetails::HodBreak{}, 11.0);
        e.previous_close = close;
        const AlertRow hod_row = AlertRow::from_enriched(e);
        // The same alert is run again as a LOD break, so both break kinds must agree.
        e.alert.details.value = AlertDetails::LodBreak{};
        const AlertRow lod_row = AlertRow::from_enriched(e);
        for (const AlertRow* row : {&hod_row, &lod_row}) {
            if (expected) {
                ASSERT_TRUE(row->move_from_close.has_value());
                EXPECT_DOUBLE_EQ(*row->move_from_close, *expected);
            } else {
                EXPECT_EQ(row->move_from_close, std::nullopt);
            }
        }
    }
}

TEST_F(Formatter, FloatAndMarketCapTexts) {
    EnrichedAlert e = enriched_with(AlertDetails::HodBreak{});
    e.float_shares = 12345678;
    e.short_percent = 15.4;
    e.market_cap = 3500000;
    AlertRow row = AlertRow::from_enriched(e);
    // float_display is format_float with the short percent rounded to a whole number in brackets;
    // 15.4 gives "(15%)".
    EXPECT_EQ(row.float_display, "12.3M(15%)");
    EXPECT_EQ(row.float_shares, 12345678);
    EXPECT_EQ(row.short_percent, 15.4);
    EXPECT_EQ(row.market_cap_display, "$4M");

    e.short_percent.reset();
    e.market_cap.reset();
    row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.float_display, "12.3M");
    EXPECT_EQ(row.market_cap_display, std::nullopt);

    e.float_shares.reset();
    e.short_percent = 15.4;
    row = AlertRow::from_enriched(e);
    // Without float shares there is no float text, even though the short percent is still copied.
    EXPECT_EQ(row.float_display, std::nullopt);
    EXPECT_EQ(row.short_percent, 15.4);

    e.float_shares = 800;
    e.short_percent = 0.5;
    // 0.5 rounds to 0, as halves go to even.
    EXPECT_EQ(AlertRow::from_enriched(e).float_display, "800(0%)");
}

struct NewsTimeCase {
    DateTime at;
    std::string expected;
};

class LatestNewsTs : public Formatter, public ::testing::WithParamInterface<NewsTimeCase> {};

TEST_P(LatestNewsTs, IsRfc3339InUtc) {
    EnrichedAlert e = enriched_with(AlertDetails::HodBreak{});
    e.latest_news_ts = GetParam().at;
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, GetParam().expected);
}

// Fractional seconds are left out when zero, otherwise written with 3, 6 or 9 digits, the fewest
// that keep the value; a time just before midnight or before 1970 still gives the right earlier
// date, and the offset is always +00:00.
INSTANTIATE_TEST_SUITE_P(
    Times, LatestNewsTs,
    ::testing::Values(NewsTimeCase{T0, "2024-01-15T14:30:00+00:00"},
                      NewsTimeCase{T0 + 250ms, "2024-01-15T14:30:00.250+00:00"},
                      NewsTimeCase{T0 + 1us, "2024-01-15T14:30:00.000001+00:00"},
                      NewsTimeCase{T0 + 120us, "2024-01-15T14:30:00.000120+00:00"},
                      NewsTimeCase{T0 + 7ns, "2024-01-15T14:30:00.000000007+00:00"},
                      NewsTimeCase{T0 - 14h - 30min - 1ns, "2024-01-14T23:59:59.999999999+00:00"},
                      NewsTimeCase{sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,
                                   "1969-12-31T23:59:59.500+00:00"}));

TEST_F(Formatter, CopiedValuesAndNews) {
    EnrichedAlert e = enriched_with(AlertDetails::HodBreak{});
    e.alert.data_source = "polygon";
    e.company_name = "Abcd Corp";
    e.sector = "Technology";
    e.industry = "Software";
    e.country = "US";
    e.reverse_split_date = sys_days{2023y / March / 1};
    e.breaking_news_keywords = std::vector<std::string>{"FDA", "approval"};
    e.has_breaking_news = true;
    e.news_sentiment = 0.75f;
    e.news_headline = "Abcd wins approval";
    e.subscription_type = "premium";
    e.quality_tier = QualityTier::A;
    const AlertRow row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.symbol, "ABCD");
    EXPECT_EQ(row.price, 10.0);
    EXPECT_EQ(row.volume, 1500000);
    EXPECT_EQ(row.volume_ratio, 3.5);
    EXPECT_EQ(row.data_source, "polygon");
    EXPECT_EQ(row.company_name, "Abcd Corp");
    EXPECT_EQ(row.sector, "Technology");
    EXPECT_EQ(row.industry, "Software");
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.reverse_split_date, e.reverse_split_date);
    EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"FDA", "approval"}));
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.news_sentiment, 0.75f);
    EXPECT_EQ(row.news_headline, "Abcd wins approval");
    EXPECT_EQ(row.subscription_type, "premium");
    EXPECT_EQ(row.tier, QualityTier::A);
    // tier_display is the tier's letter.
    EXPECT_EQ(row.tier_display, "A");

    const AlertRow bare = AlertRow::from_enriched(enriched_with(AlertDetails::HodBreak{}));
    EXPECT_TRUE(bare.breaking_news_keywords.empty());
    EXPECT_FALSE(bare.has_breaking_news);
    EXPECT_EQ(bare.latest_news_ts, std::nullopt);
    EXPECT_EQ(bare.news_headline, std::nullopt);
    EXPECT_EQ(bare.data_source, std::nullopt);
    EXPECT_EQ(bare.tier_display, "B");
}

TEST_F(Formatter, TimestampIsHeldInTheLocalZone) {
    const AlertRow row = AlertRow::from_enriched(enriched_with(AlertDetails::HodBreak{}));
    EXPECT_EQ(row.timestamp.utc, T0);
    // The row keeps the UTC instant and the fixture zone's -5 h offset, so local() gives 09:30.
    EXPECT_EQ(row.timestamp.offset, -5h);
    const auto local = row.timestamp.local();
    EXPECT_EQ(local.date, 2024y / January / 15);
    EXPECT_EQ(local.hour, 9);
    EXPECT_EQ(local.minute, 30);
    EXPECT_EQ(local.second, 0);
}

TEST_F(Formatter, FarAndLeapDates) {
    auto at = [](const char* text) { return *quillmere_types_core::parse_rfc3339(text); };
    AlertDetails::HodBreak hod{};
    hod.break_count = 2;
    hod.bar_timestamp = at("0000-01-01T00:00:00Z");
    hod.first_break_ts = at("0000-01-01T00:00:00Z");
    EnrichedAlert e = enriched_with(hod);
    e.alert.timestamp = at("9999-12-31T23:59:59.999999999Z");
    e.latest_news_ts = at("2016-12-31T23:59:60.25Z");
    e.reverse_split_date = at("0000-01-01T00:00:00+01:00");
    const AlertRow row = AlertRow::from_enriched(e);

    const auto local = row.timestamp.local();
    EXPECT_EQ(local.date, 9999y / December / 31);
    // 23:59:59 UTC on the last day is 18:59:59 local, so the date stays in range.
    EXPECT_EQ(local.hour, 18);
    EXPECT_EQ(local.minute, 59);
    EXPECT_EQ(local.second, 59);
    EXPECT_EQ(local.nanos, 999999999u);
    ASSERT_TRUE(row.bar_timestamp);
    const auto bar = row.bar_timestamp->local();
    // Midnight UTC at the start of year 0 is 19:00 on the last day of year -1 in local time.
    EXPECT_EQ(bar.date, year(-1) / December / 31);
    EXPECT_EQ(bar.hour, 19);
    // Ten thousand years between the first break and the alert, in whole seconds.
    ASSERT_TRUE(row.break_velocity);
    // 315569519999 is the whole seconds between the first break and the alert, so the velocity is
    // 2 breaks over that many minutes.
    EXPECT_DOUBLE_EQ(*row.break_velocity, 2.0 / (315569519999.0 / 60.0));
    // A leap second in the news time is kept as :60 rather than moved to the next minute.
    EXPECT_EQ(row.latest_news_ts, "2016-12-31T23:59:60.250+00:00");
    EXPECT_EQ(row.reverse_split_date, e.reverse_split_date);

    e.latest_news_ts = at("0000-01-01T00:00:00+01:00");
    // +01:00 at the start of year 0 is an hour earlier in UTC, in year -1, written with a sign.
    EXPECT_EQ(AlertRow::from_enriched(e).latest_news_ts, "-0001-12-31T23:00:00+00:00");
    // A leap second is the end of its minute for the velocity: one whole second to 00:00:01.
    hod.first_break_ts = at("2016-12-31T23:59:60.5Z");
    e = enriched_with(hod);
    e.alert.timestamp = at("2017-01-01T00:00:01Z");
    // The leap second counts as the end of its minute, so 1 s passes before 00:00:01 and 2 breaks
    // give 2 / (1/60) = 120 per minute.
    EXPECT_EQ(AlertRow::from_enriched(e).break_velocity, 120.0);
}

TEST_F(Formatter, EnrichedRowHasFixedEvaluation) {
    const AlertRow row = AlertRow::from_enriched(enriched_with(AlertDetails::HodBreak{}));
    // Without an evaluation the row gets Caution, zero confidence, no win rate or sample size and
    // no reasoning.
    EXPECT_EQ(row.recommendation, TradeRecommendation::Caution);
    EXPECT_EQ(row.confidence_score, 0);
    EXPECT_EQ(row.historical_win_rate, std::nullopt);
    EXPECT_EQ(row.sample_size, std::nullopt);
    EXPECT_TRUE(row.reasoning.empty());
}

TEST_F(Formatter, EvaluatedRowCarriesTheEvaluation) {
    EvaluatedAlert ev;
    ev.enriched = enriched_with(AlertDetails::HodBreak{});
    ev.recommendation = TradeRecommendation::Take;
    ev.confidence_score = 0.82;
    ev.total_points = 7;
    ev.historical_win_rate = 0.61;
    ev.sample_size = 140;
    ev.reasoning = {"strong volume", "clean break"};
    ev.evaluation_latency_us = 1200;
    const AlertRow row = AlertRow::from_evaluated(ev);
    EXPECT_EQ(row.recommendation, TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.82);
    EXPECT_EQ(row.historical_win_rate, 0.61);
    EXPECT_EQ(row.sample_size, 140);
    EXPECT_EQ(row.reasoning, (std::vector<std::string>{"strong volume", "clean break"}));

    AlertRow expected = AlertRow::from_enriched(ev.enriched);
    expected.recommendation = TradeRecommendation::Take;
    expected.confidence_score = 0.82;
    expected.historical_win_rate = 0.61;
    expected.sample_size = 140;
    expected.reasoning = ev.reasoning;
    // Equality of whole rows shows that from_evaluated is from_enriched plus these five fields,
    // and that total_points and the latency do not change the row.
    EXPECT_EQ(row, expected);
}

}  // namespace
