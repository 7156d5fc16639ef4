// ws_test_server: a WebSocket alert feed on loopback for end-to-end tests, benchmarks and the demo.
//
// Usage: ws_test_server [OPTIONS] MODE [ARGS...]
//
// Options:
//   --port N             listen port (default 0: chosen by the system)
//   --port-file PATH     write the port number and a newline to PATH once listening
//   --bind ADDR          listen address (default 127.0.0.1)
//   --cert PEM --key PEM serve TLS (wss://) with this certificate chain and private key
//   --record PATH        append one JSON line per thing the client did, flushed at once:
//                          {"connection":N,"event":"open","data":"<request target>"}
//                          {"connection":N,"event":"text","data":"<message>"}   (also "binary")
//                          {"connection":N,"event":"pong","data":"<payload>"}
//                          {"connection":N,"event":"close","code":C,"data":"<reason>"}  (C 0: no
//                          code)
//                          {"connection":N,"event":"refused"|"tls-error"|"end","data":"..."}
//   --interval-ms N      pause after each message sent (replay: default 1000; other modes: 0)
//   --close-reason TEXT  the reason of the close frame of close-after and close-hold (default
//   "bye")
//   --then REACTION      what violate does after its frame (default hold): hold (keep the
//                        connection), answer-close (answer the client's close frame with one of
//                        its own, then the TLS close and the TCP close), drop (end TCP at once,
//                        no TLS close), reset (reset the connection once the client's close frame
//                        has arrived), close-first (send its own close frame, then end TCP at
//                        once)
//
// Modes (every connection plays the mode from the start):
//   replay DIR             the fixtures of DIR (*.json, by name) in a loop until the client goes:
//                          server messages as they are, display rows wrapped as "Alert" messages,
//                          news contexts wrapped as "NewsContext" messages; other files are skipped
//   send FILE...           each file's content as one text message, then keep the connection open
//   close-after N FILE...  the files' messages in turn until N are sent, then a close frame
//                          (code 1000, reason "bye")
//   burst N FILE...        the files' messages in turn, N in total, at full speed, then keep the
//                          connection open
//   refuse                 answer every upgrade request with "403 Forbidden"
//   flood FILE...          the files' messages in turn, at full speed, until the client goes
//   close-hold [FILE...]   the files' messages, then a close frame (code 1000) with
//                          no closing handshake after it: the TCP connection stays open
//   silent                 accept the upgrade, then send nothing and answer nothing (no pong)
//   empty-continuations    a text message that never ends: empty continuation frames, endlessly
//   no-close-reply FILE... each file's content as one text message, then keep the connection open
//                          and never answer the client's pings or close frame
//   violate KIND [FILE...] the files' messages, then one frame that breaks the protocol, then
//                          what --then says: KIND long-ping (a ping of 126 bytes),
//                          fragmented-ping (a ping that is not final) or masked (a masked text
//                          frame)
// In the last five modes the client's frames are recorded but never answered.
//
// Runs until SIGINT or SIGTERM. Exit status 0 after a signal, 2 for a usage error, 1 otherwise.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "ws_test_server.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr
        << "ws_test_server: " << why << "\n"
        << "usage: ws_test_server [--port N] [--port-file PATH] [--bind ADDR] [--cert PEM --key "
           "PEM]\n"
        << "                      [--record PATH] [--interval-ms N] [--then REACTION] MODE "
           "[ARGS...]\n"
        << "modes: replay DIR | send FILE... | close-after N FILE... | burst N FILE... | refuse |\n"
        << "       flood FILE... | close-hold [FILE...] | silent | empty-continuations |\n"
        << "       no-close-reply FILE... | violate long-ping|fragmented-ping|masked [FILE...]\n";
    return 2;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// A fixture as a server message: as it is, wrapped, or nothing when it is no feed message.
std::optional<std::string> as_message(const std::string& text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    const auto& obj = value.get_object();
    if (auto* type = obj.if_contains("type"); type != nullptr && type->is_string()) {
        const auto& tag = type->get_string();
        if (tag == "Alert" || tag == "NewsContext" || tag == "Status" || tag == "Ping") {
            return text;
        }
    }
    if (obj.contains("alert_type_display") && obj.contains("tier_display")) {
        return R"({"type":"Alert","data":)" + text + "}";
    }
    if (obj.contains("lookback_minutes") && obj.contains("articles")) {
        return R"({"type":"NewsContext","data":)" + text + "}";
    }
    return std::nullopt;
}

