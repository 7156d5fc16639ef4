#include "args.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/process.hpp"

namespace {

using tallyglass_tui::Args;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const VARIABLES[] = {"QUILLMERE_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL",
                                 "API_KEY",          "PROTOCOL",     "QUIC_URL"};

// Runs each test with the six variables unset and puts them back afterwards.
class ArgsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : VARIABLES) {
            unset_.emplace_back(name, std::nullopt);
        }
    }
    void TearDown() override { unset_.clear(); }

    static auto parse(std::vector<std::string> words) {
        words.insert(words.begin(), "/usr/local/bin/tallyglass");
        std::vector<const char*> argv;
        for (const auto& w : words) {
            argv.push_back(w.c_str());
        }
        return Args::try_parse(static_cast<int>(argv.size()), argv.data());
    }

  private:
    std::vector<test_support::ScopedEnv> unset_;
};

TEST_F(ArgsTest, NoArgumentsNoEnvironment) {
    const auto args = parse({});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, "tallyglass.toml");
    EXPECT_EQ(args->rabbitmq_url, std::nullopt);
    EXPECT_EQ(args->websocket_url, std::nullopt);
    EXPECT_EQ(args->api_key, std::nullopt);
    EXPECT_EQ(args->protocol, "ws");
    EXPECT_EQ(args->quic_url, std::string("quic://") + TALLYGLASS_ALERT_HOST + ":4433");
    EXPECT_EQ(args->tier, std::nullopt);
    EXPECT_EQ(args->lines, std::nullopt);
    EXPECT_FALSE(args->standard);
}

TEST_F(ArgsTest, EveryOptionOnTheCommandLine) {
    const auto args =
        parse({"-c", "a.toml", "--rabbitmq-url", "amqp://h", "--websocket-url",
               "ws://127.0.0.1:1/ws", "--api-key", "k1", "--protocol", "quic", "--quic-url",
               "quic://127.0.0.1:4433", "-t", "b", "-n", "7", "--standard"});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, "a.toml");
    EXPECT_EQ(args->rabbitmq_url, "amqp://h");
    EXPECT_EQ(args->websocket_url, "ws://127.0.0.1:1/ws");
    EXPECT_EQ(args->api_key, "k1");
    EXPECT_EQ(args->protocol, "quic");
    EXPECT_EQ(args->quic_url, "quic://127.0.0.1:4433");
    EXPECT_EQ(args->tier, "b");
    EXPECT_EQ(args->lines, 7u);
    EXPECT_TRUE(args->standard);
}

TEST_F(ArgsTest, LongFormsAndEqualsSyntax) {
    const auto args = parse({"--config=b.toml", "--tier", "A", "--lines=0"});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, "b.toml");
    EXPECT_EQ(args->tier, "A");
    EXPECT_EQ(args->lines, 0u);
}

TEST_F(ArgsTest, EnvironmentFillsWhatTheCommandLineLeavesOut) {
    ::setenv("QUILLMERE_CONFIG", "env.toml", 1);
    ::setenv("RABBITMQ_URL", "amqp://env", 1);
    ::setenv("WEBSOCKET_URL", "wss://env/ws", 1);
    ::setenv("API_KEY", "envkey", 1);
    ::setenv("PROTOCOL", "quic", 1);
    ::setenv("QUIC_URL", "quic://env:1", 1);
    const auto args = parse({});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, "env.toml");
    EXPECT_EQ(args->rabbitmq_url, "amqp://env");
    EXPECT_EQ(args->websocket_url, "wss://env/ws");
    EXPECT_EQ(args->api_key, "envkey");
    EXPECT_EQ(args->protocol, "quic");
    EXPECT_EQ(args->quic_url, "quic://env:1");
}

TEST_F(ArgsTest, CommandLineWinsOverEnvironment) {
    ::setenv("QUILLMERE_CONFIG", "env.toml", 1);
    ::setenv("API_KEY", "envkey", 1);
    const auto args = parse({"--config", "cli.toml", "--api-key", "clikey"});
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, "cli.toml");
    EXPECT_EQ(args->api_key, "clikey");
}

