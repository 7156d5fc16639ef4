/*
 * Runs a scripted QUIC server for tests on its own io_context thread. Datagrams on a UDP socket
 * bound to an ephemeral port go to one Connection per peer endpoint, which drives ngtcp2 over a
 * GnuTLS session. When the client sends its first newline-terminated line on its bidirectional
 * stream, the connection writes the configured answer there and then plays its script. Stream and
 * Reset steps each open a server unidirectional stream, Close and Silent wait until all written
 * data is acknowledged, and Pause delays the next step. Events, opened-stream counts and the
 * stream allowance are kept under a mutex so the test thread can read them or wait on them.
 */
#include "quic_test_server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quic_test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// GnuTLS priority string that allows only TLS 1.3 with the listed AEAD ciphers and groups; QUIC
// does not use the TLS 1.3 middlebox compatibility mode, so it is disabled.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Uses steady_clock nanoseconds, the same clock arm() converts back into a timer deadline, so
// ngtcp2 expiry timestamps map directly onto asio times.
ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Random bytes from GnuTLS, used for connection IDs, stateless reset tokens and ngtcp2's rand
// callback.
void rnd(std::uint8_t* p, std::size_t n) {
    gnutls_rnd(GNUTLS_RND_RANDOM, p, n);
}

// 4-byte big-endian length prefix, the same layout the frame reader test builds.
std::string be32(std::uint32_t n) {
    std::string out(4, '\0');
    out[0] = static_cast<char>((n >> 24) & 0xff);
    out[1] = static_cast<char>((n >> 16) & 0xff);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
    return out;
}

}  // namespace

// The prefix carries the true text length, and FIN follows the bytes.
Step Step::message(const std::string& text) {
    return raw(be32(static_cast<std::uint32_t>(text.size())) + text, true);
}
// The prefix can disagree with the text, e.g. announcing 10 while sending 3 bytes, to produce a
// frame whose length is wrong.
Step Step::announced(std::uint32_t length, const std::string& text) {
    return raw(be32(length) + text, true);
}
// No prefix is added; fin decides whether the stream is finished after the bytes.
Step Step::raw(std::string bytes, bool fin) {
    Step s;
    s.kind = Kind::Stream;
    s.bytes = std::move(bytes);
    s.fin = fin;
    return s;
}
// The partial bytes are sent without FIN, and then flush shuts down the stream's write side.
Step Step::reset(std::string partial) {
    Step s;
    s.kind = Kind::Reset;
    s.bytes = std::move(partial);
    return s;
}
// Application-level CONNECTION_CLOSE with this code and reason, written only once all earlier data
// is acknowledged.
Step Step::close(std::uint64_t code, std::string reason) {
    Step s;
    s.kind = Kind::Close;
    s.code = code;
    s.reason = std::move(reason);
    return s;
}
// After earlier data is acknowledged, the connection stops reading, writing and arming timers.
Step Step::silent() {
    Step s;
    s.kind = Kind::Silent;
    return s;
}
// Delays the following step by pause using pause_timer.
Step Step::wait(std::chrono::milliseconds pause) {
    Step s;
    s.kind = Kind::Pause;
    s.pause = pause;
    return s;
}

struct Connection;

// Fields above the mutex are used only by the io thread once start has run; events, opened and
// max_left are guarded by mutex because the test thread reads them.
struct QuicTestServer::Impl {
    explicit Impl(Options o) : options(std::move(o)), socket(io) {}

    Options options;
    asio::io_context io;
    udp::socket socket;
    udp::endpoint local;
    udp::endpoint from;
    // 65536 bytes holds any UDP datagram; from is filled by async_receive_from with the sender of
    // the datagram in rxbuf.
    std::array<std::uint8_t, 65536> rxbuf{};
    std::thread thread;
    gnutls_certificate_credentials_t cred = nullptr;
    std::map<udp::endpoint, std::shared_ptr<Connection>> conns;
    // Connections are numbered from 1 in arrival order, and that number chooses the script.
    int connection_count = 0;
    std::size_t resume_at = 0;  // resume: the first step no connection has started
    bool stopping = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> events;
    std::uint64_t opened = 0;
    std::uint64_t max_left = 0;

    // The on_event callback runs first, on the io thread and outside the lock; then the event is
    // stored and every wait_for caller is woken.
    void emit(Event ev) {
        if (options.on_event) {
            options.on_event(ev);
        }
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(ev));
        }
        changed.notify_all();
    }

    void receive();
    void on_datagram(std::size_t len);
};

