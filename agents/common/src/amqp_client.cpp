/*
 * Runs an AMQP client over the rabbitmq-c library on a dedicated I/O thread per connection, and
 * exposes its operations to Boost.Asio coroutines. `Core` owns the library connection and the
 * channel map, and runs submitted jobs between bursts of frame reading. Coroutines reach it
 * through `on_io`, which queues a job and resumes the awaiting coroutine on its own executor with
 * the job's result. Frames are dispatched into per-channel state, and assembled deliveries flow
 * into a `StreamState` that a `DeliveryStream` drains. `Connection`, `Channel` and
 * `DeliveryStream` are shared handles: each stream keeps its channel alive, and each channel keeps
 * its connection alive.
 */
#include "amqp_client.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rabbitmq.hpp"

namespace quillmere_common::amqp {

namespace asio = boost::asio;

namespace detail {

using Job = std::move_only_function<void(Core&)>;

// A consumer's buffered items, filled by the I/O thread and drained by the consuming coroutine.
struct StreamState {
    // Runs on the I/O thread. Once an error or end has been queued, or the handle has been
    // dropped, further items are discarded, so a stream yields at most one terminal item.
    void push(StreamItem item) {
        std::lock_guard lock(mutex);
        // `released` is set by the stream's destructor; without this check, deliveries would pile
        // up in a queue that nobody reads.
        if (finished || released) {
            return;
        }
        // Any non-delivery item (`StreamEnd` or `StreamError`) is terminal and closes the stream
        // to more input.
        if (!std::holds_alternative<Delivery>(item)) {
            finished = true;
        }
        items.push_back(std::move(item));
        waiters.notify_all();
    }

    // Guards every field below, and is shared with the consumer side through
    // `DeliveryStream::mutex()`.
    std::mutex mutex;
    std::deque<StreamItem> items;
    bool finished = false;  // an error or end is queued; nothing more is accepted
    bool drained = false;   // the final item was taken
    bool released = false;  // the stream handle is gone
    Waiters waiters;        // the consuming coroutine waiting for an item
};

// A delivery whose content frames are still arriving.
struct PendingContent {
    // Built from basic.deliver; its body is filled from the body frames that follow.
    Delivery delivery;
    // Set by the content header frame, which carries the announced body size; body frames are
    // refused until then.
    bool have_header = false;
    // Counts body bytes seen, including those dropped for an oversized delivery, so completion is
    // detected even when nothing is kept.
    std::uint64_t received = 0;
};

// One channel number in use. `open` is read by any thread; the rest belongs to the I/O thread.
struct ChannelState {
    // Atomic because `Channel::is_connected` reads it from the caller's thread while the I/O
    // thread clears it.
    std::atomic<bool> open{true};
    std::string closed_reason;
    // Shared with the `DeliveryStream` that drains it; reset when the consumer ends so later
    // deliveries on the channel are not delivered.
    std::shared_ptr<StreamState> consumer;
    // The one delivery being assembled; AMQP sends a delivery's frames on a channel without
    // interleaving another.
    std::optional<PendingContent> content;
};

// Owns the library connection state, which is touched only on the I/O thread. Other threads
// interact with it only through `submit`, `request_stop` and the atomics.
class Core {
  public:
    // A failed eventfd leaves `wake_fd_` at -1, which `valid()` reports so `connect` can refuse
    // before starting a thread.
    Core(std::string uri, ConnectOptions options) : uri_(std::move(uri)), options_(options) {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // Runs when the last shared owner goes, possibly after `run` returned on a detached thread;
    // `conn_` is normally already null after `shutdown_connection`.
    ~Core() {
        if (conn_ != nullptr) {
            amqp_destroy_connection(conn_);
        }
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
        }
    }

    // False only when the eventfd could not be created; nothing else can wake the I/O thread.
    bool valid() const { return wake_fd_ >= 0; }
    // Acquire pairs with the release stores in `do_connect` and `mark_dead`.
    bool connected() const { return connected_.load(std::memory_order_acquire); }
    // Zero until a login succeeds, and also stays zero when the socket family is neither IPv4 nor
    // IPv6.
    int local_port() const { return local_port_.load(std::memory_order_relaxed); }

    // Any thread may call this; the job runs later on the I/O thread, in submission order.
    void submit(Job job) {
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(std::move(job));
        }
        wake();
    }

    // The flag is read under the same mutex as the jobs, so every job submitted before the stop is
    // seen in the same or an earlier batch.
    void request_stop() {
        {
            std::lock_guard lock(jobs_mutex_);
            stop_ = true;
        }
        wake();
    }

    // The I/O thread's body.
    void run();

    // ---- I/O thread only ----
    Result<> do_connect();
    // On success, returns the new channel number and the state that the `Channel` handle shares
    // with the I/O thread.
    Result<std::pair<std::uint16_t, std::shared_ptr<ChannelState>>> do_open_channel();
    // Closes the channel on the broker when it is still open, ends its consumer, and forgets the
    // number; an unknown id is ignored.
    void do_release_channel(std::uint16_t id);
    // Checks the connection and the channel before a method.
    Result<> usable(std::uint16_t id, const ChannelState& st) const;
    // The outcome of the last synchronous method on channel `id`.
    Result<> rpc_outcome(std::uint16_t id);
    // The outcome of a plain send (no reply awaited).
    Result<> send_outcome(int status);
    // Reads frames until the broker confirms (or refuses) the last publish on channel `id`;
    // every other frame is dispatched as usual.
    Result<> wait_confirm(std::uint16_t id, const ChannelState& st,
                          std::chrono::steady_clock::duration limit);
    // Raw library handle for the jobs in `Channel`; null once the connection is dead, so jobs
    // check `usable` first.
    amqp_connection_state_t conn() const { return conn_; }

  private:
    // Adds 1 to the eventfd counter, which makes its poll entry readable; the result is ignored
    // because a counter that is already nonzero still wakes the thread.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    // Swaps the whole queue out so jobs run without holding the lock; `out` is empty here because
    // `run_jobs` consumes every job it is given.
    bool take_jobs(std::deque<Job>& out) {
        std::lock_guard lock(jobs_mutex_);
        out.swap(jobs_);
        return stop_;
    }
    void run_jobs(std::deque<Job>& jobs);
    // Dispatches frames already read (queued by the library or in its buffer).
    void drain_queued();
    // Reads and dispatches what is available; true when it stopped at its budget.
    bool pump(int budget);
    void dispatch(const amqp_frame_t& frame);
    // The content header and body frames of a delivery, assembled up to the body limit.
    void on_content(const amqp_frame_t& frame);
    void finish_content(ChannelState& st);
    void on_channel_close(std::uint16_t id, const amqp_channel_close_t& close);
    void on_connection_close(const amqp_connection_close_t& close);
    void mark_dead(const std::string& reason);
    void shutdown_connection();
    void wait_for_work(bool immediate);

