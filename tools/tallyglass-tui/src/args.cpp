/*
 * Builds the CLI11 command whose callbacks write straight into an Args, parses argv and the
 * environment with it, and turns help, version and usage errors into an ExitRequest instead of
 * throwing. try_parse adds one check CLI11 lacks (a value given to --standard), then hands CLI11
 * the arguments after the program path. hide_secret_arguments is a separate pass over the same
 * argv: it overwrites secret option values in place, so it must run after parsing, once the values
 * have been copied out.
 */
#include "args.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "rabbitmq.hpp"

namespace tallyglass_tui {
namespace {

// ABOUT is the short description shown by "-h"; LONG_ABOUT replaces it only when "--help" asks for
// the full help.
constexpr const char* ABOUT = "Tallyglass - Real-time terminal display of trading alerts";
constexpr const char* LONG_ABOUT =
    "Tallyglass - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// A decimal unsigned integer that fits std::size_t (an optional "+", no base prefix).
std::optional<std::size_t> parse_size(std::string_view text) {
    // std::from_chars does not accept a leading "+", so it is stripped here first.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Rejects "", "+", "++1", " 1" and "-1" before from_chars sees them. For example "+42" gives
    // 42.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // "42x" stops with ptr short of end and is refused. A value too large for std::size_t sets ec
    // to result_out_of_range and is refused too.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Stores the value of an optional text option, given on the command line or by its variable.
auto store(std::optional<std::string>& target) {
    // The lambda holds a reference, so `target` (a member of the Args passed to command) must
    // outlive the CLI::App that calls it.
    return [&target](const std::string& v) { target = v; };
}

}  // namespace

std::string default_quic_url() {
    // TALLYGLASS_ALERT_HOST is a macro string literal supplied to the build; port 4433 is
    // appended.
    return std::string("quic://") + TALLYGLASS_ALERT_HOST + ":4433";
}

// Each option's callback or bound variable writes into `into`, so the Args must live at least as
// long as the returned app and its parse call.
std::unique_ptr<CLI::App> Args::command(Args& into) {
    auto app = std::make_unique<CLI::App>(ABOUT, "tallyglass");
    app->set_help_flag("-h", "Print help (see more with '--help')");
    app->set_help_all_flag("--help", "Print help");
    app->set_version_flag("-V,--version", TALLYGLASS_VERSION_TEXT, "Print version");

    // For options with an envname, CLI11 uses the variable when the option is absent from the
    // command line; the command line wins when both are given.
    app->add_option("-c,--config", into.config, "Path to configuration file")
        ->type_name("CONFIG")
        ->envname("QUILLMERE_CONFIG")
        ->capture_default_str();
    app->add_option_function<std::string>("--rabbitmq-url", store(into.rabbitmq_url),
                                          "RabbitMQ URL (overrides config file)")
        ->type_name("RABBITMQ_URL")
        ->envname("RABBITMQ_URL");
    app->add_option_function<std::string>(
           "--websocket-url", store(into.websocket_url),
           std::string("WebSocket URL (overrides RabbitMQ connection) e.g., wss://") +
               TALLYGLASS_ALERT_HOST + "/api/ws/alerts")
        ->type_name("WEBSOCKET_URL")
        ->envname("WEBSOCKET_URL");
    app->add_option_function<std::string>(
           "--api-key", store(into.api_key),
           "API key for authentication (blanked in the process list once read; API_KEY or the "
           "config file keeps it out of the list altogether)")
        ->type_name("API_KEY")
        ->envname("API_KEY");
    app->add_option("--protocol", into.protocol, "Transport protocol: ws (default) or quic")
        ->type_name("PROTOCOL")
        ->envname("PROTOCOL")
        ->capture_default_str();
    app->add_option("--quic-url", into.quic_url, "QUIC URL (used when --protocol quic)")
        ->type_name("QUIC_URL")
        ->envname("QUIC_URL")
        ->capture_default_str();
    app->add_option_function<std::string>("-t,--tier", store(into.tier),
                                          "Minimum quality tier to display (A, B, or C)")
        ->type_name("TIER");
    // Runs before the --lines callback, so a bad value becomes a CLI11 ValidationError (exit
    // status 2) rather than a silent empty `lines`.
    const CLI::Validator decimal_size(
        [](std::string& v) {
            return parse_size(v) ? std::string()
                                 : "invalid value '" + v + "': not an unsigned integer";
        },
        "", "LINES");
    // By the time this callback runs the validator has passed, so parse_size always yields a value
    // here.
    app->add_option_function<std::string>(
           "-n,--lines", [&into](const std::string& v) { into.lines = parse_size(v); },
           "Number of alert lines to display")
        ->type_name("LINES")
        ->check(decimal_size);
    app->add_flag("--standard", into.standard,
                  "Use standard display mode (2 lines per alert with company info)")
        ->disable_flag_override();
    return app;
}

std::expected<Args, ExitRequest> Args::try_parse(int argc, const char* const* argv) {
    Args args;
    auto app = command(args);
    // The help and error text uses the basename of argv[0], e.g. "/usr/bin/tallyglass" gives
    // "tallyglass". An empty or null argv[0] keeps the name given in command.
    if (argc > 0 && argv[0] != nullptr) {
        const std::string name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) {
            app->name(name);
        }
    }
    // CLI11 takes the arguments after the program's path.
    std::vector<std::string> rest;
    // The vector overload of CLI11's parse consumes arguments from the back, so they are stored
    // last-first.
    for (int i = argc - 1; i >= 1; --i) {
        rest.emplace_back(argv[i]);
    }
    try {
        // The flag takes no value at all; CLI11 would accept "--standard=true".
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            // Arguments after "--" are positional, so a literal "--standard=x" there is not
            // treated as the flag.
            if (arg == "--") {
                break;
            }
            if (arg.starts_with("--standard=")) {
                throw CLI::ArgumentMismatch::FlagOverride("standard");
            }
        }
        app->parse(rest);
    } catch (const CLI::CallForAllHelp&) {
        // Only "--help" switches to the long description, just before the help text is generated.
        app->description(LONG_ABOUT);
        return std::unexpected(ExitRequest{0, app->help(), {}});
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(ExitRequest{0, app->help(), {}});
    } catch (const CLI::CallForVersion& e) {
        return std::unexpected(ExitRequest{0, std::string(e.what()) + "\n", {}});
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // CLI11's exit writes the error and usage hint into the two streams. The status is always
        // 2 here, whatever code CLI11 would return.
        app->exit(e, out, err);
        return std::unexpected(ExitRequest{2, out.str(), err.str()});
    }
    return args;
}