// One per peer endpoint, held by conns; each async handler captures shared_from_this, so the
// object outlives its erasure from the map until those handlers finish.
struct Connection : std::enable_shared_from_this<Connection> {
    // Bytes queued for one stream: sent counts bytes ngtcp2 has accepted, acked is the highest
    // acknowledged end offset, and reset_after ends the stream with a reset instead of FIN.
    struct Out {
        std::string data;
        std::uint64_t sent = 0;
        bool fin = false;
        bool fin_sent = false;
        bool reset_after = false;
        std::uint64_t acked = 0;
    };

    Connection(QuicTestServer::Impl& s, udp::endpoint p, int n)
        : server(s),
          peer(p),
          index(n),
          timer(s.io),
          pause_timer(s.io),
          step(s.options.resume ? s.resume_at : 0) {}
    // init can fail partway, so either handle may still be null here.
    ~Connection() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (session != nullptr) {
            gnutls_deinit(session);
        }
    }

    QuicTestServer::Impl& server;
    udp::endpoint peer;
    udp::endpoint local;
    int index;
    asio::steady_timer timer;
    asio::steady_timer pause_timer;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    // Passed to GnuTLS as the session pointer so the ngtcp2 crypto helpers and the ClientHello
    // hook can reach this Connection; the Connection is heap-allocated, so the address stays
    // fixed.
    ngtcp2_crypto_conn_ref ref{};
    std::array<std::uint8_t, 1500> txbuf{};

    std::map<std::int64_t, Out> out;
    std::int64_t last_served = -1;  // interleaving: the stream written last
    // Id of the first client-initiated bidirectional stream seen, or -1 before any arrives.
    std::int64_t control = -1;
    std::string control_in;
    bool answered = false;
    bool closed = false;
    bool silent = false;
    bool pausing = false;
    std::size_t step = 0;
    // Bytes received since the last read, returned to connection- and stream-level flow control in
    // after_read.
    std::uint64_t credit = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> stream_credit;
    std::vector<std::string> lines;

    // Connection n plays scripts[n-1], and connections beyond the last script reuse the last one;
    // with 2 scripts, connection 3 plays scripts[1]. With no scripts, an empty static list is
    // returned.
    const std::vector<Step>& script() const {
        static const std::vector<Step> none;
        const auto& all = server.options.scripts;
        if (all.empty()) {
            return none;
        }
        return all[std::min<std::size_t>(static_cast<std::size_t>(index - 1), all.size() - 1)];
    }

    // The path points into local and peer, so it is valid only while this Connection lives.
    ngtcp2_path path() {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
        p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer.data());
        p.remote.addrlen = static_cast<ngtcp2_socklen>(peer.size());
        return p;
    }

    static Connection* self(void* u) { return static_cast<Connection*>(u); }

    // Every byte counts toward flow-control credit. Low bits 00 in a QUIC stream id mean
    // client-initiated bidirectional. Control bytes are cut into lines that keep their newline,
    // and a trailing partial line waits in control_in; for example, "a\nb" yields "a\n" and keeps
    // "b".
    static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                                   const std::uint8_t* data, std::size_t len, void* u, void*) {
        auto* c = self(u);
        c->credit += len;
        c->stream_credit.emplace_back(id, len);
        if (c->control < 0 && (id & 0x3) == 0) {
            c->control = id;
        }
        if (id == c->control) {
            c->control_in.append(reinterpret_cast<const char*>(data), len);
            std::size_t nl;
            while ((nl = c->control_in.find('\n')) != std::string::npos) {
                c->lines.push_back(c->control_in.substr(0, nl + 1));
                c->control_in.erase(0, nl + 1);
            }
        }
        return 0;
    }

    // Keeps the largest acknowledged end offset, which all_acked compares with the stream's data
    // size.
    static int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                        void* u, void*) {
        auto* c = self(u);
        auto it = c->out.find(id);
        if (it != c->out.end()) {
            it->second.acked = std::max(it->second.acked, offset + len);
        }
        return 0;
    }

    // Closed streams are only recorded here; after_read erases them from out once ngtcp2 has
    // returned from reading the packet.
    static int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* u,
                               void*) {
        self(u)->closed_streams.push_back(id);
        return 0;
    }
    std::vector<std::int64_t> closed_streams;

    static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        rnd(dest, len);
    }
    // Fills a random connection ID of the requested length and a random stateless reset token.
    static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                          void*) {
        rnd(cid->data, len);
        cid->datalen = len;
        rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) {
        return static_cast<Connection*>(r->user_data)->conn;
    }

    // Refuses a client that offers no ALPN or not ours.
    static int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                                 const gnutls_datum_t*) {
        // The session pointer is the ref that init set, and its user_data is the Connection; the
        // hook runs after the ClientHello is processed, and its error return aborts the handshake.
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* c = static_cast<Connection*>(ref->user_data);
        gnutls_datum_t selected{};
        if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
            std::string_view(reinterpret_cast<char*>(selected.data), selected.size) !=
                c->server.options.alpn) {
            return GNUTLS_E_NO_APPLICATION_PROTOCOL;
        }
        return 0;
    }

    // Creates the GnuTLS server session and then the ngtcp2 server connection from the client's
    // Initial header. On false, on_datagram drops the Connection, and the destructor frees
    // whatever was created.
    bool init(const ngtcp2_pkt_hd& hd) {
        local = server.local;
        if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA |
                                      GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
            session = nullptr;
            return false;
        }
        gnutls_priority_set_direct(session, PRIORITY, nullptr);
        if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) {
            return false;
        }
        ref.get_conn = &Connection::get_conn;
        ref.user_data = this;
        // Must be set before any handshake data is processed, so get_conn and the hook can find
        // this Connection.
        gnutls_session_set_ptr(session, &ref);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, server.cred);
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(server.options.alpn.data()),
                            static_cast<unsigned>(server.options.alpn.size())};
        // Only the configured ALPN is offered.
        gnutls_alpn_set_protocols(session, &alpn, 1, 0);
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           &Connection::client_hello_hook);

        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = &Connection::cb_rand;
        cb.get_new_connection_id = &Connection::cb_new_cid;
        cb.recv_stream_data = &Connection::cb_recv_stream_data;
        cb.acked_stream_data_offset = &Connection::cb_acked;
        cb.stream_close = &Connection::cb_stream_close;

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The client may open up to 4 bidirectional streams and no unidirectional ones, with 1 MiB
        // per stream and 4 MiB for the whole connection.
        params.initial_max_streams_bidi = 4;
        params.initial_max_streams_uni = 0;
        params.initial_max_stream_data_bidi_remote = 1 << 20;
        params.initial_max_data = 4 << 20;
        // Converts the idle timeout from milliseconds to ngtcp2's nanosecond units.
        params.max_idle_timeout =
            static_cast<ngtcp2_duration>(server.options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
        // A server must echo the client's first destination CID in its transport parameters.
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        rnd(params.stateless_reset_token, sizeof(params.stateless_reset_token));

        ngtcp2_cid scid;
        // The server chooses a random 16-byte connection ID for itself.
        scid.datalen = 16;
        rnd(scid.data, scid.datalen);
        const ngtcp2_path p = path();
        // The client's source CID becomes our destination CID; this is passed as user data, which
        // self() recovers in each callback.
        if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                   nullptr, this) != 0) {
            conn = nullptr;
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn, session);
        return true;
    }

    // Any send error is discarded.
    void send(const std::uint8_t* data, std::size_t len) {
        boost::system::error_code ec;
        server.socket.send_to(asio::buffer(data, len), peer, 0, ec);
    }

    // The map erase is posted so the current call chain finishes before the map drops its
    // reference; stop passes false because it clears the map itself.
    void finish(bool remove = true) {
        closed = true;
        timer.cancel();
        pause_timer.cancel();
        if (remove) {
            asio::post(server.io, [s = shared_from_this()] { s->server.conns.erase(s->peer); });
        }
    }

    // Closed or silent connections drop every packet, so the client gets no reply.
    void on_packet(const std::uint8_t* data, std::size_t len) {
        if (closed || silent) {
            return;
        }
        const ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ns());
        // DRAINING means the peer sent CONNECTION_CLOSE; its reason, code, and whether it was
        // application-level are recorded as a close event.
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(conn, &cc);
            Event ev{
                index, "close",
                std::string(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0),
                cc.error_code, cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION};
            server.emit(std::move(ev));
            finish();
            return;
        }
        // Any other read error ends the connection. Crypto failures are also reported as
        // tls-error, and the CONNECTION_CLOSE carries the TLS alert when there is one, otherwise
        // the library error.
        if (rv != 0) {
            if (rv == NGTCP2_ERR_CRYPTO) {
                server.emit(Event{index, "tls-error", ngtcp2_strerror(rv)});
            }
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            if (rv == NGTCP2_ERR_CRYPTO && alert != 0) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr,
                                                                            0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(),
                                                              txbuf.size(), &ccerr, now_ns());
            if (n > 0) {
                send(txbuf.data(), static_cast<std::size_t>(n));
            }
            finish();
            return;
        }
        after_read();
    }

    // Returns flow-control credit, drops closed streams and emits control lines, in that order.
    // The first line ever received queues the answer on the control stream and starts the script;
    // then the queued data is written.
    void after_read() {
        if (credit > 0) {
            ngtcp2_conn_extend_max_offset(conn, credit);
            credit = 0;
        }
        for (auto [id, n] : stream_credit) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, n);
        }
        stream_credit.clear();
        for (auto id : closed_streams) {
            out.erase(id);
        }
        closed_streams.clear();
        for (auto& line : lines) {
            server.emit(Event{index, "control", line});
        }
        const bool first_line = !lines.empty();
        lines.clear();
        if (first_line && !answered) {
            answered = true;
            auto& o = out[control];
            // The answer goes on the client's bidirectional stream without FIN, since Out::fin
            // defaults to false.
            o.data = server.options.answer;
            advance();
        }
        advance();
        flush();
    }

    // Everything written so far has arrived (a close or silence waits for it).
    bool all_acked() const {
        for (const auto& [sid, st] : out) {
            if (st.acked < st.data.size()) {
                return false;
            }
        }
        return true;
    }

    // resume_at only grows, so it records the furthest step any connection has started.
    void next_step() {
        ++step;
        if (server.options.resume) {
            server.resume_at = std::max(server.resume_at, step);
        }
    }

    // Plays steps until one must wait: no unidirectional stream allowance left, unacknowledged
    // data before a Close or Silent step, a pause, or the end of the script. With loop, the script
    // restarts at step 0 unless it is empty. Stream and Reset steps only queue bytes; flush writes
    // them.
    void advance() {
        if (!answered || closed || silent || pausing) {
            return;
        }
        const auto& s = script();
        while (!closed && !silent && !pausing) {
            if (step >= s.size()) {
                if (!server.options.loop || s.empty()) {
                    return;
                }
                step = 0;
            }
            const Step& st = s[step];
            switch (st.kind) {
                case Step::Kind::Stream:
                case Step::Kind::Reset: {
                    // The largest allowance seen is what max_streams_left_seen reports.
                    const std::uint64_t left = ngtcp2_conn_get_streams_uni_left(conn);
                    {
                        std::lock_guard lock(server.mutex);
                        server.max_left = std::max(server.max_left, left);
                    }
                    if (left == 0) {
                        return;  // waiting for the client to grant another stream
                    }
                    std::int64_t id = -1;
                    if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) {
                        return;
                    }
                    {
                        std::lock_guard lock(server.mutex);
                        ++server.opened;
                    }
                    auto& o = out[id];
                    o.data = st.bytes;
                    // Only a Stream step can carry FIN; a Reset step's stream ends through the
                    // shutdown in flush.
                    o.fin = st.kind == Step::Kind::Stream && st.fin;
                    o.reset_after = st.kind == Step::Kind::Reset;
                    next_step();
                    break;
                }
                case Step::Kind::Close: {
                    if (!all_acked()) {
                        return;
                    }
                    // Pending frames go out before the close packet is written.
                    flush();
                    ngtcp2_connection_close_error ccerr;
                    ngtcp2_connection_close_error_default(&ccerr);
                    ngtcp2_connection_close_error_set_application_error(
                        &ccerr, st.code, reinterpret_cast<const std::uint8_t*>(st.reason.data()),
                        st.reason.size());
                    ngtcp2_path_storage ps;
                    ngtcp2_path_storage_zero(&ps);
                    ngtcp2_pkt_info pi{};
                    const auto n = ngtcp2_conn_write_connection_close(
                        conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ccerr, now_ns());
                    if (n > 0) {
                        send(txbuf.data(), static_cast<std::size_t>(n));
                    }
                    // The step is counted before finishing, so with resume a reconnecting client
                    // starts after this close.
                    next_step();
                    finish();
                    return;
                }
                case Step::Kind::Silent:
                    if (!all_acked()) {
                        return;
                    }
                    flush();
                    next_step();
                    // The connection stays in conns, but on_packet, flush and arm now do nothing
                    // for it.
                    silent = true;
                    timer.cancel();
                    return;
                // The step is counted before waiting. When the timer fires, play continues and
                // data is flushed; after finish cancels the timer, ec is set and nothing runs.
                case Step::Kind::Pause: {
                    next_step();
                    pausing = true;
                    pause_timer.expires_after(st.pause);
                    pause_timer.async_wait([s = shared_from_this()](boost::system::error_code ec) {
                        if (ec) {
                            return;
                        }
                        s->pausing = false;
                        s->advance();
                        s->flush();
                    });
                    return;
                }
            }
        }
    }

    // Writes packets until ngtcp2 has nothing more to send, offering at most one stream per write
    // call. WRITE_MORE lets ngtcp2 add more stream data to the same packet. Streams in blocked are
    // skipped for the rest of this call.
    void flush() {
        if (closed || silent) {
            return;
        }
        const ngtcp2_tstamp ts = now_ns();
        std::set<std::int64_t> blocked;
        for (;;) {
            std::int64_t id = -1;
            Out* o = nullptr;
            // A stream is pending while it has unsent bytes or an unsent FIN and is not blocked.
            auto pending = [&](std::int64_t sid, const Out& st) {
                return (st.sent < st.data.size() || (st.fin && !st.fin_sent)) &&
                       !blocked.contains(sid);
            };
            // In turn: the first stream with bytes to send after the one served last.
            const auto from =
                server.options.interleave ? out.upper_bound(last_served) : out.begin();
            for (auto it = from; it != out.end(); ++it) {
                if (pending(it->first, it->second)) {
                    id = it->first;
                    o = &it->second;
                    break;
                }
            }
            for (auto it = out.begin(); o == nullptr && it != from; ++it) {
                if (pending(it->first, it->second)) {
                    id = it->first;
                    o = &it->second;
                }
            }
            if (o != nullptr) {
                last_served = id;
            }
            ngtcp2_vec vec{};
            // With no stream chosen (id -1 and no data), ngtcp2 writes only acknowledgements and
            // control frames.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (o != nullptr) {
                vec.base = reinterpret_cast<std::uint8_t*>(o->data.data()) + o->sent;
                vec.len = o->data.size() - o->sent;
                if (o->fin) {
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            // nd is set to the number of stream bytes ngtcp2 accepted; it stays negative when none
            // were accepted.
            ngtcp2_ssize nd = -1;
            const auto n =
                ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &nd,
                                          flags, id, o ? &vec : nullptr, o ? 1 : 0, ts);
            // Once a reset_after stream has all its bytes out, it is blocked, so nothing more is
            // written to it before its reset.
            auto account = [&] {
                if (o != nullptr && nd >= 0) {
                    o->sent += static_cast<std::uint64_t>(nd);
                    if (o->fin && o->sent == o->data.size()) {
                        o->fin_sent = true;
                    }
                    if (o->reset_after && o->sent == o->data.size()) {
                        blocked.insert(id);
                    }
                }
            };
            if (n < 0) {
                // The packet is not finished yet, so the loop goes round to add more data to it.
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    account();
                    continue;
                }
                // Streams that cannot take data now are skipped for this call, while the other
                // streams keep going.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                    n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    blocked.insert(id);
                    continue;
                }
                // Any other write error ends the connection without sending a close packet.
                finish();
                return;
            }
            account();
            // Zero means ngtcp2 has nothing more to send at this time.
            if (n == 0) {
                break;
            }
            send(txbuf.data(), static_cast<std::size_t>(n));
        }
        // Reset the streams whose partial bytes are out.
        bool reset_any = false;
        for (auto& [sid, st] : out) {
            if (st.reset_after && st.sent == st.data.size()) {
                st.reset_after = false;
                st.acked = st.data.size();  // abandoned: nothing more to wait for
                // The stream is shut down with error code 7, and reset_after is cleared so each
                // stream is reset only once.
                ngtcp2_conn_shutdown_stream_write(conn, sid, 7);
                reset_any = true;
            }
        }
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        // Flushes again so the reset frames go out now; the recursion ends because reset_after is
        // now cleared.
        if (reset_any) {
            flush();
            return;
        }
        arm();
    }

    // Schedules the timer for ngtcp2's next expiry; UINT64_MAX means nothing is pending.
    void arm() {
        if (closed || silent) {
            return;
        }
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            return;
        }
        timer.expires_at(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(expiry))));
        timer.async_wait([s = shared_from_this()](boost::system::error_code ec) {
            if (ec || s->closed || s->silent) {
                return;
            }
            // An expiry error, such as the idle timeout, is recorded as an end event, and the
            // connection is dropped without a close packet.
            const int rv = ngtcp2_conn_handle_expiry(s->conn, now_ns());
            if (rv != 0) {
                s->server.emit(Event{s->index, "end", ngtcp2_strerror(rv)});
                s->finish();
                return;
            }
            s->advance();
            s->flush();
        });
    }
};

