#include <gtest/gtest.h>

#include "quic_consumer.hpp"

namespace {

using tallyglass_core::quic_consumer::parse_quic_url;

constexpr const char* UNENCODED =
    "the user information in the URL must percent-encode '/', '?', '#', '[' and ']' (and an '@' "
    "after the host must be written %40)";

struct UrlCase {
    const char* url;
    const char* address;  // expected a.b.c.d:port or [v6]:port; nullptr: a failure
    const char* name;     // expected server name, or the failure text (prefix when `prefix`)
    bool prefix = false;
};

// GCC 12 at -O3 reports a false -Wrestrict in std::string's inlined copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
    const auto a = ep.address();
    return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                     : a.to_string() + ":" + std::to_string(ep.port());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

class ParseQuicUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseQuicUrl, Case) {
    const UrlCase& c = GetParam();
    auto r = parse_quic_url(c.url);
    if (c.address == nullptr) {
        ASSERT_FALSE(r) << c.url;
        if (c.prefix) {
            EXPECT_TRUE(r.error().message().starts_with(c.name)) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.name);
        }
        return;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(endpoint_text(r->address), c.address);
    EXPECT_EQ(r->server_name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseQuicUrl,
    ::testing::Values(
        // Socket addresses need no resolver; the name is the IP.
        UrlCase{"quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7"},
        UrlCase{"quic://[2001:db8::7]:4433", "[2001:db8::7]:4433", "2001:db8::7"},
        UrlCase{"quic://[::1]:4433", "[::1]:4433", "::1"},
        UrlCase{"quic://127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
        // Host names resolve; the name is the host as written.
        UrlCase{"quic://localhost:4433", "127.0.0.1:4433", "localhost"},
        UrlCase{"quic://localhost:+443", "127.0.0.1:443", "localhost"},
        UrlCase{"quic://192.0.2.7:+443", "192.0.2.7:443", "192.0.2.7"},
        UrlCase{"quic://localhost:65535", "127.0.0.1:65535", "localhost"},
        // Scheme.
        UrlCase{"QUIC://localhost:4433", nullptr, "QUIC URL must start with quic://"},
        UrlCase{"Quic://192.0.2.7:4433", nullptr, "QUIC URL must start with quic://"},
        UrlCase{"https://localhost:4433", nullptr, "QUIC URL must start with quic://"},
        UrlCase{"localhost:4433", nullptr, "QUIC URL must start with quic://"},
        UrlCase{"", nullptr, "QUIC URL must start with quic://"},
        // Port.
        UrlCase{"quic://localhost", nullptr, "QUIC URL must include port: localhost"},
        UrlCase{"quic://", nullptr, "QUIC URL must include port: "},
        UrlCase{"quic://localhost:", nullptr,
                "Invalid port '': cannot parse integer from empty string"},
        UrlCase{"quic://localhost:65536", nullptr,
                "Invalid port '65536': number too large to fit in target type"},
        UrlCase{"quic://localhost:99999999999", nullptr,
                "Invalid port '99999999999': number too large to fit in target type"},
        UrlCase{"quic://localhost:4433/feed", nullptr,
                "Invalid port '4433/feed': invalid digit found in string"},
        UrlCase{"quic://localhost:-1", nullptr, "Invalid port '-1': invalid digit found in string"},
        UrlCase{"quic://localhost:+", nullptr, "Invalid port '+': invalid digit found in string"},
        UrlCase{"quic://localhost:44 33", nullptr,
                "Invalid port '44 33': invalid digit found in string"},
        // Resolver.
        UrlCase{"quic://no-such-host.invalid:4433", nullptr,
                "DNS resolution failed for 'no-such-host.invalid': ", true},
        // User information is dropped: never used, never in a message.
        UrlCase{"quic://u:pw@localhost:4433", "127.0.0.1:4433", "localhost"},
        UrlCase{"quic://u:pw@192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7"},
        UrlCase{"quic://u@[::1]:4433", "[::1]:4433", "::1"},
        UrlCase{"quic://a@b:pw@localhost:4433", "127.0.0.1:4433", "localhost"},
        UrlCase{"quic://u:pw@no-such-host.invalid:4433", nullptr,
                "DNS resolution failed for 'no-such-host.invalid': ", true},
        UrlCase{"quic://u:pw@host", nullptr, "QUIC URL must include port: host"},
        UrlCase{"quic://u:pw@", nullptr, "QUIC URL must include port: "},
        UrlCase{"quic://u:pw@host:x", nullptr, "Invalid port 'x': invalid digit found in string"},
        // A password holding an unencoded "/", "?" or "#" is refused before anything of the URL
        // is used or shown; encoded, it is dropped like any other.
        UrlCase{"quic://bob:pw/x@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://bob:pw?x@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://bob:pw#x@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://bob:12/x@no-such-host.invalid:4433", nullptr, UNENCODED},
        UrlCase{"quic://team/a:pw@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://user?x:pw@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://user#x:pw@127.0.0.1:4433", nullptr, UNENCODED},
        UrlCase{"quic://[u:pw@::1]:4433", nullptr, UNENCODED},
        UrlCase{"quic://bob:pw%2Fx%3F%23@127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1"},
        // So is an "@" after a host and port: it reads like such a password.
        UrlCase{"quic://localhost:4433/a@b", nullptr, UNENCODED},
        UrlCase{"quic://localhost:4433/a%40b", nullptr,
                "Invalid port '4433/a%40b': invalid digit found in string"}));

TEST(ParseQuicUrlSecrets, NoFailureShowsUserInformation) {
    for (const char* url : {"quic://u:s3cret@no-such-host.invalid:4433", "quic://u:s3cret@h",
                            "quic://u:s3cret@h:99999", "quic://u:s3cret@h:"}) {
        auto r = parse_quic_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("u:"), std::string::npos) << r.error().message();
    }
}

TEST(Utf8Check, AcceptsAndRejects) {
    using tallyglass_core::quic_consumer::utf8_error;
    EXPECT_FALSE(utf8_error(""));
    EXPECT_FALSE(utf8_error("plain ascii"));
    EXPECT_FALSE(utf8_error("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"));
    EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error("\xc3"), "incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(utf8_error("x\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(utf8_error("\xe2\x28\xa1"), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(utf8_error("\xc0\xaf"), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(utf8_error("\xf0\x9f\x93("), "invalid utf-8 sequence of 3 bytes from index 0");
}

}  // namespace
