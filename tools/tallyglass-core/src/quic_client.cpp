/*
 * Runs a QUIC client connection over one connected UDP socket, with ngtcp2 for the transport and
 * GnuTLS for the TLS 1.3 handshake, certificate check and ALPN check. connect builds the Impl and
 * sends the first flight. wait then loops on the caller's strand: it flushes queued writes, sets a
 * timer for ngtcp2's next expiry, and waits for a datagram, that timer or a shutdown change,
 * passing packets and expiries back to ngtcp2. The ngtcp2 callbacks only note events in Impl's
 * maps and counters, and apply_pending turns the noted credit into flow-control updates after
 * ngtcp2 returns. Between waits, callers open bidirectional streams to write, accept server
 * unidirectional streams, and read through peek, consume, allow and release.
 */
#include "quic_client.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "peer_text.hpp"

namespace tallyglass_core::quic_consumer {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// GnuTLS priority string: TLS 1.3 only, limited to the listed AEAD ciphers and key-exchange
// groups, with the TLS 1.3 compatibility mode turned off.
constexpr const char* TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Holds the largest UDP payload (65,535 bytes), so a received datagram is never cut short.
constexpr std::size_t MAX_DATAGRAM = 65'536;
// Caps the extra non-blocking receives after one awaited datagram, so a burst of arrivals cannot
// hold off the expiry and write steps of wait.
constexpr int DRAIN_BATCH = 64;

// Steady-clock nanoseconds, the unit of ngtcp2 timestamps; arm_timer converts ngtcp2's expiry back
// onto this same clock, so both must stay on steady_clock.
ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Fills dest from GnuTLS's random generator; used for connection IDs, stateless reset tokens and
// ngtcp2's rand callback.
void random_bytes(std::uint8_t* dest, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
        std::abort();  // the system's random source failed; nothing safe remains to do
    }
}

// True when host parses as an IPv4 or IPv6 address; init then skips SNI, which only carries DNS
// names.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Text of a connection-close error the server sent; its reason escaped and cut for the log.
std::string describe_peer_close(const ngtcp2_connection_close_error& cc) {
    std::string reason;
    // The reason phrase is bytes chosen by the server, so it goes through peer_text::for_log
    // before reaching the text; an empty reason adds nothing.
    if (cc.reason != nullptr && cc.reasonlen > 0) {
        reason = fmt::format(" ({})", quillmere_types_core::peer_text::for_log(std::string_view(
                                          reinterpret_cast<const char*>(cc.reason), cc.reasonlen)));
    }
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return fmt::format("connection closed by the server: application error {}{}",
                               cc.error_code, reason);
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
            // ngtcp2 reports a TLS alert as NGTCP2_CRYPTO_ERROR plus the alert number, so
            // NGTCP2_CRYPTO_ERROR + 42 is shown as TLS alert 42 with GnuTLS's name for it.
            if (cc.error_code >= NGTCP2_CRYPTO_ERROR &&
                cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
                const auto alert =
                    static_cast<gnutls_alert_description_t>(cc.error_code - NGTCP2_CRYPTO_ERROR);
                const char* name = gnutls_alert_get_name(alert);
                return fmt::format("handshake refused by the server: TLS alert {} ({}){}",
                                   cc.error_code - NGTCP2_CRYPTO_ERROR,
                                   name != nullptr ? name : "unknown", reason);
            }
            return fmt::format("connection closed by the server: transport error {:#x}{}",
                               cc.error_code, reason);
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
            return "the server supports no common QUIC version";
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return "connection timed out";
    }
    return "connection closed by the server";
}

}  // namespace

// ngtcp2 callbacks run inside the ngtcp2 calls these methods make and reach this object through
// user_data, so no locking is used. Impl is heap-allocated and never moved, which keeps the raw
// pointers to it held by ngtcp2 and GnuTLS valid.
struct QuicClient::Impl {
    // Bytes received on a stream and not yet read.
    struct InStream {
        std::string data;
        // Set when the server's FIN arrives; the stream's content then ends with the bytes already
        // in data.
        bool fin = false;
        // Set on a stream reset, or when the stream closes without a FIN; peek reports it so a
        // reader stops waiting for more.
        bool reset = false;
        std::uint64_t window = 0;  // the stream's flow-control limit granted so far
    };
    // Bytes written on our stream, kept until acknowledged (ngtcp2 does not copy them).
    struct OutStream {
        // One element per write; ngtcp2 keeps pointers into these bytes until they are
        // acknowledged, so a chunk is dropped only once it is fully acked.
        std::deque<std::string> chunks;
        std::uint64_t base = 0;  // stream offset of chunks.front()
        // Bytes ever queued; base <= sent <= total, and sent - base indexes into chunks.
        std::uint64_t total = 0;
        std::uint64_t sent = 0;   // handed to ngtcp2
        std::uint64_t acked = 0;  // acknowledged, contiguous from 0
    };