// Re-arms after every datagram, including after receive errors; it stops only when the socket is
// closed or stopping is set.
void QuicTestServer::Impl::receive() {
    socket.async_receive_from(asio::buffer(rxbuf), from,
                              [this](boost::system::error_code ec, std::size_t n) {
                                  if (ec == asio::error::operation_aborted || stopping) {
                                      return;
                                  }
                                  if (!ec) {
                                      on_datagram(n);
                                  }
                                  receive();
                              });
}

// A datagram from an unknown endpoint must pass ngtcp2_accept as a client Initial, or it is
// dropped. The connection number is used up even if init then fails. Replies are flushed only
// while the connection is still open.
void QuicTestServer::Impl::on_datagram(std::size_t len) {
    auto it = conns.find(from);
    if (it == conns.end()) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, rxbuf.data(), len) != 0) {
            return;
        }
        auto c = std::make_shared<Connection>(*this, from, ++connection_count);
        if (!c->init(hd)) {
            return;
        }
        emit(Event{c->index, "open", ""});
        it = conns.emplace(from, c).first;
    }
    auto c = it->second;
    c->on_packet(rxbuf.data(), len);
    if (!c->closed) {
        c->flush();
    }
}

QuicTestServer::QuicTestServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// stop joins the io thread before the credentials are freed, since every session uses them.
QuicTestServer::~QuicTestServer() {
    stop();
    if (impl_->cred != nullptr) {
        gnutls_certificate_free_credentials(impl_->cred);
    }
}