    std::string uri_;
    ConnectOptions options_;
    // Read side is polled by `wait_for_work` and reset there; write side is used by `wake`.
    int wake_fd_ = -1;

    std::mutex jobs_mutex_;
    std::deque<Job> jobs_;
    // Set once by `request_stop`; `run` then closes the connection, runs the last jobs and
    // returns.
    bool stop_ = false;

    std::atomic<bool> connected_{false};
    // Written once after login; relaxed order is enough for a value read on its own.
    std::atomic<int> local_port_{0};

    // I/O thread only.
    amqp_connection_state_t conn_ = nullptr;
    // The first reason the connection died; later reasons do not overwrite it.
    std::string dead_reason_;
    // Channels currently numbered on this connection; an entry is erased only by
    // `do_release_channel`.
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    // Next channel number to try; it wraps from the negotiated maximum back to 1 and never reaches
    // 0, which AMQP reserves for the connection.
    std::uint16_t next_id_ = 1;
};

namespace {

// Copies the library's unterminated bytes; a zero length yields an empty string without touching a
// possibly null pointer.
std::string bytes_text(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// A non-owning view of `s`; the string must stay alive and unchanged while the library uses it.
amqp_bytes_t as_bytes(const std::string& s) {
    amqp_bytes_t b;
    b.len = s.size();
    b.bytes = const_cast<char*>(s.data());
    return b;
}

// A table in the library's form, pointing into `src` (which must outlive it).
class TableView {
  public:
    // Only string and 64-bit integer values are mapped: a string becomes a UTF-8 field, and any
    // other alternative is read as `std::int64_t`.
    explicit TableView(const FieldTable& src) {
        entries_.reserve(src.entries.size());
        for (const auto& [key, value] : src.entries) {
            amqp_table_entry_t e{};
            e.key = as_bytes(key);
            if (const auto* s = std::get_if<std::string>(&value)) {
                e.value.kind = AMQP_FIELD_KIND_UTF8;
                e.value.value.bytes = as_bytes(*s);
            } else {
                e.value.kind = AMQP_FIELD_KIND_I64;
                e.value.value.i64 = std::get<std::int64_t>(value);
            }
            entries_.push_back(e);
        }
        // An empty table gets zero entries and a null pointer rather than a pointer into an empty
        // vector.
        table_.num_entries = static_cast<int>(entries_.size());
        table_.entries = entries_.empty() ? nullptr : entries_.data();
    }
    const amqp_table_t& table() const { return table_; }

  private:
    std::vector<amqp_table_entry_t> entries_;
    amqp_table_t table_{};
};

// Why the last certificate verification on this thread failed (each connection connects on its
// own I/O thread); empty when it did not.
std::string& tls_verify_failure() {
    thread_local std::string reason;
    return reason;
}

// Installed as OpenSSL's verify callback. It records only the first failure of an attempt and
// returns `ok` unchanged, so verification itself is not altered.
int record_verify_failure(int ok, X509_STORE_CTX* store) {
    if (ok == 0 && tls_verify_failure().empty()) {
        tls_verify_failure() = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return ok;
}

// Makes the chain's verification also check that the certificate is the host's: an IPv4 or
// IPv6 address against its IP entries, anything else as a DNS name.
bool expect_peer_identity(SSL_CTX* ctx, const char* host) {
    // Parameters set here become the defaults for every SSL object later made from `ctx`.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (param == nullptr || host == nullptr) {
        return false;
    }
    // Lets `do_connect` add OpenSSL's reason to the error when the handshake fails verification.
    X509_STORE_set_verify_cb(SSL_CTX_get_cert_store(ctx), record_verify_failure);
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, host, &v4) == 1 || ::inet_pton(AF_INET6, host, &v6) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    }
    // Refuses wildcards that cover only part of a label, such as "b*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
}

std::string channel_close_text(const amqp_channel_close_t& c) {
    return fmt::format("broker closed the channel: {} {}", c.reply_code, bytes_text(c.reply_text));
}

std::string connection_close_text(const amqp_connection_close_t& c) {
    return fmt::format("broker closed the connection: {} {}", c.reply_code,
                       bytes_text(c.reply_text));
}

// The operations of one execution context that wait on an I/O thread. A job owns its awaiting
// coroutine until it completes; when the context is destroyed first, its shutdown takes the
// coroutines back and destroys them there, as the context does with its own operations, so that
// the I/O thread never posts to a context that is gone.
class PendingOps : public asio::execution_context::service {
  public:
    // Type-erased pending operation, so one service can hold handlers of any type.
    struct Op {
        virtual ~Op() = default;
        virtual void abandon() = 0;
    };

    // Asio looks the service up in each execution context by this id.
    static asio::execution_context::id id;

    explicit PendingOps(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Called by `on_io` before the job is queued, so a context shutdown that happens first can
    // still reach the operation.
    void add(const std::shared_ptr<Op>& op) {
        std::lock_guard lock(mutex_);
        ops_.insert(op);
    }
    void remove(const std::shared_ptr<Op>& op) {
        std::lock_guard lock(mutex_);
        ops_.erase(op);
    }

  private:
    // Called by Asio when the context shuts down. The set is swapped out under the lock, then each
    // operation's handler is destroyed; later `complete` calls see no handler and do nothing.
    void shutdown() override {
        std::set<std::shared_ptr<Op>> ops;
        {
            std::lock_guard lock(mutex_);
            ops.swap(ops_);
        }
        for (const auto& op : ops) {
            op->abandon();
        }
    }

    std::mutex mutex_;
    std::set<std::shared_ptr<Op>> ops_;
};

// Definition of the static id that Asio uses as the service key.
asio::execution_context::id PendingOps::id;

// One awaiting coroutine's handler, completed by the I/O thread or abandoned by the shutdown.
template <class T, class Handler>
class PendingOp : public PendingOps::Op,
                  public std::enable_shared_from_this<PendingOp<T, Handler>> {
  public:
    // Holds the service by reference; this is sound because the service lives as long as its
    // context and removes itself from `ops_` before it goes.
    PendingOp(PendingOps& ops, Handler h) : ops_(ops), handler_(std::move(h)) {}

    // Called on the I/O thread with the job's result.
    void complete(T result) {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            return;  // the context has taken the coroutine back
        }
        // Posted under the lock: the context's shutdown waits for it, and the operation is then
        // queued in the context, which destroys it if it never runs.
        auto ex = asio::get_associated_executor(*handler_);
        // The result is moved into the posted work, so the coroutine resumes on its own executor
        // and not on the I/O thread.
        asio::post(ex, [h = std::move(*handler_), r = std::move(result)]() mutable {
            std::move(h)(std::move(r));
        });
        handler_.reset();
        // Drops the service's reference; the posted work no longer needs this object.
        ops_.remove(this->shared_from_this());
    }

