#include "startup.hpp"

#include <gtest/gtest.h>

#include "app.hpp"

namespace {

using tallyglass_tui::startup::connection_line;
using tallyglass_tui::startup::ConnectionSources;
using tallyglass_tui::startup::ConnectionValues;
using tallyglass_tui::startup::percent_encode;
using tallyglass_tui::startup::settle_connection;

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a&b c=d?e/f+g%"), "a%26b%20c%3Dd%3Fe%2Ff%2Bg%25");
    EXPECT_EQ(percent_encode("\xC3\xA9\x01\xFF"), "%C3%A9%01%FF");
    EXPECT_EQ(percent_encode(""), "");
}

ConnectionSources cli_ws(std::optional<std::string> url, std::optional<std::string> key) {
    ConnectionSources s;
    s.cli_websocket_url = std::move(url);
    s.cli_api_key = std::move(key);
    s.cli_protocol = "ws";
    s.cli_quic_url = "quic://alerts.example.com:4433";
    return s;
}

TEST(SettleConnection, AppendsTheKeyWithTheRightSeparator) {
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ws://h/a", "k1", "ws://h/a?api_key=k1"},
        {"ws://h/a?x=1", "k&1 2", "ws://h/a?x=1&api_key=k%261%202"},
        {"ws://h/a", "", "ws://h/a"},
        {"ws://h/a", std::nullopt, "ws://h/a"},
        {std::nullopt, "k1", std::nullopt},
        // The key goes before a fragment; a "?" inside the fragment is not a query.
        {"ws://h/alerts#frag", "k1", "ws://h/alerts?api_key=k1#frag"},
        {"ws://h/a?x=1#f", "k", "ws://h/a?x=1&api_key=k#f"},
        {"ws://h/a#f?g", "k", "ws://h/a?api_key=k#f?g"},
        {"ws://h/a#", "k", "ws://h/a?api_key=k#"},
    };
    for (const auto& c : cases) {
        const auto v = settle_connection(cli_ws(c.url, c.key));
        EXPECT_EQ(v.websocket_url, c.expected) << c.url.value_or("(none)");
    }
}

TEST(SettleConnection, CommandLineWinsForUrlAndKeyTheFileForProtocolAndQuicUrl) {
    auto s = cli_ws("ws://cli/", "cli-key");
    s.file_websocket_url = "ws://file/";
    s.file_api_key = "file-key";
    s.cli_protocol = "ws";
    s.file_protocol = "quic";
    s.file_quic_url = "quic://file:1";
    auto v = settle_connection(s);
    EXPECT_EQ(v.websocket_url, "ws://cli/?api_key=cli-key");
    EXPECT_EQ(v.transport, "quic");
    EXPECT_EQ(v.quic_url, "quic://file:1");

    s.cli_websocket_url.reset();
    s.cli_api_key.reset();
    s.file_protocol.reset();
    s.file_quic_url.reset();
    s.cli_protocol = "quic";
    v = settle_connection(s);
    EXPECT_EQ(v.websocket_url, "ws://file/?api_key=file-key");
    EXPECT_EQ(v.api_key, "file-key");
    EXPECT_TRUE(v.is_quic());
    EXPECT_EQ(v.quic_url, "quic://alerts.example.com:4433");
}

TEST(SettleConnection, OnlyTheExactTextQuicSelectsQuic) {
    for (const char* p : {"QUIC", "quic ", "Quic", "ws", ""}) {
        auto s = cli_ws(std::nullopt, std::nullopt);
        s.cli_protocol = p;
        EXPECT_FALSE(settle_connection(s).is_quic()) << p;
    }
}