    // The socket and timer are created on the strand, so their completions resume the waiting
    // coroutine there.
    Impl(const consumer::TaskStrand& exec, TransportTuning t)
        : executor(exec), socket(exec), timer(exec), tuning(t) {}

    // Frees the connection before the session and the session before the credentials: the
    // connection holds the session as its TLS handle, and the session uses the credentials.
    ~Impl() {
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (cred != nullptr) {
            gnutls_certificate_free_credentials(cred);
        }
    }

    consumer::TaskStrand executor;  // the strand of the task that connected
    udp::socket socket;
    asio::steady_timer timer;
    TransportTuning tuning;
    std::string server_name;
    std::string alpn;
    // Filled by init from the bound socket; path() hands it to ngtcp2.
    udp::endpoint local;
    udp::endpoint remote;
    // Sender of the last datagram; the socket is connected, so this is only written by receives
    // and never checked.
    udp::endpoint rx_from;

    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_conn* conn = nullptr;
    // Set as the GnuTLS session pointer, so ngtcp2's crypto helpers can reach conn through
    // get_conn.
    ngtcp2_crypto_conn_ref conn_ref{};

    // Set by cb_handshake_completed; it gates check_alpn, and whether wait still offers buffered
    // data after a close.
    bool handshake_done = false;
    // Makes check_alpn run its comparison at most once.
    bool alpn_checked = false;
    bool alpn_ok = false;  // the handshake is complete and the server chose our protocol
    // Once set it stays set, and error_text keeps the reason given by the first set_closed.
    bool is_closed = false;
    // Cleared when the shutdown channel can no longer change; wait then stops watching it.
    bool flag_alive = true;
    std::string error_text;

    // Readable streams: server unidirectional ones from cb_stream_open and the read side of our
    // bidirectional ones, kept until release erases them.
    std::map<std::int64_t, InStream> in_streams;
    // Write side of our bidirectional streams; entries are never erased here.
    std::map<std::int64_t, OutStream> out_streams;
    // Server unidirectional stream IDs waiting for accept_uni, in the order ngtcp2 opened them.
    std::deque<std::int64_t> accept_queue;
    // Server unidirectional streams that are done: every index below `uni_done_below`, plus
    // the ones in `uni_done_above` (stream index = id >> 2).
    std::uint64_t uni_done_below = 0;
    // Holds only indexes above the first gap, so it stays small when streams finish roughly in
    // order.
    std::set<std::uint64_t> uni_done_above;
    // Distinct streams marked done; marking the same stream again does not count twice.
    std::uint64_t uni_done_count = 0;
    // Server unidirectional streams granted so far, at most `uni_budget` per connection.
    std::uint64_t uni_granted = 0;
    // Total server unidirectional streams allowed over this connection: streams_per_connection, at
    // least 1.
    std::uint64_t uni_budget = 0;

    // Work noted inside callbacks, done once ngtcp2 has returned.
    std::uint64_t pending_offset_credit = 0;
    // Streams released since the last apply_pending, each owed one unit of stream credit.
    std::size_t pending_uni_grants = 0;

    // on_packet reads the first len bytes from here, so nothing may receive into it again before
    // on_packet returns.
    std::array<std::uint8_t, MAX_DATAGRAM> rxbuf{};
    // Room for one packet per ngtcp2 write; send_datagram sends it at once, so it is reused for
    // every packet.
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2> txbuf{};

    // The returned path points into local and remote, so it is only valid while those endpoints
    // stay unchanged.
    ngtcp2_path path() {
        ngtcp2_path p{};
        p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
        p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
        p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
        p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
        return p;
    }

    // The low two bits of a stream ID give its initiator and direction, and 0x3 means
    // server-initiated unidirectional; IDs 3, 7 and 11 have indexes 0, 1 and 2.
    static bool is_server_uni(std::int64_t id) { return (id & 0x3) == 0x3; }

    // Done if the index is below the contiguous mark, or listed in the set above it.
    bool uni_done(std::int64_t id) const {
        const auto index = static_cast<std::uint64_t>(id) >> 2;
        return index < uni_done_below || uni_done_above.contains(index);
    }

    // Example: marking index 0 moves uni_done_below to 1; index 2 then waits in the set; marking
    // index 1 moves the mark to 2 and then to 3, emptying the set.
    void mark_uni_done(std::int64_t id) {
        const auto index = static_cast<std::uint64_t>(id) >> 2;
        // An index already done returns before counting, so uni_done_count counts each stream
        // once.
        if (index < uni_done_below || !uni_done_above.insert(index).second) {
            return;
        }
        ++uni_done_count;
        while (!uni_done_above.empty() && *uni_done_above.begin() == uni_done_below) {
            uni_done_above.erase(uni_done_above.begin());
            ++uni_done_below;
        }
    }

    // Keeps the first reason, so later failures during teardown do not replace what error()
    // reports.
    void set_closed(std::string why) {
        if (!is_closed) {
            is_closed = true;
            error_text = std::move(why);
        }
    }