    // The handler is moved out under the lock, so a concurrent `complete` either posts first or
    // finds nothing.
    void abandon() override {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mutex_);
            if (handler_) {
                h.emplace(std::move(*handler_));
                handler_.reset();
            }
        }
        // The coroutine is destroyed here, outside the lock.
    }

  private:
    PendingOps& ops_;
    std::mutex mutex_;
    std::optional<Handler> handler_;
};

// Runs `fn` on the I/O thread and completes the awaiting coroutine on its own executor.
template <class T, class F>
asio::awaitable<T> on_io(const std::shared_ptr<Core>& core, F fn) {
    // Suspends the coroutine with completion signature `void(T)`, so `co_await` yields the job's
    // `T` directly.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [core](auto handler, F f) {
            using Handler = decltype(handler);
            // The coroutine's executor gives the execution context whose `PendingOps` service
            // tracks this operation.
            auto ex = asio::get_associated_executor(handler);
            auto& ops = asio::use_service<PendingOps>(asio::query(ex, asio::execution::context));
            // Shared so that the job, the service's set and `complete` can all hold it; it is
            // freed by whichever lets go last.
            auto op = std::make_shared<PendingOp<T, Handler>>(ops, std::move(handler));
            ops.add(op);
            // The job captures `op`, keeping it alive until the I/O thread has run it, even after
            // the context took the handler back.
            core->submit([op, f = std::move(f)](Core& c) mutable { op->complete(f(c)); });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace

// Runs as the first job on the I/O thread. It parses the URL, builds a plain or TLS socket, opens
// it within the connect timeout, and logs in announcing consumer-cancel support. Each failure is
// returned as text, and after a socket exists it also marks the connection dead.
Result<> Core::do_connect() {
    // A refusal from `rabbitmq::url_refusal` is returned as the error before any parsing.
    if (auto why = rabbitmq::url_refusal(uri_)) {
        return std::unexpected(std::string(*why));
    }
    // Fields of `info` point into `buf`, so `buf` must outlive every use of `info` in this method.
    std::vector<char> buf(uri_.begin(), uri_.end());
    buf.push_back('\0');  // amqp_parse_url writes into its buffer
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) {
        return std::unexpected(std::string("invalid AMQP URL"));
    }
    // Created before the socket because the socket is bound to this connection state.
    conn_ = amqp_new_connection();
    if (conn_ == nullptr) {
        return std::unexpected(std::string("out of memory"));
    }
    amqp_socket_t* socket = nullptr;
    // `info.ssl` comes from the URL scheme parsed above.
    if (info.ssl) {
        socket = amqp_ssl_socket_new(conn_);
        if (socket != nullptr) {
            // The system trust store, or the bundle named by SSL_CERT_FILE / SSL_CERT_DIR.
            auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
            // `mark_dead` destroys `conn_` together with the socket, so the connection cannot be
            // used after a set-up failure.
            if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
                mark_dead("TLS set-up failed");
                return std::unexpected(std::string("could not load the trusted certificates"));
            }
            // The library's own host check matches names only: OpenSSL checks the certificate
            // for the host as a DNS name or, for an address, as an IP entry, during the chain's
            // verification.
            amqp_ssl_socket_set_verify_peer(socket, 1);
            amqp_ssl_socket_set_verify_hostname(socket, 0);
            if (!expect_peer_identity(ctx, info.host)) {
                mark_dead("TLS set-up failed");
                return std::unexpected(std::string("could not set the expected peer identity"));
            }
        }
    } else {
        socket = amqp_tcp_socket_new(conn_);
    }
    if (socket == nullptr) {
        mark_dead("no socket");
        return std::unexpected(std::string("could not create a socket"));
    }
    // Whole seconds only; a timeout of 5 gives {5, 0}.
    timeval tv{options_.connect_timeout_seconds, 0};
    // Cleared so that a failure recorded by an earlier attempt on this thread is not reported for
    // this one.
    tls_verify_failure().clear();
    // A TLS handshake, and so certificate verification, happens inside this call for a TLS socket.
    const int status = amqp_socket_open_noblock(socket, info.host, info.port, &tv);
    if (status != AMQP_STATUS_OK) {
        std::string msg = fmt::format("could not connect to {}:{}: {}", info.host, info.port,
                                      amqp_error_string2(status));
        if (info.ssl && !tls_verify_failure().empty()) {
            msg += fmt::format(" ({})", tls_verify_failure());
        }
        mark_dead(msg);
        return std::unexpected(std::move(msg));
    }

    // Ask to be told (basic.cancel) when the broker drops a consumer, e.g. its queue is deleted.
    amqp_table_entry_t cap{};
    // The table is built on the stack; it only has to live until the login call returns.
    cap.key = amqp_cstring_bytes("consumer_cancel_notify");
    cap.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    cap.value.value.boolean = 1;
    amqp_table_t caps{1, &cap};
    amqp_table_entry_t prop{};
    prop.key = amqp_cstring_bytes("capabilities");
    prop.value.kind = AMQP_FIELD_KIND_TABLE;
    prop.value.value.table = caps;
    amqp_table_t props{1, &prop};

    // Sends the connection properties with the capabilities table; the channel maximum, frame
    // maximum and heartbeat from the options are negotiated here.
    amqp_rpc_reply_t r = amqp_login_with_properties(
        conn_, info.vhost, options_.channel_max, options_.frame_max, options_.heartbeat_seconds,
        &props, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    // A broker connection.close carries the refusal reason, for example a bad login; a library
    // error names a transport failure; anything else is reported generically.
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::string msg;
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
            r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            msg = connection_close_text(*static_cast<amqp_connection_close_t*>(r.reply.decoded));
        } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
            msg = fmt::format("login failed: {}", amqp_error_string2(r.library_error));
        } else {
            msg = "login failed";
        }
        mark_dead(msg);
        return std::unexpected(std::move(msg));
    }

    // Records the local port of the connected socket, leaving it at zero when the address cannot
    // be read.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = amqp_get_sockfd(conn_);
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        if (addr.ss_family == AF_INET) {
            local_port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            local_port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        }
    }
    // Published only after the local port is set, so a reader that sees `true` also sees the port.
    connected_.store(true, std::memory_order_release);
    return {};
}

