// quic_test_server: a QUIC alert feed on loopback (127.0.0.1, UDP port chosen by the system) for
// end-to-end tests, benchmarks and the demo.
//
// Usage: quic_test_server --cert PEM --key PEM [OPTIONS] MODE [ARGS...]
//
// Options:
//   --cert PEM --key PEM  the server's certificate chain and private key (required)
//   --port-file PATH      write the port number and a newline to PATH once listening
//   --record PATH         append one JSON line per thing the client did, flushed at once:
//                           {"connection":N,"event":"open","data":""}
//                           {"connection":N,"event":"control","data":"<line the client wrote>"}
//                           {"connection":N,"event":"close","code":C,"application":true,
//                            "data":"<reason>"}
//                           {"connection":N,"event":"tls-error"|"end","data":"..."}
//                         and, when the server stops, the streams it opened in all:
//                           {"connection":0,"event":"streams","count":N}
//   --interval-ms N       pause after each message sent (replay: default 1000; other modes: 0)
//   --answer TEXT         the answer line to the authentication (default {"status":"ok"});
//                         a line feed is appended
//   --alpn NAME           the only application protocol accepted (default quillmere-alerts)
//   --listen ADDR         the loopback address to listen on (default 127.0.0.1; ::1 for IPv6)
//   --close-reason TEXT   the reason of close-after's close (default bye)
//
// Modes (every connection plays the mode from the start, after answering the auth line):
//   replay DIR             the fixtures of DIR (*.json, by name) in a loop until the client goes:
//                          server messages as they are, display rows wrapped as "Alert" messages,
//                          news contexts wrapped as "NewsContext" messages; other files skipped
//   send FILE...           each file's content as one message, then keep the connection open
//   close-after N FILE...  the files' messages in turn until N are sent, then close the
//                          connection (application code 0, reason "bye"); every connection
//   burst N FILE...        the files' messages in turn, N in total, at full speed
//   silent-after N FILE... N messages, then nothing at all (no answers, no acknowledgements)
//   flood FILE...          the files' messages in turn, without end, at full speed
//   parallel N FILE...     N messages (the files' in turn) on N streams opened at once, their
//                          bytes sent interleaved, then keep the connection open
//
// Runs until SIGINT or SIGTERM. Exit status 0 after a signal, 2 for a usage error, 1 otherwise.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quic_test_server.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "quic_test_server: " << why << "\n"
              << "usage: quic_test_server --cert PEM --key PEM [--port-file PATH] [--record PATH]\n"
              << "                        [--interval-ms N] [--answer TEXT] [--alpn NAME]\n"
              << "                        [--listen ADDR] [--close-reason TEXT] MODE [ARGS...]\n";
    return 2;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fixture as a server message: messages as they are, rows and news contexts wrapped.