TEST_F(ArgsTest, TierAndLinesHaveNoEnvironmentVariable) {
    ::setenv("TIER", "A", 1);
    ::setenv("LINES", "9", 1);
    const auto args = parse({});
    ::unsetenv("TIER");
    ::unsetenv("LINES");
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->tier, std::nullopt);
    EXPECT_EQ(args->lines, std::nullopt);
}

class ArgsUsageError : public ArgsTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ArgsUsageError, ExitsWithStatusTwoAndTheParsersMessage) {
    const auto args = parse(GetParam());
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    EXPECT_EQ(args.error().out, "");
    EXPECT_THAT(args.error().err, HasSubstr("--help"));
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, ArgsUsageError,
    ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-x"},
                      std::vector<std::string>{"--config"}, std::vector<std::string>{"-n", "-5"},
                      std::vector<std::string>{"-n", "abc"}, std::vector<std::string>{"-n", "0x10"},
                      std::vector<std::string>{"-n", "+-3"}, std::vector<std::string>{"-n", "1.5"},
                      std::vector<std::string>{"-n", ""},
                      std::vector<std::string>{"--lines", "18446744073709551616"},
                      std::vector<std::string>{"--standard=true"},
                      std::vector<std::string>{"--standard=false"},
                      std::vector<std::string>{"stray"}));

TEST_F(ArgsTest, LinesIsDecimal) {
    for (const auto& [text, value] : std::vector<std::pair<std::string, std::size_t>>{
             {"18446744073709551615", 18446744073709551615ULL}, {"010", 10}, {"+3", 3}}) {
        const auto args = parse({"-n", text});
        ASSERT_TRUE(args.has_value()) << args.error().err;
        EXPECT_EQ(args->lines, value) << text;
    }
}

TEST_F(ArgsTest, VersionGoesToStandardOutput) {
    for (const char* flag : {"-V", "--version"}) {
        const auto args = parse({flag});
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error().status, 0);
        EXPECT_EQ(args.error().out, "tallyglass 0.9.179 (539a1599)\n");
        EXPECT_EQ(args.error().err, "");
    }
}

const char* const LONG_TEXT =
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

TEST_F(ArgsTest, ShortHelpHasTheShortDescription) {
    const auto args = parse({"-h"});
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_EQ(args.error().err, "");
    const std::string& out = args.error().out;
    EXPECT_THAT(out, HasSubstr("Tallyglass - Real-time terminal display of trading alerts"));
    EXPECT_THAT(out, Not(HasSubstr(LONG_TEXT)));
    EXPECT_THAT(out, HasSubstr("tallyglass [OPTIONS]"));
    for (const char* text :
         {"Path to configuration file", "RabbitMQ URL (overrides config file)",
          "API key for authentication", "Transport protocol: ws (default) or quic",
          "QUIC URL (used when --protocol quic)", "Minimum quality tier to display (A, B, or C)",
          "Number of alert lines to display",
          "Use standard display mode (2 lines per alert with company info)", "CONFIG",
          "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL", "TIER", "LINES",
          "QUILLMERE_CONFIG", "tallyglass.toml"}) {
        EXPECT_THAT(out, HasSubstr(text));
    }
    EXPECT_THAT(out, HasSubstr(std::string("WebSocket URL (overrides RabbitMQ connection) e.g., "
                                           "wss://") +
                               TALLYGLASS_ALERT_HOST + "/api/ws/alerts"));
    EXPECT_THAT(out, HasSubstr(std::string("quic://") + TALLYGLASS_ALERT_HOST + ":4433"));
}

TEST_F(ArgsTest, LongHelpHasTheLongDescription) {
    const auto args = parse({"--help"});
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_THAT(args.error().out,
                HasSubstr(std::string("Tallyglass - Real-time terminal display of trading "
                                      "alerts\n\n") +
                          LONG_TEXT));
}

TEST_F(ArgsTest, HelpNeverShowsTheSecrets) {
    ::setenv("API_KEY", "sekrit-api-key-4711", 1);
    ::setenv("RABBITMQ_URL", "amqp://user:hunter2pw@broker:5672/%2f", 1);
    for (const char* flag : {"-h", "--help"}) {
        const auto args = parse({flag});
        ASSERT_FALSE(args.has_value());
        const std::string all = args.error().out + args.error().err;
        EXPECT_THAT(all, HasSubstr("API_KEY"));
        EXPECT_THAT(all, HasSubstr("RABBITMQ_URL"));
        EXPECT_THAT(all, Not(HasSubstr("sekrit")));
        EXPECT_THAT(all, Not(HasSubstr("hunter2")));
        EXPECT_THAT(all, Not(HasSubstr("broker:5672")));
    }
}