    // Callbacks only record credit; this hands it to ngtcp2 once the call that ran them has
    // returned. Called after each successful packet read and from release.
    void apply_pending() {
        if (conn == nullptr) {
            return;
        }
        if (pending_offset_credit > 0) {
            // Returns connection-level credit for every byte received since the last call,
            // including bytes for released streams.
            ngtcp2_conn_extend_max_offset(conn, pending_offset_credit);
            pending_offset_credit = 0;
        }
        // Stream credit is returned for each released stream until the connection's budget is
        // granted; the server cannot open more streams than that on one connection.
        const std::uint64_t grants =
            std::min<std::uint64_t>(pending_uni_grants, uni_budget - uni_granted);
        // Pending grants are cleared even when the budget clips them. Example: budget 10, granted
        // 8, three pending: grants is 2, granted becomes 10, and later releases grant nothing.
        // Granted never passes budget, so the subtraction above cannot wrap.
        pending_uni_grants = 0;
        if (grants > 0) {
            uni_granted += grants;
            ngtcp2_conn_extend_max_streams_uni(conn, grants);
        }
    }

    // Sends one packet on the connected socket, which init made non-blocking, so the strand never
    // waits here.
    void send_datagram(const std::uint8_t* data, std::size_t len) {
        boost::system::error_code ec;
        socket.send(asio::buffer(data, len), 0, ec);
        // A datagram the kernel refuses (full buffer, ICMP report) is lost like any other;
        // the connection retransmits.
    }

