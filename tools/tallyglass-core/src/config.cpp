/*
 * Turns a TOML configuration file into a Config. read_whole_file loads at most MAX_FILE_BYTES and
 * checks that the bytes are UTF-8, from_str parses them with toml++, and decode walks the tree
 * section by section into a default-initialized Config. Each section lists its keys as Field
 * entries whose setters write straight into the Config being built, and decode_section drives them
 * from either a table or an array. Every failure travels as a plain message string until from_str
 * or from_file wraps it in an Error with a "Failed to read config" or "Failed to parse config"
 * context.
 */
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace tallyglass_core::config {

// These defaults back the member initializers in config.hpp, and decode also uses
// default_alerts_exchange, but only when a [rabbitmq] section is present.
std::string default_agent_id() {
    return "tallyglass-1";
}
std::string default_log_level() {
    return "info";
}
std::string default_min_tier() {
    return "C";
}
std::string default_alerts_exchange() {
    return "quillmere.alerts.evaluated";
}

namespace {

// Holds a decoded value or the plain error message that from_str later wraps in an Error.
template <class T>
using Decoded = std::expected<T, std::string>;

std::string position(const toml::node& node) {
    const auto& begin = node.source().begin;
    if (begin.line == 0) {
        return {};
    }
    return fmt::format(" at line {}, column {}", begin.line, begin.column);
}

// How an unexpected value is named in a type error; a secret's value by its type alone.
std::string describe(const toml::node& node, bool secret = false) {
    const auto shown = [secret](std::string_view type, std::string value) {
        return secret ? std::string(type) : fmt::format("{} {}", type, value);
    };
    switch (node.type()) {
        case toml::node_type::string:
            return shown("string", fmt::format("{:?}", node.as_string()->get()));
        case toml::node_type::integer:
            return shown("integer", fmt::format("`{}`", node.as_integer()->get()));
        case toml::node_type::floating_point:
            return shown("floating point", fmt::format("`{}`", node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return shown("boolean", fmt::format("`{}`", node.as_boolean()->get()));
        // Tables, arrays and the date/time kinds are named by kind only, never with their
        // contents, whether or not secret is set.
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        default:
            return "datetime";
    }
}

std::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected,
                                          std::string_view key, bool secret = false) {
    return std::unexpected(fmt::format("invalid type: {}, expected {} for key `{}`{}",
                                       describe(node, secret), expected, key, position(node)));
}

Decoded<std::string> read_text(const toml::node& node, std::string_view key) {
    if (const auto* s = node.as_string()) {
        return s->get();
    }
    return invalid_type(node, "a string", key);
}

Decoded<bool> read_flag(const toml::node& node, std::string_view key) {
    if (const auto* b = node.as_boolean()) {
        return b->get();
    }
    return invalid_type(node, "a boolean", key);
}

// An integer in 0..max; a float is a type error, not a conversion.
Decoded<std::uint64_t> read_unsigned(const toml::node& node, std::string_view key,
                                     std::string_view type_name, std::uint64_t max) {
    const auto* i = node.as_integer();
    if (i == nullptr) {
        return invalid_type(node, type_name, key);
    }
    const std::int64_t v = i->get();
    // The negative test comes before the unsigned cast, so -1 is reported as itself rather than
    // wrapping. For example, prefetch_count = 70000 against the u16 max of 65535 gives "invalid
    // value: integer `70000`, expected u16 for key `rabbitmq.prefetch_count`".
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}", v, type_name,
                        key, position(node)));
    }
    return static_cast<std::uint64_t>(v);
}

Decoded<DisplayMode> read_mode(const toml::node& node, std::string_view key) {
    const auto* s = node.as_string();
    if (s == nullptr) {
        return invalid_type(node, "enum DisplayMode", key);
    }
    // Matching is case-sensitive, so "Compact" is reported as an unknown variant.
    if (s->get() == "compact") {
        return DisplayMode::Compact;
    }
    if (s->get() == "standard") {
        return DisplayMode::Standard;
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `compact` or `standard` for "
                    "key `{}`{}",
                    s->get(), key, position(node)));
}

// One key of a section: its name and how its value is stored.
struct Field {
    std::string_view key;
    // Decodes the node and stores it. The string is the key's path used in messages, such as
    // `display.max_alerts` or `display[0]`.
    std::function<Decoded<void>(const toml::node&, const std::string&)> set;
};