// Loads the certificate and key, binds port 0 to get an ephemeral port, and starts the io thread.
// It returns an error message, or nullopt on success. The receive is queued before io.run, so run
// has work and does not return at once.
std::optional<std::string> QuicTestServer::start() {
    auto& d = *impl_;
    if (gnutls_certificate_allocate_credentials(&d.cred) != 0) {
        return "cannot allocate credentials";
    }
    if (int rv = gnutls_certificate_set_x509_key_file(
            d.cred, d.options.cert_file.c_str(), d.options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
        rv < 0) {
        return std::string("cannot load certificate/key: ") + gnutls_strerror(rv);
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(d.options.listen, ec);
    if (ec) {
        return "bad listen address " + d.options.listen + ": " + ec.message();
    }
    d.socket.open(address.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) {
        d.socket.bind(udp::endpoint(address, 0), ec);
    }
    if (!ec) {
        d.local = d.socket.local_endpoint(ec);
    }
    if (ec) {
        return ec.message();
    }
    d.receive();
    d.thread = std::thread([&d] { d.io.run(); });
    return std::nullopt;
}

// Closing the socket and finishing every connection happen on the io thread; io.run returns once
// no handlers remain, and then the join completes. If the thread is not joinable, start never ran
// or stop already did.
void QuicTestServer::stop() {
    auto& d = *impl_;
    if (!d.thread.joinable()) {
        return;
    }
    asio::post(d.io, [&d] {
        d.stopping = true;
        boost::system::error_code ec;
        d.socket.close(ec);
        for (auto& [ep, c] : d.conns) {
            c->finish(false);
        }
        d.conns.clear();
    });
    d.thread.join();
}

// Meaningful only after start has bound the socket.
std::uint16_t QuicTestServer::port() const {
    return impl_->local.port();
}

std::vector<Event> QuicTestServer::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

// The predicate is checked under the mutex, first at once and then after each emitted event; the
// result is false if the timeout passes while it is still false.
bool QuicTestServer::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->events); });
}

std::uint64_t QuicTestServer::streams_opened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

std::uint64_t QuicTestServer::max_streams_left_seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_left;
}

}  // namespace quic_test
