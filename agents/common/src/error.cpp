#include "error.hpp"

#include <fmt/format.h>

namespace quillmere_common::error {

QuillMereError QuillMereError::text(Kind kind, std::string payload) {
    if (kind == Kind::SerializationError || kind == Kind::TomlError || kind == Kind::IoError) {
        kind = Kind::Other;  // those wrap an error value, not a text
    }
    return QuillMereError(kind, std::move(payload));
}

QuillMereError QuillMereError::serialization(ReaderError e) {
    return QuillMereError(Kind::SerializationError, std::move(e));
}

QuillMereError QuillMereError::toml(ReaderError e) {
    return QuillMereError(Kind::TomlError, std::move(e));
}

QuillMereError QuillMereError::io(std::error_code e) {
    return QuillMereError(Kind::IoError, e);
}

const char* QuillMereError::kind_name() const {
    switch (kind_) {
        case Kind::ConfigError:
            return "ConfigError";
        case Kind::RabbitMQError:
            return "RabbitMQError";
        case Kind::WebSocketError:
            return "WebSocketError";
        case Kind::SerializationError:
            return "SerializationError";
        case Kind::TomlError:
            return "TomlError";
        case Kind::IoError:
            return "IoError";
        case Kind::AsyncError:
            return "AsyncError";
        case Kind::HealthCheckError:
            return "HealthCheckError";
        case Kind::ProcessingError:
            return "ProcessingError";
        case Kind::ChannelError:
            return "ChannelError";
        case Kind::Other:
            return "Other";
    }
    return "Other";
}

std::string QuillMereError::payload_text() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) {
        return *s;
    }
    if (const auto* r = std::get_if<ReaderError>(&payload_)) {
        return r->message;
    }
    return std::get<std::error_code>(payload_).message();
}

std::string QuillMereError::message() const {
    const char* prefix = "Unknown error: ";
    switch (kind_) {
        case Kind::ConfigError:
            prefix = "Configuration error: ";
            break;
        case Kind::RabbitMQError:
            prefix = "RabbitMQ error: ";
            break;
        case Kind::WebSocketError:
            prefix = "WebSocket error: ";
            break;
        case Kind::SerializationError:
            prefix = "Serialization error: ";
            break;
        case Kind::TomlError:
            prefix = "TOML parse error: ";
            break;
        case Kind::IoError:
            prefix = "IO error: ";
            break;
        case Kind::AsyncError:
            prefix = "Async error: ";
            break;
        case Kind::HealthCheckError:
            prefix = "Health check failed: ";
            break;
        case Kind::ProcessingError:
            prefix = "Message processing error: ";
            break;
        case Kind::ChannelError:
            prefix = "Channel error: ";
            break;
        case Kind::Other:
            prefix = "Unknown error: ";
            break;
    }
    return prefix + payload_text();
}

std::optional<std::string> QuillMereError::cause() const {
    if (std::holds_alternative<std::string>(payload_)) {
        return std::nullopt;
    }
    return payload_text();
}

std::string QuillMereError::debug() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) {
        return fmt::format("{}({:?})", kind_name(), *s);
    }
    if (const auto* r = std::get_if<ReaderError>(&payload_)) {
        return fmt::format("{}(ReaderError {{ message: {:?} }})", kind_name(), r->message);
    }
    const auto& e = std::get<std::error_code>(payload_);
    return fmt::format("{}(Os {{ code: {}, category: {:?}, message: {:?} }})", kind_name(),
                       e.value(), e.category().name(), e.message());
}

}  // namespace quillmere_common::error
