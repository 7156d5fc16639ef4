// The program's settings as read from its TOML file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_chain.hpp"
#include "quality_tier.hpp"

namespace tallyglass_core::config {

std::string default_agent_id();
std::string default_log_level();
std::string default_min_tier();
std::string default_alerts_exchange();

// One or two lines per alert row.
enum class DisplayMode { Compact, Standard };

struct AgentConfig {
    std::string id = default_agent_id();
    std::string log_level = default_log_level();

    bool operator==(const AgentConfig&) const = default;
};

// Every value optional; an empty text is a value.
struct ConnectionConfig {
    std::optional<std::string> websocket_url;
    std::optional<std::string> quic_url;
    std::optional<std::string> protocol;
    std::optional<std::string> api_key;

    bool operator==(const ConnectionConfig&) const = default;
};

// Default-constructed: the values of a file without a [rabbitmq] section.
struct RabbitMQConfig {
    std::string url;
    std::string alerts_exchange;
    std::uint16_t prefetch_count = 0;

    bool operator==(const RabbitMQConfig&) const = default;
};

struct DisplayConfig {
    std::uint64_t max_alerts = 1000;
    std::string min_tier = default_min_tier();
    bool audio_alerts = true;
    std::uint64_t update_interval_ms = 500;
    std::uint64_t display_lines = 3;
    DisplayMode display_mode = DisplayMode::Standard;
    bool always_on_top = false;

    bool operator==(const DisplayConfig&) const = default;
};

// Largest configuration file read (an endless file such as /dev/zero is refused).
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

struct Config {
    AgentConfig agent;
    ConnectionConfig connection;
    RabbitMQConfig rabbitmq;
    DisplayConfig display;

    // Reads and decodes the file at `path`. Errors: "Failed to read config: {path}" and
    // "Failed to parse config: {path}", each with the underlying error as its cause.
    static Result<Config> from_file(std::string_view path);
    // Decodes `text` as the contents of the file named `path`.
    static Result<Config> from_str(std::string_view text, std::string_view path);

    // The tier that display.min_tier names ("A"/"a", "B"/"b"); anything else is C.
    quillmere_types_core::QualityTier min_quality_tier() const;

    bool operator==(const Config&) const = default;
};

}  // namespace tallyglass_core::config