template <class T, class Read>
Field field(std::string_view key, T& target, Read read) {
    // The target is captured by reference, so a Field must not outlive the object it writes. The
    // target is assigned only when read succeeds; otherwise it keeps its prior value.
    return {key, [&target, read](const toml::node& node, const std::string& path) -> Decoded<void> {
                auto v = read(node, path);
                if (!v) {
                    return std::unexpected(std::move(v.error()));
                }
                target = std::move(*v);
                return {};
            }};
}

// A section given as a table (keys by name, unknown keys ignored) or as an array of its
// values in key order (missing trailing values keep their defaults, extra ones ignored).
template <std::size_t N>
Decoded<void> decode_section(const toml::node& node, std::string_view section,
                             std::string_view record, const std::array<Field, N>& fields) {
    if (const auto* table = node.as_table()) {
        for (const Field& f : fields) {
            // An absent key keeps its default. The first failing key ends the decode, and the keys
            // before it have already been stored.
            if (const toml::node* value = table->get(f.key)) {
                if (auto r = f.set(*value, fmt::format("{}.{}", section, f.key)); !r) {
                    return r;
                }
            }
        }
        return {};
    }
    if (const auto* array = node.as_array()) {
        // Position i feeds fields[i]. For example, display = [500, "B"] sets max_alerts to 500 and
        // min_tier to "B" and leaves the rest at their defaults.
        const std::size_t n = std::min(array->size(), N);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto r = fields[i].set(*array->get(i), fmt::format("{}[{}]", section, i)); !r) {
                return r;
            }
        }
        return {};
    }
    // Anything other than a table or an array is reported against the section name, with the
    // record type named as what was expected.
    return invalid_type(node, record, section);
}

// `secret`: a value of the wrong type is not repeated in the error (`api_key = 12345`).
auto optional_text(bool secret = false) {
    return [secret](const toml::node& node,
                    std::string_view key) -> Decoded<std::optional<std::string>> {
        // Only a string fills the optional, and an empty string still yields a present value.
        if (const auto* s = node.as_string()) {
            return std::optional<std::string>(s->get());
        }
        return invalid_type(node, "a string", key, secret);
    };
}

// type_name is held as a view, so the caller's text must outlive the returned reader; the callers
// here pass string literals.
auto unsigned_of(std::string_view type_name, std::uint64_t max) {
    return [type_name, max](const toml::node& node, std::string_view key) {
        return read_unsigned(node, key, type_name, max);
    };
}