// The channel number is unused: the check reads only the connection flag and the given state.
Result<> Core::usable(std::uint16_t, const ChannelState& st) const {
    if (!connected()) {
        return std::unexpected(dead_reason_.empty() ? std::string("connection is closed")
                                                    : "connection is closed: " + dead_reason_);
    }
    if (!st.open.load(std::memory_order_acquire)) {
        return std::unexpected(st.closed_reason.empty() ? std::string("channel is closed")
                                                        : "channel is closed: " + st.closed_reason);
    }
    return {};
}

// Reads the reply to the synchronous method just sent on `id`. A broker channel.close also closes
// that channel locally, a connection.close or any other failure ends the whole connection, and the
// error text is returned either way.
Result<> Core::rpc_outcome(std::uint16_t id) {
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    switch (r.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return {};
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                // The close is copied before `on_channel_close`, which sends on the connection, so
                // its fields are held locally.
                const auto close = *static_cast<amqp_channel_close_t*>(r.reply.decoded);
                std::string msg = channel_close_text(close);
                on_channel_close(id, close);
                return std::unexpected(std::move(msg));
            }
            if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto close = *static_cast<amqp_connection_close_t*>(r.reply.decoded);
                std::string msg = connection_close_text(close);
                on_connection_close(close);
                return std::unexpected(std::move(msg));
            }
            // A server exception that is neither close method ends the connection, since its state
            // is no longer known.
            mark_dead("unexpected method from the broker");
            return std::unexpected(std::string("unexpected method from the broker"));
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
            std::string msg = amqp_error_string2(r.library_error);
            mark_dead(msg);
            return std::unexpected(std::move(msg));
        }
        // Falls out of the switch to the "no reply" failure below.
        case AMQP_RESPONSE_NONE:
            break;
    }
    mark_dead("no reply");
    return std::unexpected(std::string("no reply from the broker"));
}

// For methods with no reply: any nonzero status from the library is treated as fatal for the
// connection.
Result<> Core::send_outcome(int status) {
    if (status == AMQP_STATUS_OK) {
        return {};
    }
    std::string msg = amqp_error_string2(status);
    mark_dead(msg);
    return std::unexpected(std::move(msg));
}

// Used after a publish on a channel in confirm mode. It polls in 200 ms steps until the deadline
// and returns on the first ack or nack on this channel; frames for other channels, and deliveries,
// are dispatched meanwhile.
Result<> Core::wait_confirm(std::uint16_t id, const ChannelState& st,
                            std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Example: a 5-second limit with an idle socket gives about 25 waits of 200 ms before "no
    // confirmation" is returned.
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on every turn because a dispatched frame may have closed the channel or the
        // connection.
        if (auto u = usable(id, st); !u) {
            return u;
        }
        amqp_frame_t frame;
        timeval tv{0, 200000};
        const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
        if (status == AMQP_STATUS_TIMEOUT) {
            continue;
        }
        if (status != AMQP_STATUS_OK) {
            std::string msg = amqp_error_string2(status);
            mark_dead(msg);
            return std::unexpected(std::move(msg));
        }
        if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == id) {
            if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
                return {};
            }
            if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
                return std::unexpected(std::string("the broker refused the message"));
            }
        }
        // A method frame that is not an ack or nack for this channel, such as a delivery or a
        // close, goes through normal dispatch.
        dispatch(frame);
    }
    return std::unexpected(std::string("no confirmation from the broker"));
}

// Picks a free channel number, sends channel.open and waits for its reply, then registers the
// state. Nothing is registered when the open fails.
Result<std::pair<std::uint16_t, std::shared_ptr<ChannelState>>> Core::do_open_channel() {
    if (!connected()) {
        return std::unexpected(dead_reason_.empty() ? std::string("connection is closed")
                                                    : "connection is closed: " + dead_reason_);
    }
    // Zero means no limit was negotiated, so the protocol maximum of 65535 is used.
    int max = amqp_get_channel_max(conn_);
    if (max <= 0 || max > 65535) {
        max = 65535;
    }
    // Round-robin numbering, so a number just closed is not reused while stray frames for it
    // may still be queued.
    std::uint16_t id = 0;
    // At most `max` tries, so a full map ends with id 0 instead of looping forever.
    for (int tries = 0; tries < max; ++tries) {
        std::uint16_t candidate = next_id_;
        // Example with max 3: next_id_ 3 gives candidate 3 and wraps next_id_ to 1; a candidate
        // already in the map is skipped.
        next_id_ = static_cast<std::uint16_t>(next_id_ >= max ? 1 : next_id_ + 1);
        if (!channels_.contains(candidate)) {
            id = candidate;
            break;
        }
    }
    if (id == 0) {
        return std::unexpected(std::string("no free channel number"));
    }
    // A broker refusal is read and handled by `rpc_outcome`, so only its success is checked here.
    amqp_channel_open(conn_, id);
    if (auto r = rpc_outcome(id); !r) {
        return std::unexpected(std::move(r.error()));
    }
    auto st = std::make_shared<ChannelState>();
    channels_[id] = st;
    return std::pair{id, st};
}

// Run by `~Channel`, so it must cope with a channel already closed by the broker, the client, or a
// dead connection.
void Core::do_release_channel(std::uint16_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) {
        return;
    }
    auto st = it->second;
    // Ends the consumer normally, so a waiting stream sees `StreamEnd` rather than hanging.
    if (st->consumer) {
        st->consumer->push(StreamEnd{});
        st->consumer.reset();
    }
    // Sends channel.close only when both sides still consider the channel open; the reply's
    // outcome is ignored because the handle is already gone.
    if (connected() && st->open.load(std::memory_order_acquire)) {
        amqp_channel_close(conn_, id, AMQP_REPLY_SUCCESS);
        (void)rpc_outcome(id);
    }
    // Cleared for any thread still holding the state, even if the close above failed.
    st->open = false;
    channels_.erase(id);
}

