// The quillmere family's error type: eleven kinds, each with its message.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace quillmere_common::error {

// An error of a reader (JSON or TOML) as that reader words it.
struct ReaderError {
    std::string message;
};

class QuillMereError {
  public:
    enum class Kind {
        ConfigError,
        RabbitMQError,
        WebSocketError,
        SerializationError,
        TomlError,
        IoError,
        AsyncError,
        HealthCheckError,
        ProcessingError,
        ChannelError,
        Other,
    };

    // A text kind (every kind but SerializationError, TomlError and IoError).
    static QuillMereError text(Kind kind, std::string payload);
    static QuillMereError config(std::string t) { return text(Kind::ConfigError, std::move(t)); }
    static QuillMereError rabbitmq(std::string t) {
        return text(Kind::RabbitMQError, std::move(t));
    }
    static QuillMereError websocket(std::string t) {
        return text(Kind::WebSocketError, std::move(t));
    }
    static QuillMereError async(std::string t) { return text(Kind::AsyncError, std::move(t)); }
    static QuillMereError health_check(std::string t) {
        return text(Kind::HealthCheckError, std::move(t));
    }
    static QuillMereError processing(std::string t) {
        return text(Kind::ProcessingError, std::move(t));
    }
    static QuillMereError channel(std::string t) { return text(Kind::ChannelError, std::move(t)); }
    static QuillMereError other(std::string t) { return text(Kind::Other, std::move(t)); }
    // The wrapping kinds.
    static QuillMereError serialization(ReaderError e);
    static QuillMereError toml(ReaderError e);
    static QuillMereError io(std::error_code e);

    Kind kind() const { return kind_; }
    // The kind's name ("RabbitMQError", ...).
    const char* kind_name() const;
    // "RabbitMQ error: {}" and the like, with the payload's text in place of {}.
    std::string message() const;
    // The wrapped error's message, for the three wrapping kinds only.
    std::optional<std::string> cause() const;
    // The kind's name and the payload's debug form, for diagnostics.
    std::string debug() const;
    // The payload text of a text kind; the wrapped error's message otherwise.
    std::string payload_text() const;

  private:
    QuillMereError(Kind kind, std::variant<std::string, ReaderError, std::error_code> payload)
        : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::variant<std::string, ReaderError, std::error_code> payload_;
};

}  // namespace quillmere_common::error