TEST(ConnectionLine, NamesTheSourceWithoutCredentials) {
    struct Case {
        ConnectionValues v;
        std::string rabbitmq;
        std::string expected;
    };
    const Case cases[] = {
        {{std::nullopt, std::nullopt, "quic", "quic://q:4433"},
         "",
         "Connection: QUIC (quic://q:4433)"},
        {{"ws://x/", "", "quic", "quic://q:4433"},
         "",
         "Connection: QUIC (quic://q:4433) (with auth)"},
        {{"ws://h/p?api_key=k", "k", "ws", "q"},
         "",
         "Connection: WebSocket (ws://h/p (with auth))"},
        {{"ws://h/p", "", "ws", "q"}, "", "Connection: WebSocket (ws://h/p (with auth))"},
        // Without a key the query is still left out: it may carry a key of its own.
        {{"wss://h/p?token=t", std::nullopt, "ws", "q"}, "", "Connection: WebSocket (wss://h/p)"},
        {{"ws://u:pw@h/p", std::nullopt, "ws", "q"}, "", "Connection: WebSocket (ws://u@h/p)"},
        {{std::nullopt, std::nullopt, "ws", "q"},
         "amqp://guest:secret@127.0.0.1:5672/%2f",
         "Connection: RabbitMQ (amqp://guest@127.0.0.1:5672/%2f)"},
        {{std::nullopt, std::nullopt, "ws", "q"}, "", "Connection: RabbitMQ ()"},
        // Passwords that hold a "/", "?" or "#", and a URL without a scheme.
        {{"ws://u:pw/x@h/p?api_key=k", "k", "ws", "q"},
         "",
         "Connection: WebSocket (ws://@h/p (with auth))"},
        {{"ws://u:p?w@h/p", std::nullopt, "ws", "q"}, "", "Connection: WebSocket (ws://@h/p)"},
        {{"ws://h/alerts?api_key=k#frag", "k", "ws", "q"},
         "",
         "Connection: WebSocket (ws://h/alerts (with auth))"},
        {{std::nullopt, std::nullopt, "ws", "q"},
         "amqp://user:Se/cr3t@host/",
         "Connection: RabbitMQ (amqp://@host/)"},
        {{std::nullopt, std::nullopt, "ws", "q"},
         "user:secret@host:5672",
         "Connection: RabbitMQ (@host:5672)"},
        {{std::nullopt, std::nullopt, "quic", "quic://u:p#w@q:4433"},
         "",
         "Connection: QUIC (quic://@q:4433)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection_line(c.v, c.rabbitmq), c.expected);
    }
}

TEST(CheckConnectionUrl, RefusesTheChosenUrlWhenItsUserInformationIsUnencoded) {
    using tallyglass_tui::startup::check_connection_url;
    const std::string why =
        "the user information in the URL must percent-encode '/', '?', '#', '[' and ']' (and an "
        "'@' after the host must be written %40)";
    struct Case {
        ConnectionValues v;
        std::string rabbitmq;
        std::string refused;  // the outer message; empty: accepted
    };
    const Case cases[] = {
        {{"ws://bob:pw?x@h:1/p&api_key=KEY", "KEY", "ws", "q"}, "", "Invalid WebSocket URL"},
        {{std::nullopt, "KEY", "quic", "quic://bob:pw/x@127.0.0.1:4433"}, "", "Invalid QUIC URL"},
        {{std::nullopt, std::nullopt, "ws", "q"},
         "amqp://guest:pw#x@127.0.0.1:5672/%2f",
         "Invalid RabbitMQ URL"},
        // Encoded, or in a URL the run does not use: accepted.
        {{"ws://bob:pw%3Fx@h:1/p?api_key=KEY", "KEY", "ws", "q"}, "", ""},
        {{std::nullopt, "KEY", "quic", "quic://bob:pw%2Fx@127.0.0.1:4433"}, "", ""},
        {{std::nullopt, std::nullopt, "ws", "q"}, "amqp://guest:pw%23x@127.0.0.1/%2f", ""},
        {{"ws://h/p", std::nullopt, "ws", "q"}, "amqp://guest:pw/x@127.0.0.1/", ""},
        {{std::nullopt, std::nullopt, "quic", "quic://q:4433"}, "amqp://guest:pw/x@h/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        auto checked = check_connection_url(c.v, c.rabbitmq);
        if (c.refused.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().report();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().report(), c.refused + "\n\nCaused by:\n    " + why);
    }
}

TEST(TerminalReport, PeerTextInTheChainCannotControlTheTerminal) {
    using tallyglass_core::Error;
    const std::string fffd = "\xEF\xBF\xBD";
    // A broker's reply text with a forged line, a screen clear and a bell, two levels down.
    const Error e = Error(
                        "ACCESS_REFUSED - \x1b[2J\x07"
                        "fake\nCaused by:\n    0: evil")
                        .context("Failed to create RabbitMQ pool")
                        .context("Failed to create alert consumer");
    EXPECT_EQ(tallyglass_tui::app::terminal_report(e),
              "Failed to create alert consumer\n\nCaused by:\n"
              "    0: Failed to create RabbitMQ pool\n"
              "    1: ACCESS_REFUSED - " +
                  fffd + "[2J" + fffd + "fake" + fffd + "Caused by:" + fffd + "    0: evil");
    // Clean chains come out as the plain report.
    const Error clean = Error("No such file or directory (os error 2)")
                            .context("Failed to read config: tallyglass.toml")
                            .context("Failed to load config from tallyglass.toml");
    EXPECT_EQ(tallyglass_tui::app::terminal_report(clean), clean.report());
    EXPECT_EQ(tallyglass_tui::app::terminal_report(Error("one")), "one");
}


// GCC 12 at -O3 reports a false -Wrestrict in std::string's inlined copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(MergeArgs, ReplacesOnlyTheFourSettingsThatWereGiven) {
    using tallyglass_core::config::Config;
    using tallyglass_core::config::DisplayMode;
    Config config;
    config.rabbitmq.url = "amqp://file/";
    config.display.min_tier = "C";
    config.display.display_lines = 3;
    config.display.display_mode = DisplayMode::Compact;
    const Config before = config;

    tallyglass_tui::Args args;
    tallyglass_tui::app::merge_args(args, config);
    EXPECT_EQ(config, before);

    args.rabbitmq_url = "amqp://cli/";
    args.tier = "a";
    args.lines = 0;
    args.standard = true;
    tallyglass_tui::app::merge_args(args, config);
    EXPECT_EQ(config.rabbitmq.url, "amqp://cli/");
    EXPECT_EQ(config.display.min_tier, "a");
    EXPECT_EQ(config.display.display_lines, 0u);
    EXPECT_EQ(config.display.display_mode, DisplayMode::Standard);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