// Handles a broker-initiated channel close. It answers with close-ok, records the reason, drops
// any half-assembled delivery, and ends the consumer with the reason as an error.
void Core::on_channel_close(std::uint16_t id, const amqp_channel_close_t& close) {
    const std::string reason = channel_close_text(close);
    // The library does not answer a broker's channel.close; the number is free only after this.
    amqp_channel_close_ok_t ok{};
    // Close-ok is sent even for a number not in the map, so the broker frees it either way.
    if (amqp_send_method(conn_, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        mark_dead("could not answer channel.close");
    }
    auto it = channels_.find(id);
    if (it == channels_.end()) {
        return;
    }
    auto& st = *it->second;
    st.closed_reason = reason;
    st.open.store(false, std::memory_order_release);
    // The rest of a delivery interrupted by the close will not arrive.
    st.content.reset();
    if (st.consumer) {
        st.consumer->push(StreamError{reason});
        st.consumer.reset();
    }
}

// Answers the broker's connection.close, ignoring the send result because the connection is ended
// regardless.
void Core::on_connection_close(const amqp_connection_close_t& close) {
    const std::string reason = connection_close_text(close);
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    // Records the broker's text as the death reason and closes every channel.
    mark_dead(reason);
}

// Ends the connection locally and may run more than once. The first reason is kept; each channel
// is closed with that reason unless it already has its own, each consumer gets an error, and the
// library state is destroyed.
void Core::mark_dead(const std::string& reason) {
    connected_.store(false, std::memory_order_release);
    if (dead_reason_.empty()) {
        dead_reason_ = reason;
    }
    // Channel entries stay in the map, so later release jobs still find and erase them.
    for (auto& [id, st] : channels_) {
        if (st->closed_reason.empty()) {
            st->closed_reason = reason;
        }
        st->open.store(false, std::memory_order_release);
        st->content.reset();
        if (st->consumer) {
            st->consumer->push(StreamError{reason});
            st->consumer.reset();
        }
    }
    // Later calls skip this, since `conn_` is then null.
    if (conn_ != nullptr) {
        amqp_destroy_connection(conn_);  // closes the socket
        conn_ = nullptr;
    }
}

// Routes one frame read from the socket. Content frames go to assembly, and closes, deliveries and
// consumer cancels are handled; every other method, and every heartbeat, is ignored.
void Core::dispatch(const amqp_frame_t& frame) {
    if (frame.frame_type == AMQP_FRAME_HEADER || frame.frame_type == AMQP_FRAME_BODY) {
        on_content(frame);
        return;
    }
    // Heartbeats need no action: reading them is what counts.
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        return;
    }
    const std::uint16_t id = frame.channel;
    switch (frame.payload.method.id) {
        case AMQP_CONNECTION_CLOSE_METHOD:
            on_connection_close(
                *static_cast<amqp_connection_close_t*>(frame.payload.method.decoded));
            return;
        case AMQP_CHANNEL_CLOSE_METHOD:
            on_channel_close(id, *static_cast<amqp_channel_close_t*>(frame.payload.method.decoded));
            return;
        // Starts a new pending delivery on the channel, replacing any unfinished one; a frame for
        // an unknown channel is dropped.
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
            Delivery delivery;
            delivery.delivery_tag = d->delivery_tag;
            delivery.redelivered = d->redelivered != 0;
            delivery.exchange = bytes_text(d->exchange);
            delivery.routing_key = bytes_text(d->routing_key);
            // The header and body frames follow; they are taken as they arrive, between jobs.
            auto it = channels_.find(id);
            if (it != channels_.end()) {
                it->second->content.emplace(PendingContent{std::move(delivery)});
            }
            return;
        }
        // A broker-side consumer cancel, requested by the capability sent at login. The consumer
        // ends normally, and cancel-ok is sent unless the broker asked for no reply.
        case AMQP_BASIC_CANCEL_METHOD: {
            const auto* c = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
            // Read before anything else, while the decoded method is still in hand.
            const bool reply = c->nowait == 0;
            amqp_basic_cancel_ok_t ok{};
            ok.consumer_tag = c->consumer_tag;
            auto it = channels_.find(id);
            // The stream gets `StreamEnd`, and later deliveries on this channel have no consumer
            // to receive them.
            if (it != channels_.end() && it->second->consumer) {
                it->second->consumer->push(StreamEnd{});
                it->second->consumer.reset();
            }
            if (reply) {
                (void)send_outcome(amqp_send_method(conn_, id, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
            }
            return;
        }
        default:
            return;
    }
}

// Assembles a delivery from its header and body frames. An order or size error ends the
// connection; a body over `max_body_bytes` is counted but not kept, and the delivery still reaches
// the consumer flagged as oversized.
void Core::on_content(const amqp_frame_t& frame) {
    auto it = channels_.find(frame.channel);
    // With no pending delivery on the channel, for example after a close, the frame is ignored.
    if (it == channels_.end() || !it->second->content) {
        return;  // content of a delivery nobody consumes any more
    }
    ChannelState& st = *it->second;
    PendingContent& pending = *st.content;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
        // A second header for the same delivery means the stream of frames is corrupt.
        if (pending.have_header) {
            mark_dead("unexpected content header");
            return;
        }
        pending.have_header = true;
        pending.delivery.body_size = frame.payload.properties.body_size;
        // Example: with a 1000-byte limit and a body size of 5000, the delivery is marked
        // oversized and its body stays empty.
        if (pending.delivery.body_size > options_.max_body_bytes) {
            pending.delivery.oversized = true;  // read on, keep nothing
        } else {
            pending.delivery.body.reserve(pending.delivery.body_size);
        }
    } else {
        if (!pending.have_header) {
            mark_dead("content body before its header");
            return;
        }
        const amqp_bytes_t fragment = frame.payload.body_fragment;
        // Example: a body size of 10 taking fragments of 6 and 4 completes at 10; a further 2
        // bytes would give 12 and end the connection.
        pending.received += fragment.len;
        if (pending.received > pending.delivery.body_size) {
            mark_dead("content body longer than announced");
            return;
        }
        if (!pending.delivery.oversized) {
            pending.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
        }
        // The frame's bytes are copied (or dropped): give its memory back at once, so a large
        // body never accumulates in the library's buffers.
        amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
    }
    // Also true right after a header announcing a zero-length body, which then completes without
    // any body frame.
    if (pending.received == pending.delivery.body_size) {
        finish_content(st);
    }
}

// The pending slot is cleared before the push, so the next basic.deliver starts fresh; without a
// consumer the delivery is dropped.
void Core::finish_content(ChannelState& st) {
    Delivery delivery = std::move(st.content->delivery);
    st.content.reset();
    if (st.consumer) {
        st.consumer->push(std::move(delivery));
    }
}

// Reads only frames the library already holds, using a zero timeout, so it never waits on the
// socket.
void Core::drain_queued() {
    // `conn_` is rechecked on each turn because a dispatched frame can end the connection.
    while (conn_ != nullptr && amqp_frames_enqueued(conn_)) {
        amqp_frame_t frame;
        timeval zero{0, 0};
        if (amqp_simple_wait_frame_noblock(conn_, &frame, &zero) != AMQP_STATUS_OK) {
            break;
        }
        dispatch(frame);
    }
}

