// The program's command line and its environment fallbacks.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace tallyglass_tui {

// The default of --quic-url: the alert service's QUIC endpoint.
std::string default_quic_url();

// What to do instead of running: help or version output (status 0) or a usage error (2).
struct ExitRequest {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

struct Args {
    std::string config = "tallyglass.toml";
    std::optional<std::string> rabbitmq_url;
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    std::string protocol = "ws";
    std::string quic_url = default_quic_url();
    std::optional<std::string> tier;
    std::optional<std::size_t> lines;
    bool standard = false;

    // The command definition; parsed values land in `into`.
    static std::unique_ptr<CLI::App> command(Args& into);

    // Parses the arguments (argv[0] is the program's path) and the environment.
    static std::expected<Args, ExitRequest> try_parse(int argc, const char* const* argv);

    // As try_parse, but writes the output of an exit request and ends the process with its status.
    static Args parse(int argc, const char* const* argv);

    bool operator==(const Args&) const = default;
};

// Overwrites with "x", in the process's own argument area, the value of each --api-key (both
// "--api-key K" and "--api-key=K"), the password of each --rabbitmq-url, --websocket-url and
// --quic-url, and the query of each --websocket-url (it may carry the key), so that ps and
// /proc/PID/cmdline no longer show them. Call after parsing; arguments after "--" stay.
void hide_secret_arguments(int argc, char** argv);

}  // namespace tallyglass_tui
