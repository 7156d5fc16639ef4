#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tallyglass_core::config;
using quillmere_types_core::QualityTier;
using ::testing::HasSubstr;

std::string fixture(const std::string& name) {
    return std::string(SETTINGS_FIXTURES) + "/" + name;
}

// The values of a file holding only empty [agent] and [display] tables, written out.
Config defaults_without_rabbitmq() {
    Config c;
    c.agent = {"tallyglass-1", "info"};
    c.connection = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    c.rabbitmq = {"", "", 0};
    c.display = {1000, "C", true, 500, 3, DisplayMode::Standard, false};
    return c;
}

struct Decodes {
    std::string file;
    Config expected;
};

std::vector<Decodes> decoding_cases() {
    std::vector<Decodes> cases;

    cases.push_back({"minimal.toml", defaults_without_rabbitmq()});

    Config with_rabbitmq = defaults_without_rabbitmq();
    with_rabbitmq.rabbitmq.alerts_exchange = "quillmere.alerts.evaluated";
    with_rabbitmq.rabbitmq.prefetch_count = 10;
    cases.push_back({"empty_rabbitmq.toml", with_rabbitmq});

    Config full = defaults_without_rabbitmq();
    full.agent = {"desk-7", "debug"};
    full.connection = {"wss://alerts.test/api/ws/alerts", "quic://alerts.test:4433", "quic", ""};
    full.rabbitmq = {"amqp://guest:guest@127.0.0.1:5672/%2f", "quillmere.alerts.test", 65535};
    full.display = {250, "b", false, 0, 8, DisplayMode::Compact, true};
    cases.push_back({"full.toml", full});

    Config arrays = defaults_without_rabbitmq();
    arrays.agent = {"desk-9", "info"};
    arrays.connection.websocket_url = "ws://127.0.0.1:9000/ws";
    arrays.rabbitmq = {"amqp://127.0.0.1", "x.alerts", 0};
    arrays.display = {5, "A", false, 100, 1, DisplayMode::Compact, true};
    cases.push_back({"array_form.toml", arrays});

    Config utf8 = defaults_without_rabbitmq();
    utf8.display.min_tier = "caf\xc3\xa9";
    cases.push_back({"utf8_ok.toml", utf8});

    Config extremes = defaults_without_rabbitmq();
    extremes.display.max_alerts = 0;
    extremes.display.update_interval_ms = 9223372036854775807ULL;
    cases.push_back({"extremes.toml", extremes});
    return cases;
}

class ConfigDecodes : public ::testing::TestWithParam<Decodes> {};

TEST_P(ConfigDecodes, GivesTheExpectedRecord) {
    const auto result = Config::from_file(fixture(GetParam().file));
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(result->agent, GetParam().expected.agent);
    EXPECT_EQ(result->connection, GetParam().expected.connection);
    EXPECT_EQ(result->rabbitmq, GetParam().expected.rabbitmq);
    EXPECT_EQ(result->display, GetParam().expected.display);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConfigDecodes, ::testing::ValuesIn(decoding_cases()),
                         [](const auto& info) {
                             std::string name =
                                 info.param.file.substr(0, info.param.file.find('.'));
                             return name;
                         });

struct Fails {
    std::string file;
    std::vector<std::string> cause_parts;  // each must appear in the cause
};

class ConfigFailsToParse : public ::testing::TestWithParam<Fails> {};

TEST_P(ConfigFailsToParse, NamesThePathAndTheReason) {
    const std::string path = fixture(GetParam().file);
    const auto result = Config::from_file(path);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().chain().size(), 2u) << result.error().report();
    EXPECT_EQ(result.error().message(), "Failed to parse config: " + path);
    for (const std::string& part : GetParam().cause_parts) {
        EXPECT_THAT(result.error().chain()[1], HasSubstr(part));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConfigFailsToParse,
    ::testing::Values(
        Fails{"no_display.toml", {"missing field `display`"}},
        Fails{"no_agent.toml", {"missing field `agent`"}},
        Fails{"mode_capitalised.toml",
              {"unknown variant `Standard`", "`compact`", "`standard`", "line 3"}},
        Fails{"prefetch_too_big.toml", {"65536", "u16", "prefetch_count", "line 3"}},
        Fails{"prefetch_negative.toml", {"-1", "prefetch_count"}},
        Fails{"max_alerts_negative.toml", {"-1", "max_alerts", "line 3"}},
        Fails{"max_alerts_float.toml", {"invalid type: floating point `2.5`", "max_alerts"}},
        Fails{"interval_float.toml", {"invalid type: floating point", "update_interval_ms"}},
        Fails{"lines_string.toml", {"invalid type: string \"3\"", "display_lines"}},
        Fails{"id_integer.toml", {"invalid type: integer `7`", "agent.id", "line 2"}},
        Fails{"audio_table.toml", {"invalid type: map", "audio_alerts"}},
        // The key's value is not repeated.
        Fails{"api_key_integer.toml",
              {"invalid type: integer, expected a string for key `connection.api_key`"}},
        Fails{"agent_string.toml", {"expected struct AgentConfig"}},
        Fails{"max_alerts_beyond_i64.toml", {"line 3"}}, Fails{"syntax_error.toml", {"line 2"}}),
    [](const auto& info) { return info.param.file.substr(0, info.param.file.find('.')); });