// Reads at most `budget` frames without waiting. It returns true only when the budget was used up,
// which means more data may be ready at once.
bool Core::pump(int budget) {
    for (int i = 0; i < budget; ++i) {
        if (conn_ == nullptr) {
            return false;
        }
        amqp_frame_t frame;
        timeval zero{0, 0};
        // Also sends a heartbeat when one is due, and notices a missed one.
        const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
        // No frame is ready now, which is the normal way out.
        if (status == AMQP_STATUS_TIMEOUT) {
            return false;
        }
        if (status != AMQP_STATUS_OK) {
            mark_dead(amqp_error_string2(status));
            return false;
        }
        dispatch(frame);
    }
    // The budget ran out; `run` then polls with a zero timeout instead of sleeping.
    return true;
}

// Runs a batch of jobs. Queued frames are dispatched before each job and after the last, so a job
// sees closes that have already arrived.
void Core::run_jobs(std::deque<Job>& jobs) {
    while (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        drain_queued();  // keep channel states current before the next method
        job(*this);
    }
    drain_queued();
}

// Sleeps until a job or stop is signalled, the socket is readable, or half the heartbeat interval
// passes. With `immediate`, it returns at once after clearing the eventfd.
void Core::wait_for_work(bool immediate) {
    pollfd fds[2];
    fds[0] = {wake_fd_, POLLIN, 0};
    nfds_t n = 1;
    // With no connection, only the eventfd can wake the thread, so there is no timeout.
    int timeout = -1;
    if (conn_ != nullptr) {
        fds[1] = {amqp_get_sockfd(conn_), POLLIN, 0};
        n = 2;
        const int hb = amqp_get_heartbeat(conn_);
        // Example: a 60-second heartbeat gives a 30000 ms timeout, so `pump` runs often enough to
        // send heartbeats in time.
        timeout = hb > 0 ? hb * 500 : -1;  // half the heartbeat
    }
    if (immediate) {
        timeout = 0;
    }
    // A signal interrupting poll is retried rather than treated as work.
    int rc;
    do {
        rc = ::poll(fds, n, timeout);
    } while (rc < 0 && errno == EINTR);
    // The eventfd is non-blocking, so this reads until it is empty and then stops; a pending wake
    // does not spin the loop.
    std::uint64_t count;
    while (::read(wake_fd_, &count, sizeof count) > 0) {
    }
}

// Closes cleanly: it sends connection.close and waits up to two seconds, in 200 ms steps, for
// close-ok or a crossing close from the broker. It then tears the connection down whatever the
// outcome.
void Core::shutdown_connection() {
    // A connection never made, or already dead, needs only nothing here.
    if (conn_ == nullptr || !connected()) {
        return;
    }
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("OK");
    if (amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &close) == AMQP_STATUS_OK) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            amqp_frame_t frame;
            timeval tv{0, 200000};
            const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &tv);
            if (status == AMQP_STATUS_TIMEOUT) {
                continue;
            }
            if (status != AMQP_STATUS_OK) {
                break;
            }
            // Other frames arriving meanwhile are discarded, since the connection is about to end.
            if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == 0 &&
                (frame.payload.method.id == AMQP_CONNECTION_CLOSE_OK_METHOD ||
                 frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
                break;
            }
        }
    }
    // Destroys the socket and fails any remaining consumers with this reason.
    mark_dead("connection closed by the client");
}