    // Builds the text for a failed handshake from the first cause that applies: the certificate
    // verification status, then a TLS alert recorded by ngtcp2, else a bare failure.
    std::string tls_failure() {
        const unsigned status = gnutls_session_get_verify_cert_status(session);
        if (status != 0) {
            gnutls_datum_t out{};
            std::string text = "certificate verification failed";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) ==
                0) {
                text = fmt::format("certificate verification failed: {}",
                                   std::string_view(reinterpret_cast<char*>(out.data), out.size));
                // The printed status is allocated by GnuTLS; it is freed here once its text has
                // been copied into text.
                gnutls_free(out.data);
            }
            return fmt::format("TLS handshake with {} failed: {}", server_name, text);
        }
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert != 0) {
            const char* name =
                gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
            return fmt::format("TLS handshake with {} failed: TLS alert {} ({})", server_name,
                               alert, name != nullptr ? name : "unknown");
        }
        return fmt::format("TLS handshake with {} failed", server_name);
    }

    // Sends a CONNECTION_CLOSE built from `ccerr` (nothing when the connection is already
    // closing or draining).
    void write_close(const ngtcp2_connection_close_error& ccerr) {
        // Also a no-op before the connection exists, so callers can use it on any failure path.
        if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) ||
            ngtcp2_conn_is_in_draining_period(conn)) {
            return;
        }
        // The path storage only receives the path ngtcp2 writes; the connected socket decides
        // where the datagram goes.
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(),
                                                          txbuf.size(), &ccerr, now_ns());
        // A result of zero or below sends nothing; callers still mark the connection closed.
        if (n > 0) {
            send_datagram(txbuf.data(), static_cast<std::size_t>(n));
        }
    }

    // Reports a local library error to the server as a transport close, then records the reason
    // for error().
    void fail_with_liberr(int rv, std::string why) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        write_close(ccerr);
        set_closed(std::move(why));
    }

    // Sorts the read result into: success, the server closing, a TLS failure, a silent drop, or
    // another error, which is sent back to the server as a transport close.
    void on_packet(std::size_t len) {
        if (is_closed) {
            return;
        }
        const ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, rxbuf.data(), len, now_ns());
        if (rv == 0) {
            // Credit the callbacks noted during this read is returned right away.
            apply_pending();
            return;
        }
        // The server sent CONNECTION_CLOSE: nothing is written back, and the server's error
        // becomes the reason.
        if (rv == NGTCP2_ERR_DRAINING) {
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(conn, &cc);
            set_closed(describe_peer_close(cc));
            return;
        }
        if (rv == NGTCP2_ERR_CRYPTO) {
            std::string why = tls_failure();
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            // Uses the TLS alert as the close code when there is one, so the server sees which
            // alert ended the handshake.
            if (alert != 0) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr,
                                                                            0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            }
            write_close(ccerr);
            set_closed(std::move(why));
            return;
        }
        // ngtcp2 asks for the connection to be dropped without a reply, so no close is written.
        if (rv == NGTCP2_ERR_DROP_CONN) {
            set_closed(fmt::format("QUIC connection dropped: {}", ngtcp2_strerror(rv)));
            return;
        }
        fail_with_liberr(rv, fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv)));
    }

    // Lets ngtcp2 handle its timers. Idle and handshake timeouts close without writing anything;
    // any other error closes with a transport error.
    void on_expiry() {
        if (is_closed) {
            return;
        }
        const int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
        if (rv == 0) {
            return;
        }
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            // An idle close before the handshake finished means the server never answered, so it
            // is worded as a connect timeout.
            set_closed(handshake_done ? "connection timed out: the server sent nothing"
                                      : fmt::format("timed out connecting to {}", remote_text()));
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            set_closed(fmt::format("timed out connecting to {}", remote_text()));
            return;
        }
        fail_with_liberr(rv, fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv)));
    }

    std::string remote_text() const {
        return remote.address().is_v6()
                   ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                   : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    }

    // After the handshake: the server must have chosen our application protocol.
    void check_alpn() {
        // Returns at once before the handshake, after the first check, or once closed; wait calls
        // it every round.
        if (!handshake_done || alpn_checked || is_closed) {
            return;
        }
        alpn_checked = true;
        gnutls_datum_t selected{};
        // No selected protocol, or one that differs from alpn, ends the connection with the
        // no_application_protocol alert.
        if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
            std::string_view(reinterpret_cast<char*>(selected.data), selected.size) != alpn) {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
            write_close(ccerr);
            set_closed(fmt::format("the server did not select the application protocol {}", alpn));
            return;
        }
        alpn_ok = true;
    }

    // Hands queued stream bytes to ngtcp2 and sends every packet it builds.
    Result<> flush() {
        // Each pass of the loop writes at most one packet; the loop ends when ngtcp2 returns zero,
        // meaning it has nothing more to send now.
        if (is_closed || conn == nullptr) {
            return {};
        }
        // One timestamp for the whole batch, also passed to update_pkt_tx_time at the end.
        const ngtcp2_tstamp ts = now_ns();
        // Streams that refused data during this flush; skipping them lets the loop move on to
        // other streams or to packets without stream data.
        std::set<std::int64_t> blocked;
        for (;;) {
            std::int64_t stream_id = -1;
            ngtcp2_vec vec{};
            std::size_t vcnt = 0;
            OutStream* out = nullptr;
            // Picks the lowest stream ID with unsent bytes, in std::map order.
            for (auto& [id, o] : out_streams) {
                if (o.sent < o.total && !blocked.contains(id)) {
                    stream_id = id;
                    out = &o;
                    break;
                }
            }
            if (out != nullptr) {
                std::uint64_t off = out->base;
                // Finds the chunk that holds offset sent. Example: base 100, chunks of 50 and 30,
                // sent 160: the first chunk ends at 150, so the second is used with skip 10 and
                // len 20.
                for (auto& chunk : out->chunks) {
                    if (out->sent < off + chunk.size()) {
                        const auto skip = static_cast<std::size_t>(out->sent - off);
                        vec.base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
                        vec.len = chunk.size() - skip;
                        vcnt = 1;
                        break;
                    }
                    off += chunk.size();
                }
            }
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info pi{};
            ngtcp2_ssize ndatalen = -1;
            // The MORE flag asks ngtcp2 to keep filling the packet. With no stream picked (id -1,
            // no vector) it writes only control frames and retransmissions.
            const auto n = ngtcp2_conn_writev_stream(
                conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ndatalen,
                NGTCP2_WRITE_STREAM_FLAG_MORE, stream_id, vcnt ? &vec : nullptr, vcnt, ts);
            if (n < 0) {
                // The stream bytes were taken but the packet has room left, so the loop adds more
                // before the packet is sent.
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    if (out != nullptr && ndatalen > 0) {
                        out->sent += static_cast<std::uint64_t>(ndatalen);
                    }
                    continue;
                }
                // Refusals for a single stream are not fatal; that stream is skipped for the rest
                // of this flush.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                    n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    blocked.insert(stream_id);
                    continue;
                }
                const int rv = static_cast<int>(n);
                std::string why = fmt::format("QUIC write failed: {}", ngtcp2_strerror(rv));
                fail_with_liberr(rv, why);
                return fail(std::move(why));
            }
            // ndatalen counts the stream bytes placed in this packet, and stays -1 when none were.
            if (out != nullptr && ndatalen > 0) {
                out->sent += static_cast<std::uint64_t>(ndatalen);
            }
            if (n == 0) {
                break;
            }
            send_datagram(txbuf.data(), static_cast<std::size_t>(n));
        }
        // Records the send time for ngtcp2's pacing.
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        return {};
    }

    // UINT64_MAX means ngtcp2 has no deadline, so the timer is set to never fire. Any other expiry
    // is in now_ns's steady_clock nanoseconds and converts straight to a time_point.
    void arm_timer() {
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            timer.expires_at(std::chrono::steady_clock::time_point::max());
            return;
        }
        const auto at = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(expiry)));
        timer.expires_at(at);
    }

    // ngtcp2 callbacks: they only record what happened.
    static Impl* self(void* user_data) { return static_cast<Impl*>(user_data); }

    // Only sets the flag; wait checks ALPN afterwards through check_alpn.
    static int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
        self(user_data)->handshake_done = true;
        return 0;
    }

    static int cb_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
        auto* d = self(user_data);
        // Only server unidirectional streams are queued for accept_uni, and a released index is
        // never created again. The window starts at stream_window_uni, the value advertised as
        // initial_max_stream_data_uni.
        if (is_server_uni(stream_id) && !d->uni_done(stream_id)) {
            d->in_streams.try_emplace(stream_id).first->second.window = d->tuning.stream_window_uni;
            d->accept_queue.push_back(stream_id);
        }
        return 0;
    }

    static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                   std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                                   void* user_data, void*) {
        auto* d = self(user_data);
        // Connection credit goes back as bytes arrive: what a stream may buffer is bounded by
        // its own window, and the stream being read must never wait for the others.
        d->pending_offset_credit += datalen;
        // Bytes for a stream with no entry still count toward the connection credit above, so
        // released streams do not use up the connection window.
        auto it = d->in_streams.find(stream_id);
        if (it == d->in_streams.end()) {
            return 0;  // a released stream: its bytes are dropped
        }
        it->second.data.append(reinterpret_cast<const char*>(data), datalen);
        // The bytes in this call were appended first; FIN only marks that nothing follows them.
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
            it->second.fin = true;
        }
        return 0;
    }

    // Buffered bytes are kept; the reset flag tells a reader through peek that no more will come.
    static int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                               void* user_data, void*) {
        auto* d = self(user_data);
        auto it = d->in_streams.find(stream_id);
        if (it != d->in_streams.end()) {
            it->second.reset = true;
        }
        return 0;
    }

    // A stream closing without a FIN is treated as reset; one that ended with FIN keeps only fin,
    // so its data can be read to the end.
    static int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                               void* user_data, void*) {
        auto* d = self(user_data);
        auto it = d->in_streams.find(stream_id);
        if (it != d->in_streams.end() && !it->second.fin) {
            it->second.reset = true;
        }
        return 0;
    }

    // acked keeps the highest acknowledged end seen, and whole chunks at or below it are dropped.
    // Example: base 0, chunks of 50 and 30, ack up to 60: the first chunk goes, base becomes 50,
    // and the second stays.
    static int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id,
                                           std::uint64_t offset, std::uint64_t datalen,
                                           void* user_data, void*) {
        auto* d = self(user_data);
        auto it = d->out_streams.find(stream_id);
        if (it == d->out_streams.end()) {
            return 0;
        }
        auto& o = it->second;
        o.acked = std::max(o.acked, offset + datalen);
        while (!o.chunks.empty() && o.base + o.chunks.front().size() <= o.acked) {
            o.base += o.chunks.front().size();
            o.chunks.pop_front();
        }
        return 0;
    }

    // Routes ngtcp2's random source to GnuTLS.
    static void cb_rand(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
        random_bytes(dest, destlen);
    }

    // Each new connection ID and its stateless reset token are random bytes of the length ngtcp2
    // asks for.
    static int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                        std::size_t cidlen, void*) {
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // ngtcp2's crypto layer calls this with the conn_ref set as the GnuTLS session pointer in
    // init.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Impl*>(ref->user_data)->conn;
    }

    // Sets up the socket, then the TLS session, then the ngtcp2 connection, and flushes to send
    // the first flight. On failure it returns early and leaves whatever was made for the
    // destructor to free.
    Result<> init(const udp::endpoint& server, const std::string& name, std::string_view proto) {
        server_name = name;
        alpn = std::string(proto);
        remote = server;

        // The UDP endpoint: bound to the wildcard address of the server's family, connected
        // to the server so that only its datagrams arrive.
        const bool v6 = server.address().is_v6();
        // Each step runs only while ec is clear, so the first failure is the one reported.
        boost::system::error_code ec;
        socket.open(v6 ? udp::v6() : udp::v4(), ec);
        if (!ec) {
            socket.bind(v6 ? udp::endpoint(asio::ip::address_v6::any(), 0)
                           : udp::endpoint(asio::ip::address_v4::any(), 0),
                        ec);
        }
        if (!ec) {
            // Connecting the UDP socket drops datagrams from any other sender and lets sends omit
            // the address.
            socket.connect(server, ec);
        }
        if (!ec) {
            // Non-blocking so that send_datagram and the drain loop in wait never stall the
            // strand.
            socket.non_blocking(true, ec);
        }
        if (!ec) {
            // The bound local address is part of the path given to ngtcp2.
            local = socket.local_endpoint(ec);
        }
        if (ec) {
            return fail(fmt::format("Cannot open a UDP socket to {} ({}): {}", remote_text(),
                                    v6 ? "IPv6" : "IPv4", ec.message()));
        }

        // TLS: the system's trusted roots, or the file named by SSL_CERT_FILE.
        if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) {
            return fail(gnutls_strerror(rv));
        }
        const char* ca_file = std::getenv("SSL_CERT_FILE");
        // An empty SSL_CERT_FILE counts as unset.
        if (ca_file != nullptr && *ca_file != '\0') {
            const int rv =
                gnutls_certificate_set_x509_trust_file(cred, ca_file, GNUTLS_X509_FMT_PEM);
            if (rv < 0) {
                return fail(fmt::format("Failed to load trusted certificates from {}: {}", ca_file,
                                        gnutls_strerror(rv)));
            }
            // A file that loads but holds zero certificates is refused, since the server's chain
            // could then never verify.
            if (rv == 0) {
                return fail(fmt::format("No trusted certificates found in {}", ca_file));
            }
        } else {
            const int rv = gnutls_certificate_set_x509_system_trust(cred);
            if (rv < 0) {
                return fail(fmt::format("Failed to load the system's trusted certificates: {}",
                                        gnutls_strerror(rv)));
            }
            if (rv == 0) {
                return fail("No trusted certificates found in the system store");
            }
        }
        // On failure session is reset to null, so the destructor skips gnutls_deinit.
        if (int rv = gnutls_init(
                &session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
            rv != 0) {
            session = nullptr;
            return fail(gnutls_strerror(rv));
        }
        if (int rv = gnutls_priority_set_direct(session, TLS_PRIORITY, nullptr); rv != 0) {
            return fail(gnutls_strerror(rv));
        }
        // Lets ngtcp2's crypto helpers drive this session for QUIC.
        if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
            return fail("Failed to configure the TLS session for QUIC");
        }
        // conn_ref points back to this Impl; the unique_ptr built in connect keeps it at one
        // address for the session's lifetime.
        conn_ref.get_conn = &Impl::get_conn;
        conn_ref.user_data = this;
        gnutls_session_set_ptr(session, &conn_ref);
        if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred); rv != 0) {
            return fail(gnutls_strerror(rv));
        }
        // The datum points into the alpn member, which lives as long as the session.
        gnutls_datum_t proto_datum{reinterpret_cast<unsigned char*>(alpn.data()),
                                   static_cast<unsigned>(alpn.size())};
        if (int rv = gnutls_alpn_set_protocols(session, &proto_datum, 1, GNUTLS_ALPN_MANDATORY);
            rv != 0) {
            return fail(gnutls_strerror(rv));
        }
        if (!is_ip_literal(server_name)) {
            if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                                server_name.size());
                rv != 0) {
                return fail(gnutls_strerror(rv));
            }
        }
        // Checks the server's certificate against server_name during the handshake; a failure
        // there is what tls_failure later describes.
        gnutls_session_set_verify_cert(session, server_name.c_str(), 0);

        // The connection.
        ngtcp2_callbacks cb{};
        // The crypto callbacks come from ngtcp2's GnuTLS helper; those from cb_rand on are this
        // class's recording callbacks.
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = &Impl::cb_rand;
        cb.get_new_connection_id = &Impl::cb_get_new_connection_id;
        cb.handshake_completed = &Impl::cb_handshake_completed;
        cb.stream_open = &Impl::cb_stream_open;
        cb.recv_stream_data = &Impl::cb_recv_stream_data;
        cb.stream_reset = &Impl::cb_stream_reset;
        cb.stream_close = &Impl::cb_stream_close;
        cb.acked_stream_data_offset = &Impl::cb_acked_stream_data_offset;

        ngtcp2_cid dcid;
        ngtcp2_cid scid;
        // The first destination ID must be at least NGTCP2_MIN_INITIAL_DCIDLEN bytes; this one is
        // 2 longer, and both IDs are random.
        dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN + 2;
        random_bytes(dcid.data, dcid.datalen);
        scid.datalen = 16;
        random_bytes(scid.data, scid.datalen);

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        settings.max_tx_udp_payload_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;

        // Example: streams_per_connection 0 gives a budget of 1. With max_streams_uni 100 and a
        // budget of 40, all 40 are granted up front and no more are granted later.
        uni_budget = std::max<std::uint64_t>(tuning.streams_per_connection, 1);
        uni_granted = std::min(tuning.max_streams_uni, uni_budget);

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_streams_uni = uni_granted;
        // The server may not open bidirectional streams; only streams this client opens carry data
        // both ways.
        params.initial_max_streams_bidi = 0;
        params.initial_max_stream_data_uni = tuning.stream_window_uni;
        params.initial_max_stream_data_bidi_local = tuning.stream_window_bidi;
        params.initial_max_stream_data_bidi_remote = 0;
        // Connection window; credit flows back as bytes arrive, through pending_offset_credit.
        params.initial_max_data = tuning.connection_window;
        // Multiplies idle_timeout's count by NGTCP2_MILLISECONDS to get ngtcp2's nanosecond
        // duration.
        params.max_idle_timeout =
            static_cast<ngtcp2_duration>(tuning.idle_timeout.count()) * NGTCP2_MILLISECONDS;

        const ngtcp2_path p = path();
        if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb,
                                            &settings, &params, nullptr, this);
            rv != 0) {
            // Reset to null on failure so the destructor does not free it.
            conn = nullptr;
            return fail(fmt::format("QUIC connection setup failed: {}", ngtcp2_strerror(rv)));
        }
        // The session becomes the connection's TLS handle, which is why the destructor deletes
        // conn before the session.
        ngtcp2_conn_set_tls_native_handle(conn, session);
        // Sends the first flight; the rest of the handshake runs inside wait.
        return flush();
    }
};