namespace {

// What of an option's value is secret.
enum class Secret {
    // Whole blanks every byte. Password blanks only a URL's password. Query also blanks the URL's
    // query string.
    Whole,     // an API key
    Password,  // a URL's password
    Query,     // a URL's password and its query (which may carry the API key)
};

// Overwrites in place and keeps the length, so the argument area's layout is unchanged.
void blank_secret(char* value, Secret secret) {
    const std::size_t size = std::strlen(value);
    if (secret == Secret::Whole) {
        std::memset(value, 'x', size);
        return;
    }
    // The part the display form leaves out; the colon before a password stays. A URL read more
    // than one way (it is refused when used) loses everything between its scheme and last at
    // sign.
    auto [from, count] = quillmere_common::rabbitmq::redacted_range({value, size});
    if (const std::string_view url{value, size};
        quillmere_common::rabbitmq::user_information_unencoded(url)) {
        from = url.find("://") + 3;
        count = url.rfind('@') - from;
    }
    // Moves the start past a leading colon so the separator stays visible. Over ":secret", only
    // "secret" becomes x's.
    if (count > 0 && value[from] == ':') {
        ++from;
        --count;
    }
    std::memset(value + from, 'x', count);
    if (secret == Secret::Query) {
        const std::string_view url{value, size};
        const auto query = url.find('?', from + count);
        if (query != std::string_view::npos) {
            const auto fragment = url.find('#', query);
            const std::size_t stop = fragment == std::string_view::npos ? size : fragment;
            std::memset(value + query + 1, 'x', stop - query - 1);
        }
    }
}

}  // namespace

void hide_secret_arguments(int argc, char** argv) {
    struct Option {
        std::string_view name;
        Secret secret;
    };
    constexpr Option OPTIONS[] = {
        {"--api-key", Secret::Whole},
        {"--rabbitmq-url", Secret::Password},
        {"--websocket-url", Secret::Query},
        {"--quic-url", Secret::Password},
    };
    // A null entry ends the scan early, even when argc claims more arguments.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        for (const auto& option : OPTIONS) {
            if (arg == option.name) {
                // For the "--name value" form, the next argument is blanked and skipped. A
                // trailing "--api-key" with no value blanks nothing.
                if (i + 1 < argc && argv[i + 1] != nullptr) {
                    blank_secret(argv[++i], option.secret);
                }
                break;
            }
            // The "=" check keeps a longer option name that shares the prefix (e.g. "--api-keys")
            // from matching.
            if (arg.starts_with(option.name) && arg.size() > option.name.size() &&
                arg[option.name.size()] == '=') {
                blank_secret(argv[i] + option.name.size() + 1, option.secret);
                break;
            }
        }
    }
}

Args Args::parse(int argc, const char* const* argv) {
    auto args = try_parse(argc, argv);
    if (!args) {
        // Help and version text go to stdout, usage errors to stderr. stdout is flushed explicitly
        // before std::exit.
        std::fputs(args.error().out.c_str(), stdout);
        std::fputs(args.error().err.c_str(), stderr);
        std::fflush(stdout);
        std::exit(args.error().status);
    }
    return std::move(*args);
}

}  // namespace tallyglass_tui