// The I/O thread's loop. Each turn runs the queued jobs, then reads up to 256 frames, releases
// library buffers, and waits for more work.
void Core::run() {
    std::deque<Job> jobs;
    for (;;) {
        // `jobs` is empty here, so the swap takes exactly the newly queued jobs.
        const bool stop = take_jobs(jobs);
        run_jobs(jobs);
        // The stop is handled after that batch's jobs, so work submitted before `request_stop`
        // still runs.
        if (stop) {
            shutdown_connection();
            // Jobs queued while closing, such as channel releases from destructors, still run;
            // they find the connection dead and only clean up state.
            take_jobs(jobs);
            run_jobs(jobs);
            return;
        }
        bool more = false;
        if (conn_ != nullptr) {
            // A full budget means more frames may be waiting, so the following wait does not
            // block.
            more = pump(256);
            if (conn_ != nullptr) {
                // `pump` may have ended the connection, hence the second null check.
                amqp_maybe_release_buffers(conn_);
            }
        }
        wait_for_work(more);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

struct Connection::Private {};
// Tag types passed to public constructors, so that only this file's code can construct the
// handles.
struct Channel::Private {};
struct DeliveryStream::Private {};

// The thread holds its own reference to `core_`, so the core outlives this object if the thread is
// detached.
Connection::Connection(Private, std::shared_ptr<detail::Core> core) : core_(std::move(core)) {
    thread_ = std::thread([core = core_] { core->run(); });
}

// Stops the I/O thread and waits for it, unless this destructor itself runs on that thread.
Connection::~Connection() {
    core_->request_stop();
    if (thread_.joinable()) {
        // Joining its own thread would deadlock; the detached thread returns from `run` after the
        // stop and frees the core through its reference.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // released by a job on its own thread: it ends by itself
        } else {
            thread_.join();
        }
    }
}

// Creates the core and its thread, then runs `do_connect` as the first job. On failure the
// `Connection` is dropped, and its destructor stops and joins the thread.
asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(std::string uri,
                                                                         ConnectOptions options) {
    auto core = std::make_shared<detail::Core>(std::move(uri), options);
    // Checked before a thread is started, since without an eventfd the thread could never be
    // woken.
    if (!core->valid()) {
        co_return std::unexpected(std::string("could not create an eventfd"));
    }
    // Created before connecting so that the thread exists to run the connect job.
    auto conn = std::make_shared<Connection>(Private{}, core);
    auto job = [](detail::Core& c) { return c.do_connect(); };
    auto r = co_await detail::on_io<Result<>>(core, std::move(job));
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    co_return conn;
}

// Only reads an atomic, so any thread may call it.
bool Connection::is_connected() const {
    return core_->connected();
}

int Connection::local_port() const {
    return core_->local_port();
}

// The channel handle keeps this connection alive through `self`.
asio::awaitable<Result<std::shared_ptr<Channel>>> Connection::open_channel() {
    using Opened = Result<std::pair<std::uint16_t, std::shared_ptr<detail::ChannelState>>>;
    auto self = shared_from_this();
    auto job = [](detail::Core& c) { return c.do_open_channel(); };
    auto r = co_await detail::on_io<Opened>(core_, std::move(job));
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    // The handle shares `ChannelState` with the I/O thread's map.
    co_return std::make_shared<Channel>(Channel::Private{}, std::move(self), core_,
                                        std::move(r->second), r->first);
}

// ---------------------------------------------------------------------------------------------

Channel::Channel(Private, std::shared_ptr<Connection> connection,
                 std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelState> state,
                 std::uint16_t id)
    : connection_(std::move(connection)),
      core_(std::move(core)),
      state_(std::move(state)),
      id_(id) {}

// The job captures only the number, so it does not keep this handle's state alive; state that the
// I/O thread still holds is dropped by the release.
Channel::~Channel() {
    // Closes the channel on the broker (unless it is closed already) and frees its number.
    core_->submit([id = id_](detail::Core& c) { c.do_release_channel(id); });
}

// False once the connection died or the channel was closed from either side.
bool Channel::is_connected() const {
    return core_->connected() && state_->open.load(std::memory_order_acquire);
}

asio::awaitable<Result<>> Channel::exchange_declare(std::string exchange, std::string type,
                                                    ExchangeDeclareFlags flags, FieldTable args) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, exchange = std::move(exchange), type = std::move(type),
                flags, args = std::move(args)](detail::Core& c) -> Result<> {
        // Every job checks first, because `conn()` is null after the connection dies, and a closed
        // channel must not send methods.
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // `t` points into the captured `args`, which lives as long as the job.
        detail::TableView t(args);
        amqp_exchange_declare(c.conn(), id, detail::as_bytes(exchange), detail::as_bytes(type),
                              flags.passive, flags.durable, flags.auto_delete, flags.internal,
                              t.table());
        // The reply is read synchronously on the I/O thread; a broker refusal closes only this
        // channel.
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::exchange_delete(std::string exchange, bool if_unused) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, exchange = std::move(exchange),
                if_unused](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // Deleting an exchange takes no arguments table; `if_unused` makes the broker refuse the
        // delete while the exchange is bound.
        amqp_exchange_delete(c.conn(), id, detail::as_bytes(exchange), if_unused);
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<QueueDeclareOk>> Channel::queue_declare(std::string queue,
                                                               QueueDeclareFlags flags,
                                                               FieldTable args) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, queue = std::move(queue), flags,
                args = std::move(args)](detail::Core& c) -> Result<QueueDeclareOk> {
        // The error text is moved into the different result type.
        if (auto u = c.usable(id, *st); !u) {
            return std::unexpected(std::move(u.error()));
        }
        detail::TableView t(args);
        // Returns null when no declare-ok arrived; the reason is then taken from `rpc_outcome`
        // below.
        auto* ok = amqp_queue_declare(c.conn(), id, detail::as_bytes(queue), flags.passive,
                                      flags.durable, flags.exclusive, flags.auto_delete, t.table());
        QueueDeclareOk out;
        // The reply fields are copied before `rpc_outcome`, which may handle a close; an empty
        // queue name in the request gets the broker-generated name here.
        if (ok != nullptr) {
            out.queue = detail::bytes_text(ok->queue);
            out.message_count = ok->message_count;
            out.consumer_count = ok->consumer_count;
        }
        // A failed declare returns the error, and any fields read above are discarded.
        if (auto r = c.rpc_outcome(id); !r) {
            return std::unexpected(std::move(r.error()));
        }
        return out;
    };
    co_return co_await detail::on_io<Result<QueueDeclareOk>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::queue_bind(std::string queue, std::string exchange,
                                              std::string routing_key, FieldTable args) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, queue = std::move(queue), exchange = std::move(exchange),
                routing_key = std::move(routing_key),
                args = std::move(args)](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // The optional arguments table is passed to the bind as `t`, which points into `args`.
        detail::TableView t(args);
        amqp_queue_bind(c.conn(), id, detail::as_bytes(queue), detail::as_bytes(exchange),
                        detail::as_bytes(routing_key), t.table());
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::queue_delete(std::string queue, QueueDeleteFlags flags) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, queue = std::move(queue),
                flags](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // `if_unused` and `if_empty` make the broker refuse the delete when the queue has
        // consumers or messages.
        amqp_queue_delete(c.conn(), id, detail::as_bytes(queue), flags.if_unused, flags.if_empty);
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::basic_qos(std::uint16_t prefetch_count, bool global) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, prefetch_count, global](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // Prefetch size 0 sets no byte limit; only the message count applies.
        amqp_basic_qos(c.conn(), id, 0, prefetch_count, global);
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::basic_publish(std::string exchange, std::string routing_key,
                                                 std::string body) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, exchange = std::move(exchange),
                routing_key = std::move(routing_key),
                body = std::move(body)](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // Publish expects no reply, so only the local send status is checked: not mandatory, not
        // immediate, and with no properties.
        return c.send_outcome(amqp_basic_publish(c.conn(), id, detail::as_bytes(exchange),
                                                 detail::as_bytes(routing_key), 0, 0, nullptr,
                                                 detail::as_bytes(body)));
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

// Puts the channel into publisher-confirm mode, which `basic_publish_confirmed` needs in order to
// receive acks.
asio::awaitable<Result<>> Channel::confirm_select() {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // The reply is read by `rpc_outcome` below.
        amqp_confirm_select(c.conn(), id);
        return c.rpc_outcome(id);
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

asio::awaitable<Result<>> Channel::basic_publish_confirmed(std::string exchange,
                                                           std::string routing_key,
                                                           std::string body, int timeout_seconds) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, exchange = std::move(exchange),
                routing_key = std::move(routing_key), body = std::move(body),
                timeout_seconds](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // The publish and the wait run in one job, so no other job sends on the connection between
        // them.
        if (auto sent = c.send_outcome(amqp_basic_publish(c.conn(), id, detail::as_bytes(exchange),
                                                          detail::as_bytes(routing_key), 0, 0,
                                                          nullptr, detail::as_bytes(body)));
            !sent) {
            return sent;
        }
        // Example: a `timeout_seconds` of 3 gives up after about three seconds without an ack or
        // nack.
        return c.wait_confirm(id, *st, std::chrono::seconds(timeout_seconds));
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

// Registers a consumer and returns a stream of its deliveries. The stream state is made here,
// attached to the channel only after consume-ok, and then wrapped in the handle.
asio::awaitable<Result<std::shared_ptr<DeliveryStream>>> Channel::basic_consume(
    std::string queue, std::string consumer_tag, ConsumeFlags flags, FieldTable args) {
    // Shared between the job (and then the channel state) and the handle returned below.
    auto stream = std::make_shared<detail::StreamState>();
    auto job = [id = id_, st = state_, stream, queue = std::move(queue),
                consumer_tag = std::move(consumer_tag), flags,
                args = std::move(args)](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        detail::TableView t(args);
        amqp_basic_consume(c.conn(), id, detail::as_bytes(queue), detail::as_bytes(consumer_tag),
                           flags.no_local, flags.no_ack, flags.exclusive, t.table());
        if (auto out = c.rpc_outcome(id); !out) {
            return out;
        }
        // Deliveries dispatched after this point are pushed into the stream.
        st->consumer = stream;
        return {};
    };
    auto r = co_await detail::on_io<Result<>>(core_, std::move(job));
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    // The stream keeps this channel alive through `shared_from_this()`.
    co_return std::make_shared<DeliveryStream>(DeliveryStream::Private{}, shared_from_this(),
                                               std::move(stream));
}

// Acks a delivery on this channel and reports the local send status; `multiple` also acks every
// earlier unacked tag.
asio::awaitable<Result<>> Channel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, delivery_tag, multiple](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        return c.send_outcome(amqp_basic_ack(c.conn(), id, delivery_tag, multiple));
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

// A non-waiting ack. `on_failure`, if set, runs on the I/O thread with the error text when the
// channel or connection is unusable or the send fails.
void Channel::basic_ack_queued(std::uint64_t delivery_tag,
                               std::function<void(const std::string&)> on_failure) {
    // Submitted directly, with no coroutine or executor involved, so it may be called from any
    // thread.
    core_->submit(
        [id = id_, st = state_, delivery_tag, on_failure = std::move(on_failure)](detail::Core& c) {
            Result<> r = c.usable(id, *st);
            if (r) {
                r = c.send_outcome(amqp_basic_ack(c.conn(), id, delivery_tag, false));
            }
            // On success nothing is reported back.
            if (!r && on_failure) {
                on_failure(r.error());
            }
        });
}

// `requeue` asks the broker to queue the message again instead of dropping or dead-lettering it.
asio::awaitable<Result<>> Channel::basic_nack(std::uint64_t delivery_tag, bool multiple,
                                              bool requeue) {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_, delivery_tag, multiple,
                requeue](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        return c.send_outcome(amqp_basic_nack(c.conn(), id, delivery_tag, multiple, requeue));
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

// Closes the channel on the broker. It ends any consumer first, then marks the channel closed even
// if the close reply fails; the number stays registered until `~Channel` releases it.
asio::awaitable<Result<>> Channel::close() {
    // A named job: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [id = id_, st = state_](detail::Core& c) -> Result<> {
        if (auto u = c.usable(id, *st); !u) {
            return u;
        }
        // Ended before the close so the stream finishes with `StreamEnd` and not the close's
        // error.
        if (st->consumer) {
            st->consumer->push(StreamEnd{});
            st->consumer.reset();
        }
        // The reply is read by `rpc_outcome` below, and its result is what this job returns.
        amqp_channel_close(c.conn(), id, AMQP_REPLY_SUCCESS);
        auto r = c.rpc_outcome(id);
        // Cleared after the reply so later jobs on this channel fail fast in `usable`.
        st->open.store(false, std::memory_order_release);
        if (st->closed_reason.empty()) {
            st->closed_reason = "closed by the client";
        }
        return r;
    };
    co_return co_await detail::on_io<Result<>>(core_, std::move(job));
}

// ---------------------------------------------------------------------------------------------

DeliveryStream::DeliveryStream(Private, std::shared_ptr<Channel> channel,
                               std::shared_ptr<detail::StreamState> state)
    : channel_(std::move(channel)), state_(std::move(state)) {}

// Runs under the stream mutex, so a concurrent `push` on the I/O thread sees `released` and drops
// its item.
DeliveryStream::~DeliveryStream() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    // Drops buffered deliveries that will never be read.
    state_->items.clear();
}

// Returns the next item without waiting, or nullopt when none is buffered yet. After the terminal
// item has been taken, every call returns `StreamEnd`.
std::optional<StreamItem> DeliveryStream::try_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
        // Set only after the terminal item is taken, so a stream that ended with an error still
        // ends with `StreamEnd` on later reads.
        if (state_->drained) {
            return StreamItem{StreamEnd{}};
        }
        return std::nullopt;
    }
    StreamItem item = std::move(state_->items.front());
    state_->items.pop_front();
    // Example: with queue [delivery, StreamEnd] and `finished` set, the first call returns the
    // delivery, and the second returns StreamEnd and sets `drained`.
    if (state_->finished && state_->items.empty()) {
        state_->drained = true;
    }
    return item;
}