QuicClient::QuicClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicClient::~QuicClient() = default;

// Nothing is returned until init succeeds; on failure the Impl is destroyed, which frees whatever
// init made.
Result<std::unique_ptr<QuicClient>> QuicClient::connect(const consumer::TaskStrand& exec,
                                                        const udp::endpoint& server,
                                                        const std::string& server_name,
                                                        std::string_view alpn,
                                                        const TransportTuning& tuning) {
    auto impl = std::make_unique<Impl>(exec, tuning);
    if (auto r = impl->init(server, server_name, alpn); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return std::unique_ptr<QuicClient>(new QuicClient(std::move(impl)));
}

// Drives the connection until the caller has work. Each round checks shutdown, ALPN, the ready
// predicate and closure, then flushes, sets the timer, and waits for a datagram, the timer or a
// shutdown change. Returns Ready, Closed or Shutdown, and is called again after Ready.
consumer::OnStrand<QuicClient::Wake> QuicClient::wait(const std::function<bool()>& ready,
                                                      consumer::ShutdownReceiver& shutdown_rx) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto& d = *impl_;
    for (;;) {
        if (shutdown_rx.borrow()) {
            co_return Wake::Shutdown;
        }
        d.check_alpn();
        // What already arrived is served before the end of the connection is reported.
        if ((!d.is_closed || d.handshake_done) && ready()) {
            co_return Wake::Ready;
        }
        // Reached when ready() is false, or after a close when the handshake never finished; such
        // a connection reports Closed without asking ready().
        if (d.is_closed) {
            co_return Wake::Closed;
        }
        // A failed flush has already closed the connection and set error_text.
        if (auto r = d.flush(); !r) {
            co_return Wake::Closed;
        }
        d.arm_timer();

        bool got_packet = false;
        std::size_t got_len = 0;
        boost::system::error_code rx_ec;
        bool timer_fired = false;
        // While the shutdown channel can still change, its watcher races the socket and timer.
        if (d.flag_alive) {
            auto [order, rec, rn, tec, ex, changed] =
                co_await make_parallel_group(
                    d.socket.async_receive_from(asio::buffer(d.rxbuf), d.rx_from, asio::deferred),
                    d.timer.async_wait(asio::deferred),
                    asio::co_spawn(d.executor, shutdown_rx.changed(consumer::on_strand),
                                   asio::deferred))
                    .async_wait(wait_for_one(), consumer::on_strand);
            rx_ec = rec;
            got_packet = !rec;
            got_len = rn;
            timer_fired = !tec;
            // order[0] is the index of the first operation to finish; 2 is the shutdown watcher.
            if (order[0] == 2 && !ex && !changed) {
                d.flag_alive = false;  // every sender is gone: the flag can no longer change
            }
        } else {
            auto [order, rec, rn, tec] =
                co_await make_parallel_group(
                    d.socket.async_receive_from(asio::buffer(d.rxbuf), d.rx_from, asio::deferred),
                    d.timer.async_wait(asio::deferred))
                    .async_wait(wait_for_one(), consumer::on_strand);
            (void)order;
            rx_ec = rec;
            got_packet = !rec;
            got_len = rn;
            timer_fired = !tec;
        }

        // The await takes one datagram; the loop below picks up any others already queued.
        if (got_packet) {
            d.on_packet(got_len);
            // Take what else is already waiting before serving timers and writes.
            for (int i = 0; i < DRAIN_BATCH && !d.is_closed; ++i) {
                boost::system::error_code ec;
                const std::size_t n =
                    d.socket.receive_from(asio::buffer(d.rxbuf), d.rx_from, 0, ec);
                // would_block means nothing more is waiting; any error ends the drain, and the
                // next round deals with it.
                if (ec) {
                    break;
                }
                d.on_packet(n);
            }
        } else if (rx_ec && rx_ec != asio::error::operation_aborted &&
                   rx_ec != asio::error::connection_refused && rx_ec != asio::error::would_block) {
            // An ICMP report (connection_refused) is not final: the handshake or the idle
            // timeout decides. Any other receive failure ends the connection.
            d.set_closed(fmt::format("UDP receive failed: {}", rx_ec.message()));
        }
        // The expiry is also checked after a packet wakes the wait, so steady traffic cannot hold
        // off retransmission, handshake and idle timers.
        if (timer_fired || ngtcp2_conn_get_expiry(d.conn) <= now_ns()) {
            d.on_expiry();
        }
    }
}