Decoded<Config> decode(const toml::table& root) {
    Config config;

    // [agent] and [display] are required and are checked in this order, so a file missing both
    // reports only `agent`.
    const toml::node* agent = root.get("agent");
    if (agent == nullptr) {
        return std::unexpected("missing field `agent`");
    }
    const std::array agent_fields{field("id", config.agent.id, read_text),
                                  field("log_level", config.agent.log_level, read_text)};
    if (auto r = decode_section(*agent, "agent", "struct AgentConfig", agent_fields); !r) {
        return std::unexpected(std::move(r.error()));
    }

    // A missing [connection] section leaves every value as nullopt.
    if (const toml::node* connection = root.get("connection")) {
        ConnectionConfig& c = config.connection;
        const std::array fields{field("websocket_url", c.websocket_url, optional_text()),
                                field("quic_url", c.quic_url, optional_text()),
                                field("protocol", c.protocol, optional_text()),
                                field("api_key", c.api_key, optional_text(true))};
        if (auto r = decode_section(*connection, "connection", "struct ConnectionConfig", fields);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
    }

    // The key defaults apply only inside a present section.
    if (const toml::node* rabbitmq = root.get("rabbitmq")) {
        RabbitMQConfig& m = config.rabbitmq;
        m.alerts_exchange = default_alerts_exchange();
        m.prefetch_count = 10;
        // prefetch_count is decoded into a 64-bit temporary, so read_unsigned rejects an
        // out-of-range value before the narrowing cast below, which therefore cannot truncate. The
        // temporary starts at 10, so an absent key keeps that default.
        std::uint64_t prefetch = m.prefetch_count;
        const std::array fields{
            field("url", m.url, read_text), field("alerts_exchange", m.alerts_exchange, read_text),
            field("prefetch_count", prefetch,
                  unsigned_of("u16", std::numeric_limits<std::uint16_t>::max()))};
        if (auto r = decode_section(*rabbitmq, "rabbitmq", "struct RabbitMQConfig", fields); !r) {
            return std::unexpected(std::move(r.error()));
        }
        m.prefetch_count = static_cast<std::uint16_t>(prefetch);
    }

    const toml::node* display = root.get("display");
    if (display == nullptr) {
        return std::unexpected("missing field `display`");
    }
    DisplayConfig& d = config.display;
    // Because max is the full unsigned range, this reader accepts any non-negative integer that
    // toml++ can hold.
    const auto u64 = unsigned_of("u64", std::numeric_limits<std::uint64_t>::max());
    const std::array display_fields{field("max_alerts", d.max_alerts, u64),
                                    field("min_tier", d.min_tier, read_text),
                                    field("audio_alerts", d.audio_alerts, read_flag),
                                    field("update_interval_ms", d.update_interval_ms, u64),
                                    field("display_lines", d.display_lines, u64),
                                    field("display_mode", d.display_mode, read_mode),
                                    field("always_on_top", d.always_on_top, read_flag)};
    if (auto r = decode_section(*display, "display", "struct DisplayConfig", display_fields); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return config;
}

// Checks that text is well-formed UTF-8. The lead byte sets the sequence length and its payload
// bits, each continuation byte must match 10xxxxxx, and the decoded code point must not be
// overlong, above U+10FFFF or a surrogate.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 or above ends up
            // here.
            return false;
        }
        // A sequence cut off by the end of the text is rejected.
        if (text.size() - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // For example, C0 80 decodes to 0, which is below the 0x80 minimum for two bytes, so the
        // overlong form is rejected. ED A0 80 decodes to 0xD800, which is a surrogate.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

Decoded<std::string> read_whole_file(std::string_view path) {
    const std::string p(path);
    // A path with an embedded NUL is refused because c_str() would cut it at that byte and open a
    // different file.
    if (p.find('\0') != std::string::npos) {
        return std::unexpected("file name contained an unexpected NUL byte");
    }
    // Reads errno when called, so it must run before any later system call, such as close, can
    // change errno.
    const auto os_error = [] { return std::error_code(errno, std::system_category()).message(); };
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error());
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried instead of being reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::string e = os_error();
            ::close(fd);
            return std::unexpected(std::move(e));
        }
        if (n == 0) {
            break;
        }
        // The size check comes before the append, so the buffer never grows past MAX_FILE_BYTES. A
        // file of exactly that size is accepted; one byte more is refused.
        if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
            ::close(fd);
            return std::unexpected(fmt::format("file is larger than {} bytes", MAX_FILE_BYTES));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // UTF-8 is checked over the whole text after reading, since a multi-byte sequence can span two
    // reads.
    if (!valid_utf8(text)) {
        return std::unexpected("stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace

Result<Config> Config::from_str(std::string_view text, std::string_view path) {
    // Each error becomes an Error whose outer message names the path and whose cause is the parse
    // or decode message.
    const auto failure = [&](std::string cause) {
        return std::unexpected(
            Error(std::move(cause)).context(fmt::format("Failed to parse config: {}", path)));
    };
    toml::table root;
    try {
        // path is handed to toml++ as the source name. A syntax error throws parse_error, which is
        // turned into a message that carries its position.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return failure(fmt::format("{} at line {}, column {}", e.description(),
                                   e.source().begin.line, e.source().begin.column));
    }
    auto config = decode(root);
    if (!config) {
        return failure(std::move(config.error()));
    }
    return std::move(*config);
}

Result<Config> Config::from_file(std::string_view path) {
    auto text = read_whole_file(path);
    if (!text) {
        return std::unexpected(
            Error(std::move(text.error())).context(fmt::format("Failed to read config: {}", path)));
    }
    // The path is passed on so that parse errors name the file that was read.
    return from_str(*text, path);
}

quillmere_types_core::QualityTier Config::min_quality_tier() const {
    // Only "a" and "b" upper-case to exactly one of the two letters.
    const std::string& t = display.min_tier;
    // The comparison is exact, so surrounding spaces or longer text such as "AB" fall through to
    // C.
    if (t == "A" || t == "a") {
        return quillmere_types_core::QualityTier::A;
    }
    if (t == "B" || t == "b") {
        return quillmere_types_core::QualityTier::B;
    }
    return quillmere_types_core::QualityTier::C;
}

}  // namespace tallyglass_core::config