// Exposes the stream's wait list and mutex to the wait in `next`.
Waiters& DeliveryStream::waiters() const {
    return state_->waiters;
}

std::mutex& DeliveryStream::mutex() const {
    return state_->mutex;
}

// Reads the state without locking, so the caller must already hold `mutex()`.
bool DeliveryStream::ready_locked() const {
    return !state_->items.empty() || state_->drained;
}

// Loops between taking an item and waiting. A cancelled wait returns `StreamEnd` instead of an
// item.
asio::awaitable<StreamItem> DeliveryStream::next() {
    for (;;) {
        if (auto item = try_next()) {
            co_return std::move(*item);
        }
        // When it resumes without cancellation, the loop tries again, since another reader may
        // have taken the item.
        co_await wait_ready();
        // Cancellation is checked after the wait, so a cancel that arrives while items are
        // buffered still takes effect on the next empty read.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            co_return StreamItem{StreamEnd{}};
        }
    }
}

// Delegates to the owning channel with `multiple` false, so only this tag is acked.
asio::awaitable<Result<>> DeliveryStream::ack(std::uint64_t delivery_tag) {
    co_return co_await channel_->basic_ack(delivery_tag, false);
}

// Non-waiting form of `ack`; failures go to `on_failure` on the I/O thread.
void DeliveryStream::ack_queued(std::uint64_t delivery_tag,
                                std::function<void(const std::string&)> on_failure) {
    channel_->basic_ack_queued(delivery_tag, std::move(on_failure));
}

// Rejects only this tag (`multiple` is false); `requeue` is passed through to the channel.
asio::awaitable<Result<>> DeliveryStream::nack(std::uint64_t delivery_tag, bool requeue) {
    co_return co_await channel_->basic_nack(delivery_tag, false, requeue);
}

}  // namespace quillmere_common::amqp
