// Baseline tools for the RabbitMQ figures, on plain rabbitmq-c:
//   bare_amqp publish URL EXCHANGE COUNT FILE...  publishes COUNT bodies (the files in turn)
//   bare_amqp consume URL QUEUE COUNT PREFETCH    receives and acknowledges COUNT deliveries,
//                                                 prints "<count> <seconds first..last>"
//   bare_amqp watch URL QUEUE TIMEOUT_S           polls the queue's ready count; prints
//                                                 "<start> <seconds from the first drop to empty>"
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Prints the failing step to stderr and ends the process with status 1. Each tool stops at its
// first error and does not retry, so a figure is printed only for a run that completed.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bare_amqp: %s\n", what);
    std::exit(1);
}

// Any reply other than a normal one ends the process through die. That covers both a library error
// and a broker close, such as a passive declare of a missing queue.
void check(amqp_rpc_reply_t r, const char* what) {
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        die(what);
    }
}

// Opens a connection with one channel, number 1, which every call below uses. amqp_parse_url
// writes into the buffer it parses and leaves info pointing into it, so the URL is copied first.
// Login asks for channel_max 0, a 131072-byte frame maximum and heartbeat 0.
amqp_connection_state_t open(const char* url) {
    std::string copy(url);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) {
        die("bad URL");
    }
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
        die("cannot connect");
    }
    check(amqp_login(conn, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                     info.password),
          "login");
    amqp_channel_open(conn, 1);
    check(amqp_get_rpc_reply(conn), "channel");
    return conn;
}

// Closes channel 1, then the connection, then frees the connection state. The close replies are
// not checked.
void close(amqp_connection_state_t conn) {
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Reads the whole file in binary mode into one string, used as a message body exactly as stored.
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// All bodies are read before connecting, so file reads stay out of the publishing loop.
int publish(const char* url, const char* exchange, long count, char** files, int nfiles) {
    std::vector<std::string> bodies;
    for (int i = 0; i < nfiles; ++i) {
        bodies.push_back(slurp(files[i]));
    }
    amqp_connection_state_t conn = open(url);
    amqp_basic_properties_t props{};
    // Only the content-type property is set; delivery mode and headers are left at their defaults.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    for (long i = 0; i < count; ++i) {
        // Bodies are used in turn. With 3 files and COUNT 7, the files sent are 0,1,2,0,1,2,0.
        const std::string& b = bodies[static_cast<std::size_t>(i) % bodies.size()];
        // Publishes with an empty routing key, and with mandatory and immediate off. There are no
        // publisher confirms, so a nonzero status reflects only a client-side send failure.
        if (amqp_basic_publish(conn, 1, amqp_cstring_bytes(exchange), amqp_empty_bytes, 0, 0,
                               &props, amqp_bytes_t{b.size(), const_cast<char*>(b.data())}) !=
            AMQP_STATUS_OK) {
            die("publish");
        }
    }
    close(conn);
    return 0;
}

int consume(const char* url, const char* queue, long count, int prefetch) {
    amqp_connection_state_t conn = open(url);
    // The prefetch count limits unacknowledged deliveries on channel 1. It is cast to uint16_t, so
    // 65536 would become 0.
    amqp_basic_qos(conn, 1, 0, static_cast<uint16_t>(prefetch), 0);
    check(amqp_get_rpc_reply(conn), "qos");
    // Uses no_local 0, no_ack 0 (explicit acknowledgements) and exclusive 0, with an empty
    // consumer tag so the broker picks one.
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue), amqp_empty_bytes, 0, 0, 0,
                       amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "consume");
    Clock::time_point first;
    long got = 0;
    while (got < count) {
        // Lets rabbitmq-c free the buffers of the previous envelope, so memory does not grow with
        // COUNT.
        amqp_maybe_release_buffers(conn);
        amqp_envelope_t env;
        // Blocks with no timeout until a delivery arrives or an error occurs.
        check(amqp_consume_message(conn, &env, nullptr, 0), "receive");
        // Timing starts at the first delivery, not at the consume call. The printed seconds
        // therefore span the first delivery to the last acknowledgement, excluding the wait for
        // the first message.
        if (got++ == 0) {
            first = Clock::now();
        }
        // Acknowledges each delivery on its own (multiple = 0).
        amqp_basic_ack(conn, 1, env.delivery_tag, 0);
        amqp_destroy_envelope(&env);
    }
    const double s = std::chrono::duration<double>(Clock::now() - first).count();
    std::printf("%ld %.6f\n", got, s);
    close(conn);
    return 0;
}

// Ready messages in the queue (passive declare).
long ready(amqp_connection_state_t conn, const char* queue) {
    // Uses passive = 1, so the queue is neither created nor changed. message_count counts ready
    // messages only, not delivered but unacknowledged ones.
    auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 1, 0, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "passive declare");
    return static_cast<long>(ok->message_count);
}

int watch(const char* url, const char* queue, double timeout) {
    amqp_connection_state_t conn = open(url);
    // start is the ready count at the first poll. A later poll with a lower count marks the first
    // drop.
    const long start = ready(conn, queue);
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    Clock::time_point dropped;
    bool seen_drop = false;
    while (Clock::now() < deadline) {
        const long n = ready(conn, queue);
        // The drop time is taken only once. The printed span runs from the first poll that saw
        // fewer than start to the first poll that saw zero. Polling every 2 ms plus a round trip
        // bounds the error at each end.
        if (!seen_drop && n < start) {
            dropped = Clock::now();
            seen_drop = true;
        }
        if (n == 0) {
            const double s = std::chrono::duration<double>(Clock::now() - dropped).count();
            std::printf("%ld %.6f\n", start, s);
            std::fflush(stdout);
            close(conn);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reached only when the deadline passes before the queue reads empty.
    die("queue not drained in time");
}

}  // namespace

int main(int argc, char** argv) {
    // With no subcommand, cmd is empty and the usage text is printed.
    const std::string cmd = argc > 1 ? argv[1] : "";
    // Publish needs at least one file: argc >= 6 puts the first file at argv[5]. atol, atoi and
    // atof return 0 for text they cannot parse.
    if (cmd == "publish" && argc >= 6) {
        return publish(argv[2], argv[3], std::atol(argv[4]), argv + 5, argc - 5);
    }
    if (cmd == "consume" && argc == 6) {
        return consume(argv[2], argv[3], std::atol(argv[4]), std::atoi(argv[5]));
    }
    if (cmd == "watch" && argc == 5) {
        return watch(argv[2], argv[3], std::atof(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: bare_amqp publish URL EXCHANGE COUNT FILE... | consume URL QUEUE COUNT "
                 "PREFETCH | watch URL QUEUE TIMEOUT_S\n");
    // Usage errors return 2, apart from the 1 that die returns for runtime failures.
    return 2;
}