// True only once the handshake has finished and the server chose our protocol.
bool QuicClient::handshake_completed() const {
    return impl_->alpn_ok;
}
bool QuicClient::closed() const {
    return impl_->is_closed;
}
const std::string& QuicClient::error() const {
    return impl_->error_text;
}

// Uses ngtcp2's count of bidirectional streams the server still allows; false once closed.
bool QuicClient::can_open_bidi_stream() const {
    return !impl_->is_closed && ngtcp2_conn_get_streams_bidi_left(impl_->conn) > 0;
}

// An empty optional means the server's stream limit is reached for now; other errors come back as
// failures.
Result<std::optional<std::int64_t>> QuicClient::open_bidi_stream() {
    auto& d = *impl_;
    if (d.is_closed) {
        return fail(d.error_text);
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(d.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        return std::optional<std::int64_t>{};
    }
    if (rv != 0) {
        return fail(fmt::format("Failed to open a QUIC stream: {}", ngtcp2_strerror(rv)));
    }
    // The stream gets a write buffer and a read entry, whose window starts at stream_window_bidi,
    // the value advertised as initial_max_stream_data_bidi_local.
    d.out_streams.try_emplace(id);
    d.in_streams.try_emplace(id).first->second.window = d.tuning.stream_window_bidi;
    return std::optional<std::int64_t>{id};
}

// The bytes are copied into a new std::string chunk, since ngtcp2 keeps pointers until
// acknowledgement; bytes the flush cannot send now go out on later flushes.
Result<> QuicClient::write(std::int64_t stream_id, std::string_view bytes) {
    auto& d = *impl_;
    if (d.is_closed) {
        return fail(d.error_text);
    }
    auto it = d.out_streams.find(stream_id);
    if (it == d.out_streams.end()) {
        return fail("write on a stream that is not open");
    }
    it->second.chunks.emplace_back(bytes);
    it->second.total += bytes.size();
    return d.flush();
}

// Each queued server stream is handed out once, in the order it opened; the caller reads it
// through peek and must release it.
std::optional<std::int64_t> QuicClient::accept_uni() {
    auto& d = *impl_;
    if (d.accept_queue.empty()) {
        return std::nullopt;
    }
    const auto id = d.accept_queue.front();
    d.accept_queue.pop_front();
    return id;
}

bool QuicClient::has_pending_uni() const {
    return !impl_->accept_queue.empty();
}

// An unknown or released stream reads as empty, not finished and reset, so a reader stops.
QuicClient::StreamData QuicClient::peek(std::int64_t stream_id) const {
    const auto& d = *impl_;
    auto it = d.in_streams.find(stream_id);
    if (it == d.in_streams.end()) {
        return StreamData{{}, false, true};
    }
    return StreamData{it->second.data, it->second.fin, it->second.reset};
}

// Drops the first n bytes the caller has read, clipping n to the buffer; flow credit is returned
// only through allow.
void QuicClient::consume(std::int64_t stream_id, std::size_t n) {
    auto& d = *impl_;
    auto it = d.in_streams.find(stream_id);
    if (it == d.in_streams.end()) {
        return;
    }
    n = std::min(n, it->second.data.size());
    it->second.data.erase(0, n);
}

// Raises the stream window to total bytes from the start of the stream. Example: window 65,536 and
// total 100,000 extend it by 34,464; a total at or below the window does nothing. After FIN or
// reset only the recorded window moves.
void QuicClient::allow(std::int64_t stream_id, std::uint64_t total) {
    auto& d = *impl_;
    auto it = d.in_streams.find(stream_id);
    if (it == d.in_streams.end() || d.is_closed || total <= it->second.window) {
        return;
    }
    const auto& s = it->second;
    if (!s.fin && !s.reset) {
        ngtcp2_conn_extend_max_stream_offset(d.conn, stream_id, total - s.window);
    }
    it->second.window = total;
}

// A server unidirectional stream that has not ended gets its read side shut down, is marked done,
// and returns one unit of stream credit within the budget. For our bidirectional streams only the
// read entry goes; out_streams keeps the write side.
void QuicClient::release(std::int64_t stream_id) {
    auto& d = *impl_;
    auto it = d.in_streams.find(stream_id);
    if (it == d.in_streams.end()) {
        return;
    }
    auto& s = it->second;
    if (Impl::is_server_uni(stream_id)) {
        if (!s.fin && !s.reset && !d.is_closed) {
            ngtcp2_conn_shutdown_stream_read(d.conn, stream_id, 0);
        }
        ++d.pending_uni_grants;
        d.mark_uni_done(stream_id);
    }
    d.in_streams.erase(it);
    if (!d.is_closed) {
        d.apply_pending();  // sent with the next packets, once the ready work is done
    }
}

// Sends an application close with the caller's code and reason, then marks the connection closed;
// once closed, later calls do nothing.
void QuicClient::close(std::uint64_t app_error_code, std::string_view reason) {
    auto& d = *impl_;
    if (d.is_closed) {
        return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
        reason.size());
    d.write_close(ccerr);
    d.set_closed("connection closed");
}

// Counts each released server unidirectional stream once.
std::uint64_t QuicClient::finished_uni_streams() const {
    return impl_->uni_done_count;
}

// True once every index below the budget is done, so the server can open no more streams on this
// connection.
bool QuicClient::uni_streams_spent() const {
    return impl_->uni_done_below >= impl_->uni_budget;
}

}  // namespace tallyglass_core::quic_consumer