TEST(ConfigRead, MissingFileNamesThePathAsGiven) {
    const std::string path = "does/not/exist.toml";
    const auto result = Config::from_file(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to read config: does/not/exist.toml");
    ASSERT_EQ(result.error().chain().size(), 2u);
    EXPECT_THAT(result.error().chain()[1], HasSubstr("No such file or directory"));
}

TEST(ConfigRead, DirectoryIsAReadError) {
    const auto result = Config::from_file(SETTINGS_FIXTURES);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string("Failed to read config: ") + SETTINGS_FIXTURES);
    EXPECT_THAT(result.error().chain().at(1), HasSubstr("directory"));
}

TEST(ConfigRead, InvalidUtf8IsAReadError) {
    const auto result = Config::from_file(fixture("invalid_utf8.toml"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to read config: " + fixture("invalid_utf8.toml"));
    EXPECT_THAT(result.error().chain().at(1), HasSubstr("UTF-8"));
}

TEST(ConfigRead, EndlessFileIsAReadError) {
    const auto result = Config::from_file("/dev/zero");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to read config: /dev/zero");
    EXPECT_EQ(result.error().chain().at(1), "file is larger than 1048576 bytes");
}

TEST(ConfigRead, UnreadableFileIsAReadError) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("tallyglass-unreadable-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(path) << "[agent]\n[display]\n";
    ::chmod(path.c_str(), 0);
    const auto result = Config::from_file(path.string());
    std::filesystem::remove(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to read config: " + path.string());
    EXPECT_THAT(result.error().chain().at(1), HasSubstr("Permission denied"));
}

TEST(ConfigFromStr, UsesThePathInItsError) {
    const auto result = Config::from_str("[agent]\n", "inline.toml");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(),
              "Failed to parse config: inline.toml\n\nCaused by:\n    missing field `display`");
}

TEST(ConfigFromStr, ArrayFormTrailingValuesTakeTheirDefaults) {
    const auto result =
        Config::from_str("agent = []\nrabbitmq = [\"amqp://h\"]\ndisplay = [7]\n", "a");
    ASSERT_TRUE(result.has_value()) << result.error().report();
    Config expected = defaults_without_rabbitmq();
    expected.rabbitmq = {"amqp://h", "quillmere.alerts.evaluated", 10};
    expected.display.max_alerts = 7;
    EXPECT_EQ(*result, expected);
}

TEST(ConfigFromStr, ArrayFormValuesAreTypeChecked) {
    const auto result = Config::from_str("display = [1, 2]\n[agent]\n", "a");
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().chain().at(1), HasSubstr("invalid type: integer `2`"));
}

TEST(ConfigFromStr, KeysAreCaseSensitive) {
    const auto result = Config::from_str("[agent]\n[display]\nMax_Alerts = 5\n[Display]\n", "a");
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_EQ(result->display.max_alerts, 1000u);
}

struct TierCase {
    std::string min_tier;
    QualityTier expected;
};

class MinQualityTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(MinQualityTier, MapsTheText) {
    Config config;
    config.display.min_tier = GetParam().min_tier;
    EXPECT_EQ(config.min_quality_tier(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MinQualityTier,
    ::testing::Values(TierCase{"A", QualityTier::A}, TierCase{"a", QualityTier::A},
                      TierCase{"B", QualityTier::B}, TierCase{"b", QualityTier::B},
                      TierCase{"C", QualityTier::C}, TierCase{"B ", QualityTier::C},
                      TierCase{" A", QualityTier::C}, TierCase{"", QualityTier::C},
                      TierCase{"AB", QualityTier::C}, TierCase{"x", QualityTier::C},
                      TierCase{"\xc3\xa0", QualityTier::C}));

}  // namespace
