/*
 * Checks how ServerMessage::from_json_text decodes the server's adjacently tagged messages, and
 * the exact bytes of the lines the clients send back. The helpers ok and error run the parser and
 * hand back either the decoded message or its error text. Each test feeds literal JSON or fixture
 * files through one of them and then inspects the variant held in value. The accepted forms are
 * type and data in either order, extra envelope keys, the type written as a one-key map, and a
 * two-element array. The error tests pin the leading text of each message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "json_text.hpp"
#include "server_message.hpp"

namespace json = quillmere_types_core::json;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::ws_consumer::ServerMessage;
using types_test::Obj;

namespace {

// Returns the error text for a parse of text, by passing the parse result and the input itself to
// types_test::error_message.
std::string error(const std::string& text) {
    return types_test::error_message(ServerMessage::from_json_text(text), text);
}

ServerMessage ok(const std::string& text) {
    auto r = ServerMessage::from_json_text(text);
    // A failed parse is recorded with the input and its error but does not stop the test. A
    // default-constructed ServerMessage comes back, so the caller's own get_if or
    // holds_alternative check is what then fails.
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    return r ? std::move(*r) : ServerMessage{};
}

// The alert row fixture. The tests below expect its symbol, NUVB, and splice text into it just
// after its opening brace.
std::string row_text() {
    return types_test::read_fixture("alert_row.json");
}

TEST(ServerMessage, StatusInEitherKeyOrder) {
    // Every text must decode to Status with connected true. The cases are: keys in both orders;
    // unknown keys such as seq, id, z and x, both in the envelope and in data; the type as a map
    // whose single key names the variant; and the array form of tag then content.
    for (const char* text :
         {R"({"type":"Status","data":{"connected":true}})",
          R"({"data":{"connected":true},"type":"Status"})",
          R"({"seq":1,"data":{"x":[],"connected":true},"id":"a","type":"Status","z":null})",
          R"({"type":{"Status":null},"data":{"connected":true}})",
          R"(["Status",{"connected":true}])"}) {
        auto m = ok(text);
        const auto* status = std::get_if<ServerMessage::Status>(&m.value);
        ASSERT_NE(status, nullptr) << text;
        EXPECT_TRUE(status->connected);
    }
    auto off = ok(R"({"type":"Status","data":{"connected":false}})");
    EXPECT_FALSE(std::get<ServerMessage::Status>(off.value).connected);
}

TEST(ServerMessage, Ping) {
    // Ping takes no data. An absent data key, null in either key order, the array form with null,
    // and leading spaces with trailing line ends all decode.
    for (const char* text :
         {R"({"type":"Ping"})", R"({"type":"Ping","data":null})", R"({"data":null,"type":"Ping"})",
          R"(["Ping",null])", " {\"type\":\"Ping\"}\r\n\n"}) {
        EXPECT_TRUE(std::holds_alternative<ServerMessage::Ping>(ok(text).value)) << text;
    }
    // Any other data, even an empty object, false or zero, is refused. rfind with position 0 can
    // only match at the start, so the first check means the error begins with "invalid type: ".
    for (const char* data : {"{}", "false", "0"}) {
        EXPECT_EQ(
            error(std::string(R"({"type":"Ping","data":)") + data + "}").rfind("invalid type: ", 0),
            0u);
        EXPECT_NE(error(std::string(R"({"type":"Ping","data":)") + data + "}")
                      .find("expected unit variant ServerMessage::Ping"),
                  std::string::npos);
    }
}

TEST(ServerMessage, EnvelopeErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The cases show several rules. Variant names are case-sensitive (ping fails). A repeated key
    // fails even when both copies agree, wherever the copy sits. Data must be an object for
    // Status, Alert and NewsContext. The array form needs exactly two elements with a string tag.
    // Text after the message or a cut-off message is refused.
    const Case cases[] = {
        {R"({"type":"Alert"})", "missing field `data`"},
        {R"({"type":"NewsContext"})", "missing field `data`"},
        {R"({"type":"Status"})", "missing field `data`"},
        {R"({"data":{"connected":true}})", "missing field `type`"},
        {R"({})", "missing field `type`"},
        {R"({"type":"ping"})",
         "unknown variant `ping`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {R"({"type":"Heartbeat","data":null})",
         "unknown variant `Heartbeat`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {R"({"type":3})", "expected value"},
        {R"({"type":null})", "expected value"},
        {R"({"type":{"Status":1},"data":{"connected":true}})", "invalid type: integer `1`"},
        {R"({"type":"Status","type":"Status","data":{"connected":true}})",
         "duplicate field `type`"},
        {R"({"type":"Status","data":{"connected":true},"type":"Status"})",
         "duplicate field `type`"},
        {R"({"type":"Status","data":{"connected":true},"data":{"connected":true}})",
         "duplicate field `data`"},
        {R"({"data":1,"data":2,"type":"Ping"})", "duplicate field `data`"},
        {R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
        {R"({"type":"Status","data":{"connected":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"Status","data":{"connected":"true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"Status","data":{}})", "missing field `connected`"},
        {R"({"type":"Status","data":{"connected":true,"connected":true}})",
         "duplicate field `connected`"},
        {R"({"type":"Status","data":[true]})",
         "invalid type: sequence, expected struct variant ServerMessage::Status"},
        {R"({"type":"Alert","data":[]})",
         "invalid type: sequence, expected struct AlertRowWrapper"},
        {R"({"type":"NewsContext","data":1})",
         "invalid type: integer `1`, expected struct NewsContext"},
        {R"("Ping")",
         "invalid type: string \"Ping\", expected adjacently tagged enum ServerMessage"},
        {R"(null)", "invalid type: null, expected adjacently tagged enum ServerMessage"},
        {R"(["Ping"])", "invalid length 1, expected adjacently tagged enum ServerMessage"},
        {R"([])", "invalid length 0, expected adjacently tagged enum ServerMessage"},
        {R"([3,null])", "invalid type: integer `3`, expected variant identifier"},
        {R"(["Pong",null])", "unknown variant `Pong`"},
        {R"(["Ping",null,1])", "invalid length 3"},
        {R"({"type":"Ping"} {"type":"Ping"})", "trailing characters"},
        {R"({"type":"Ping")", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        // Only as many leading characters as the expected text has are compared. If the actual
        // message is shorter, substr returns all of it and the comparison fails.
        EXPECT_EQ(error(c.text).substr(0, std::string(c.error).size()), c.error) << c.text;
    }
}

TEST(ServerMessage, AlertCarriesTheRow) {
    const std::string row = row_text();
    // The row fixture is spliced in as data, type first.
    auto m = ok(R"({"type":"Alert","data":)" + row + "}");
    const auto* alert = std::get_if<ServerMessage::Alert>(&m.value);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->data.row.symbol, "NUVB");
    // Data before type goes the second way and gives the same row.
    auto reversed = ok(R"({"data":)" + row + R"(,"seq":7,"type":"Alert"})");
    EXPECT_EQ(std::get<ServerMessage::Alert>(reversed.value).data.row, alert->data.row);
    // The two-element array form carries the same row.
    auto array = ok(R"(["Alert",)" + row + "]");
    EXPECT_EQ(std::get<ServerMessage::Alert>(array.value).data.row, alert->data.row);
    // Unknown keys in the row are ignored; a missing one is named.
    std::string extra = row;
    // Position 1 is just after the row's opening brace, so the fixture must begin with '{'. The
    // inserted keys end in a comma to keep the object valid.
    extra.insert(1, R"("future":{"a":[1,2]},"sequence":5,)");
    EXPECT_EQ(std::get<ServerMessage::Alert>(ok(R"({"type":"Alert","data":)" + extra + "}").value)
                  .data.row,
              alert->data.row);
    // With only symbol present, the error names timestamp as the first field that is missing.
    EXPECT_EQ(error(R"({"type":"Alert","data":{"symbol":"A"}})"), "missing field `timestamp`");
}

// The numbers tried cannot be held as double or 64-bit integer values: 1e400, its negative, the
// underflowing 1e-400, an exponent beyond 32 bits, and a 400-digit integer. Each is accepted where
// a skipped key holds it, in both key orders, and fails where a field actually reads it.
TEST(ServerMessage, FarNumbersAreSkippedUnlessRead) {
    const std::string row = row_text();
    const auto base =
        std::get<ServerMessage::Alert>(ok(R"({"type":"Alert","data":)" + row + "}").value);
    // A 400-digit integer, far beyond any integer type.
    const std::string huge = std::string(400, '3');
    for (const std::string n : {"1e400", "-1e400", "1e-400", "-1e2147483648", huge.c_str()}) {
        std::string extra = row;
        // The number goes into the row twice, as an unknown key and inside an array, so both a
        // skipped scalar and a skipped sequence are tried.
        extra.insert(1, R"("future":)" + n + R"(,"list":[)" + n + "],");
        for (const std::string& text :
             {R"({"seq":)" + n + R"(,"type":"Alert","x":)" + n + R"(,"data":)" + extra +
                  R"(,"y":)" + n + "}",
              R"({"data":)" + extra + R"(,"seq":)" + n + R"(,"type":"Alert"})"}) {
            auto m = ok(text);
            const auto* alert = std::get_if<ServerMessage::Alert>(&m.value);
            ASSERT_NE(alert, nullptr) << text;
            EXPECT_EQ(alert->data.row, base.data.row) << text;
        }
        // The number sits in Status data beside connected, and in the envelope after data.
        auto status = ok(R"({"type":"Status","data":{"load":)" + n +
                         R"(,"connected":true},"seq":)" + n + "}");
        EXPECT_TRUE(std::get<ServerMessage::Status>(status.value).connected);
        EXPECT_TRUE(std::holds_alternative<ServerMessage::Ping>(
            ok(R"({"seq":)" + n + R"(,"type":"Ping"})").value));
    }
    std::string bad_price = row;
    // The first "3.98" in the row (4 characters) becomes 1e400. The fixture must contain that
    // text, or find returns npos and replace throws.
    bad_price.replace(bad_price.find("3.98"), 4, "1e400");
    // A read field that overflows gives the same range error in both key orders.
    EXPECT_EQ(error(R"({"type":"Alert","data":)" + bad_price + "}"), "number out of range");
    EXPECT_EQ(error(R"({"data":)" + bad_price + R"(,"type":"Alert"})"), "number out of range");
    // For a boolean field, the overflowing number is reported as a floating point of the wrong
    // type rather than as out of range.
    EXPECT_EQ(error(R"({"type":"Status","data":{"connected":1e400}})"),
              "invalid type: floating point `1e400`, expected a boolean");
    EXPECT_EQ(error(R"({"type":"Ping","data":1e400})"),
              "invalid type: floating point `1e400`, expected unit variant ServerMessage::Ping");
    // A number where the type tag belongs fails like any other non-string tag.
    EXPECT_EQ(error(R"({"type":1e400,"data":null})"), "expected value");
}

TEST(ServerMessage, NewsContextBothWays) {
    // The news fixture must have NUVB as its symbol and carry timestamp, as the checks below
    // require.
    const std::string news = types_test::read_fixture("news_context.json");
    auto first = ok(R"({"type":"NewsContext","data":)" + news + "}");
    auto second = ok(R"({"data":)" + news + R"(,"type":"NewsContext"})");
    const auto& a = std::get<ServerMessage::NewsContext>(first.value).data;
    // Data read after the tag and data read before it must compare equal.
    EXPECT_EQ(a, std::get<ServerMessage::NewsContext>(second.value).data);
    EXPECT_EQ(a.symbol, "NUVB");
    // Only containment is checked here, so text around the missing-field message is allowed.
    EXPECT_NE(
        error(R"({"data":{"symbol":"A"},"type":"NewsContext"})").find("missing field `timestamp`"),
        std::string::npos);
}

TEST(ServerMessage, FixturesDecode) {
    // Each server fixture decodes to the variant its file name names.
    EXPECT_TRUE(std::holds_alternative<ServerMessage::Alert>(
        ok(types_test::read_fixture("server_alert.json")).value));
    EXPECT_TRUE(std::holds_alternative<ServerMessage::NewsContext>(
        ok(types_test::read_fixture("server_news_context.json")).value));
    EXPECT_TRUE(std::holds_alternative<ServerMessage::Status>(
        ok(types_test::read_fixture("server_status.json")).value));
    EXPECT_TRUE(std::holds_alternative<ServerMessage::Ping>(
        ok(types_test::read_fixture("server_ping.json")).value));
}

TEST(ClientMessages, ExactBytes) {
    using namespace tallyglass_core;
    // The WebSocket pong is 15 bytes with no line end.
    EXPECT_EQ(ws_consumer::TEXT_PONG, R"({"type":"Pong"})");
    EXPECT_EQ(ws_consumer::TEXT_PONG.size(), 15u);
    // The QUIC pong line is 17 characters of JSON plus its newline, 18 bytes in all.
    EXPECT_EQ(quic_consumer::PONG_LINE, "{\"action\":\"pong\"}\n");
    EXPECT_EQ(quic_consumer::PONG_LINE.size(), 18u);
    // An empty key gives the 31-byte skeleton that the length check at the end of this test builds
    // on.
    EXPECT_EQ(quic_consumer::auth_line(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(quic_consumer::auth_line("").size(), 31u);
    // Punctuation other than quote and backslash passes through unescaped.
    EXPECT_EQ(quic_consumer::auth_line("k-123_ABC~!"),
              "{\"action\":\"auth\",\"api_key\":\"k-123_ABC~!\"}\n");
    EXPECT_EQ(quic_consumer::auth_line("a\"b\\c"),
              "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n");
    EXPECT_EQ(
        quic_consumer::auth_line(std::string("\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 11)),
        "{\"action\":\"auth\",\"api_key\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"}\n");
    // The line stays one JSON object that gives the key back.
    const std::string key = "q\"uo\\te\n";
    std::string line = quic_consumer::auth_line(key);
    ASSERT_EQ(line.back(), '\n');
    // The newline is dropped so parse_complete sees exactly one JSON object.
    line.pop_back();
    auto doc = json::Document::parse_complete(line);
    ASSERT_TRUE(doc);
    // Steps past the first member, action, to the second, api_key.
    auto it = doc->root().members().begin();
    ++it;
    EXPECT_EQ((*it).value.as_string(), key);
    // The 8-byte key escapes to 11 bytes, so the line with its newline is 31 + 8 + 3 = 42 bytes.
    EXPECT_EQ(line.size() + 1, 31u + key.size() + 3);  // three escapes of one extra byte each
}

}  // namespace