std::string json_line(const ws_test::Event& ev) {
    boost::json::object line;
    line["connection"] = ev.connection;
    line["event"] = ev.kind;
    if (ev.kind == "close") {
        line["code"] = ev.code;
    }
    line["data"] = ev.text;
    return boost::json::serialize(line) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ws_test::Options options;
    std::string port_file;
    std::string record_file;
    std::string close_reason = "bye";
    std::string reaction = "hold";
    long interval_ms = -1;
    std::size_t i = 0;
    auto value = [&](const std::string& name, std::string& out) {
        if (i + 1 >= args.size()) {
            return false;
        }
        out = args[++i];
        (void)name;
        return true;
    };
    try {
        for (; i < args.size() && args[i].starts_with("--"); ++i) {
            const std::string& a = args[i];
            std::string v;
            if (!value(a, v)) {
                return usage("missing value for " + a);
            }
            if (a == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(v));
            } else if (a == "--port-file") {
                port_file = v;
            } else if (a == "--bind") {
                options.bind_address = v;
            } else if (a == "--cert") {
                options.cert_file = v;
            } else if (a == "--key") {
                options.key_file = v;
            } else if (a == "--record") {
                record_file = v;
            } else if (a == "--close-reason") {
                close_reason = v;
            } else if (a == "--then") {
                reaction = v;
            } else if (a == "--interval-ms") {
                interval_ms = std::stol(v);
            } else {
                return usage("unknown option " + a);
            }
        }
    } catch (const std::exception&) {
        return usage("bad number in the options");
    }
    if (i >= args.size()) {
        return usage("no mode given");
    }
    if (options.cert_file.empty() != options.key_file.empty()) {
        return usage("--cert and --key go together");
    }
    const std::string mode = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

    ws_test::Script script;
    auto messages_from_files = [&](std::size_t first, std::vector<std::string>& out) {
        for (std::size_t k = first; k < rest.size(); ++k) {
            std::string text;
            if (!read_file(rest[k], text)) {
                std::cerr << "ws_test_server: cannot read " << rest[k] << "\n";
                return false;
            }
            out.push_back(std::move(text));
        }
        return !out.empty();
    };
    auto count_arg = [&](std::uint64_t& n) {
        try {
            n = rest.empty() ? 0 : std::stoull(rest[0]);
        } catch (const std::exception&) {
            n = 0;
        }
        return n > 0;
    };
    std::vector<std::string> messages;
    if (mode == "replay") {
        if (rest.size() != 1) {
            return usage("replay takes one directory");
        }
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(rest[0], ec)) {
            if (entry.is_regular_file() && entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::string text;
            if (read_file(f.string(), text)) {
                if (auto m = as_message(text)) {
                    script.steps.push_back(ws_test::Step::text(std::move(*m)));
                }
            }
        }
        if (script.steps.empty()) {
            std::cerr << "ws_test_server: no feed messages in " << rest[0] << "\n";
            return 1;
        }
        script.repeat = 0;
        script.pace = std::chrono::milliseconds(interval_ms < 0 ? 1000 : interval_ms);
    } else if (mode == "send") {
        if (!messages_from_files(0, messages)) {
            return usage("send takes one or more readable files");
        }
        for (auto& m : messages) {
            script.steps.push_back(ws_test::Step::text(std::move(m)));
        }
    } else if (mode == "close-after" || mode == "burst") {
        std::uint64_t n = 0;
        if (!count_arg(n) || !messages_from_files(1, messages)) {
            return usage(mode + " takes a count above 0 and one or more readable files");
        }
        if (mode == "burst" && n % messages.size() == 0) {
            // The files' messages played n / count times: no copy of each (large) message for
            // every time it is sent, so the server is listening at once.
            for (auto& m : messages) {
                script.steps.push_back(ws_test::Step::text(std::move(m)));
            }
            script.repeat = n / script.steps.size();
        } else {
            for (std::uint64_t k = 0; k < n; ++k) {
                script.steps.push_back(ws_test::Step::text(messages[k % messages.size()]));
            }
        }
        if (mode == "close-after") {
            script.steps.push_back(ws_test::Step::close(1000, close_reason));
        }
    } else if (mode == "refuse") {
        script.refuse = true;
    } else if (mode == "flood") {
        if (!messages_from_files(0, messages)) {
            return usage("flood takes one or more readable files");
        }
        for (auto& m : messages) {
            script.steps.push_back(ws_test::Step::text(std::move(m)));
        }
        script.repeat = 0;
    } else if (mode == "close-hold") {
        if (!rest.empty() && !messages_from_files(0, messages)) {
            return usage("close-hold takes readable files");
        }
        for (auto& m : messages) {
            script.steps.push_back(ws_test::Step::text(std::move(m)));
        }
        script.steps.push_back(ws_test::Step::raw_close(1000, close_reason));
        script.steps.push_back(ws_test::Step::hang());
        script.answer = false;
    } else if (mode == "silent") {
        script.steps.push_back(ws_test::Step::hang());
        script.answer = false;
    } else if (mode == "empty-continuations") {
        script.steps.push_back(ws_test::Step::empty_continuations());
        script.answer = false;
    } else if (mode == "no-close-reply") {
        if (!messages_from_files(0, messages)) {
            return usage("no-close-reply takes one or more readable files");
        }
        for (auto& m : messages) {
            script.steps.push_back(ws_test::Step::text(std::move(m)));
        }
        script.answer = false;
    } else if (mode == "violate") {
        // Server frames are never masked; control frames are final and at most 125 bytes long.
        static const std::map<std::string, std::string> frames = {
            {"long-ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p')},
            {"fragmented-ping", std::string("\x09\x00", 2)},
            {"masked", std::string("\x81\x85\x01\x02\x03\x04", 6) + "iggmk"},
        };
        auto frame = rest.empty() ? frames.end() : frames.find(rest.front());
        if (frame == frames.end()) {
            return usage("violate takes long-ping, fragmented-ping or masked");
        }
        if (rest.size() > 1 && !messages_from_files(1, messages)) {
            return usage("violate takes readable files after its kind");
        }
        for (auto& m : messages) {
            script.steps.push_back(ws_test::Step::text(std::move(m)));
        }
        // The server's reaction to the client's close frame (1002) that follows.
        static const std::map<std::string, std::vector<ws_test::Step>> reactions = {
            {"hold", {ws_test::Step::hang()}},
            {"answer-close", {ws_test::Step::close_reply(1002), ws_test::Step::finish()}},
            {"drop", {ws_test::Step::drop()}},
            {"reset", {ws_test::Step::wait_close(), ws_test::Step::reset()}},
            {"close-first", {ws_test::Step::raw_close(1000), ws_test::Step::drop()}},
        };
        auto then = reactions.find(reaction);
        if (then == reactions.end()) {
            return usage("--then takes hold, answer-close, drop, reset or close-first");
        }
        script.steps.push_back(ws_test::Step::raw(frame->second));
        script.steps.insert(script.steps.end(), then->second.begin(), then->second.end());
        script.answer = false;
    } else {
        return usage("unknown mode " + mode);
    }
    if (mode != "replay" && interval_ms > 0) {
        script.pace = std::chrono::milliseconds(interval_ms);
    }
    options.scripts.push_back(std::move(script));

    std::mutex record_mutex;
    std::FILE* record = nullptr;
    if (!record_file.empty()) {
        record = std::fopen(record_file.c_str(), "a");
        if (record == nullptr) {
            std::cerr << "ws_test_server: cannot open " << record_file << "\n";
            return 1;
        }
        options.on_event = [&](const ws_test::Event& ev) {
            std::string line = json_line(ev);
            std::lock_guard lock(record_mutex);
            std::fwrite(line.data(), 1, line.size(), record);
            std::fflush(record);
        };
    }

    // Signals are taken by sigwait below; block them before the server's thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    auto server = ws_test::Server::start(std::move(options), &error);
    if (!server) {
        std::cerr << "ws_test_server: " << error << "\n";
        return 1;
    }
    if (!port_file.empty()) {
        // Written under another name first, so a reader never sees a partial number.
        std::string tmp = port_file + ".tmp";
        {
            std::ofstream out(tmp);
            out << server->port() << "\n";
        }
        std::filesystem::rename(tmp, port_file);
    }
    std::cout << server->port() << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    server->stop();
    server.reset();
    if (record != nullptr) {
        std::fclose(record);
    }
    return 0;
}