TEST_F(ArgsTest, UsageErrorNeverShowsTheSecrets) {
    ::setenv("API_KEY", "sekrit-api-key-4711", 1);
    ::setenv("RABBITMQ_URL", "amqp://user:hunter2pw@broker:5672/%2f", 1);
    const auto args = parse({"--bogus"});
    ASSERT_FALSE(args.has_value());
    EXPECT_THAT(args.error().err, Not(HasSubstr("sekrit")));
    EXPECT_THAT(args.error().err, Not(HasSubstr("hunter2")));
}

TEST(HideSecretArguments, BlanksKeysAndPasswordsInPlace) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"--api-key", "k3y!"}, {"--api-key", "xxxx"}},
        {{"--api-key=k3y!"}, {"--api-key=xxxx"}},
        {{"--api-key="}, {"--api-key="}},
        {{"--api-key", "a", "--api-key=bb"}, {"--api-key", "x", "--api-key=xx"}},
        {{"--rabbitmq-url", "amqp://guest:secret@h:5672/%2f"},
         {"--rabbitmq-url", "amqp://guest:xxxxxx@h:5672/%2f"}},
        {{"--rabbitmq-url=amqp://u:Se/cr3t@h/"}, {"--rabbitmq-url=amqp://xxxxxxxxx@h/"}},
        {{"--rabbitmq-url", "amqp://guest@h/"}, {"--rabbitmq-url", "amqp://guest@h/"}},
        {{"--api-key"}, {"--api-key"}},  // no value: nothing to blank
        // Other options and whatever follows "--" stay as they are.
        {{"-c", "k.toml", "--api-keys", "v", "--", "--api-key", "v"},
         {"-c", "k.toml", "--api-keys", "v", "--", "--api-key", "v"}},
        // The WebSocket URL's query may carry the key; user information in any URL goes.
        {{"--websocket-url", "ws://h/?api_key=v", "-n", "3"},
         {"--websocket-url", "ws://h/?xxxxxxxxx", "-n", "3"}},
        {{"--websocket-url=wss://u:pw@h/a?k=v#f"}, {"--websocket-url=wss://u:xx@h/a?xxx#f"}},
        {{"--websocket-url", "ws://h/alerts"}, {"--websocket-url", "ws://h/alerts"}},
        {{"--quic-url", "quic://user:QPASSWORD@127.0.0.1:4433"},
         {"--quic-url", "quic://user:xxxxxxxxx@127.0.0.1:4433"}},
        {{"--quic-url=quic://h:4433"}, {"--quic-url=quic://h:4433"}},
        // Read more than one way (refused where used): all between the scheme and the last "@".
        {{"--quic-url", "quic://u?x:QPW@h:1"}, {"--quic-url", "quic://xxxxxxx@h:1"}},
        {{"--websocket-url", "ws://user#x:PW@h/?k=v"},
         {"--websocket-url", "ws://xxxxxxxxx@h/?xxx"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.in;
        words.insert(words.begin(), "tallyglass");
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        tallyglass_tui::hide_secret_arguments(static_cast<int>(words.size()), argv.data());
        std::vector<std::string> got;
        for (std::size_t i = 1; i < words.size(); ++i) {
            got.emplace_back(argv[i]);  // the same bytes, same lengths
        }
        EXPECT_EQ(got, c.out) << c.in.front();
    }
}

#ifdef TALLYGLASS_EXECUTABLE
// The real program's exit statuses for help, version and a usage error.
test_support::CommandResult run_program(const std::string& arguments) {
    return test_support::run_command(std::string(TALLYGLASS_EXECUTABLE) + " " + arguments +
                                     " 2>/dev/null");
}

TEST_F(ArgsTest, ExecutableExitStatuses) {
    const auto version = run_program("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tallyglass 0.9.179 (539a1599)\n");
    EXPECT_EQ(run_program("-h").status, 0);
    EXPECT_EQ(run_program("--help").status, 0);
    const auto bad = run_program("--lines nope");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}
#endif

}  // namespace