std::optional<std::string> as_message(const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    const auto& o = v.as_object();
    if (o.contains("type") && o.contains("data")) {
        return boost::json::serialize(v);
    }
    if (o.contains("alert_type_display")) {
        return boost::json::serialize(boost::json::object{{"type", "Alert"}, {"data", v}});
    }
    if (o.contains("has_breaking_news") && o.contains("symbol") && !o.contains("alert_type")) {
        return boost::json::serialize(boost::json::object{{"type", "NewsContext"}, {"data", v}});
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    quic_test::Options options;
    std::string port_file;
    std::string record_file;
    long interval_ms = -1;
    std::string close_reason = "bye";
    std::size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) {
            return usage(a + " needs a value");
        }
        const std::string& v = args[++i];
        if (a == "--cert") {
            options.cert_file = v;
        } else if (a == "--key") {
            options.key_file = v;
        } else if (a == "--port-file") {
            port_file = v;
        } else if (a == "--record") {
            record_file = v;
        } else if (a == "--interval-ms") {
            interval_ms = std::stol(v);
        } else if (a == "--answer") {
            options.answer = v + "\n";
        } else if (a == "--alpn") {
            options.alpn = v;
        } else if (a == "--listen") {
            options.listen = v;
        } else if (a == "--close-reason") {
            close_reason = v;
        } else {
            return usage("unknown option " + a);
        }
    }
    if (options.cert_file.empty() || options.key_file.empty()) {
        return usage("--cert and --key are required");
    }
    if (i >= args.size()) {
        return usage("no mode given");
    }
    const std::string mode = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

    std::vector<std::string> messages;
    std::size_t count = 0;
    if (mode == "replay") {
        if (rest.size() != 1) {
            return usage("replay takes one directory");
        }
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(rest[0])) {
            if (e.path().extension() == ".json") {
                files.push_back(e.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            if (auto text = read_file(f.string())) {
                if (auto m = as_message(*text)) {
                    messages.push_back(*m);
                }
            }
        }
        if (messages.empty()) {
            return usage("no usable fixtures in " + rest[0]);
        }
    } else {
        std::size_t first = 0;
        if (mode == "close-after" || mode == "burst" || mode == "silent-after" ||
            mode == "parallel") {
            if (rest.empty()) {
                return usage(mode + " needs a count");
            }
            count = std::stoul(rest[0]);
            first = 1;
        } else if (mode != "send" && mode != "flood") {
            return usage("unknown mode " + mode);
        }
        for (std::size_t k = first; k < rest.size(); ++k) {
            auto text = read_file(rest[k]);
            if (!text) {
                return usage("cannot read " + rest[k]);
            }
            messages.push_back(*text);
        }
        if (messages.empty()) {
            return usage(mode + " needs message files");
        }
    }
    const auto pause = std::chrono::milliseconds(interval_ms >= 0   ? interval_ms
                                                 : mode == "replay" ? 1000
                                                                    : 0);
    std::vector<quic_test::Step> script;
    auto add = [&](const std::string& m) {
        script.push_back(quic_test::Step::message(m));
        if (pause.count() > 0) {
            script.push_back(quic_test::Step::wait(pause));
        }
    };
    if (mode == "replay") {
        for (const auto& m : messages) {
            add(m);
        }
        options.loop = true;
    } else if (mode == "send") {
        for (const auto& m : messages) {
            add(m);
        }
    } else if (mode == "flood") {
        for (const auto& m : messages) {
            add(m);
        }
        options.loop = true;
    } else if (mode == "parallel") {
        for (std::size_t k = 0; k < count; ++k) {
            script.push_back(quic_test::Step::message(messages[k % messages.size()]));
        }
        options.interleave = true;
    } else {
        for (std::size_t k = 0; k < count; ++k) {
            add(messages[k % messages.size()]);
        }
        if (mode == "close-after") {
            script.push_back(quic_test::Step::close(0, close_reason));
        } else if (mode == "silent-after") {
            script.push_back(quic_test::Step::silent());
        }
    }
    options.scripts.push_back(std::move(script));

    std::mutex record_mutex;
    std::ofstream record;
    if (!record_file.empty()) {
        record.open(record_file, std::ios::app);
        if (!record) {
            return usage("cannot open " + record_file);
        }
    }
    options.on_event = [&](const quic_test::Event& ev) {
        if (!record.is_open()) {
            return;
        }
        boost::json::object line;
        line["connection"] = ev.connection;
        line["event"] = ev.kind;
        if (ev.kind == "close") {
            line["code"] = ev.code;
            line["application"] = ev.application_close;
        }
        line["data"] = ev.data;
        std::lock_guard lock(record_mutex);
        record << boost::json::serialize(line) << "\n";
        record.flush();
    };

    // Signals are taken by sigwait on the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    quic_test::QuicTestServer server(std::move(options));
    if (auto err = server.start()) {
        std::cerr << "quic_test_server: " << *err << "\n";
        return 1;
    }
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        {
            std::ofstream out(tmp);
            out << server.port() << "\n";
        }
        std::filesystem::rename(tmp, port_file);
    }
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    if (record.is_open()) {
        boost::json::object line;
        line["connection"] = 0;
        line["event"] = "streams";
        line["count"] = server.streams_opened();
        record << boost::json::serialize(line) << "\n";
        record.flush();
    }
    return 0;
}
