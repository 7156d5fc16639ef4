// Process-wide levelled logging. Nothing is written until a sink is installed;
// the threshold check is one relaxed load, made before any formatting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "peer_text.hpp"

namespace quillmere_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
inline std::atomic<int> max_level{0};
void write(Level level, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Opens `path` for appending (created 0666 before the umask) and makes it the only
// destination, at threshold info. Returns false, with logging left off for the run, when the
// file cannot be opened or is not a regular file owned by the effective user (a symlink, a
// FIFO, a device or another user's file at the path is refused; opening never waits).
bool install_file(const char* path, bool colour);

// Writes any held report of a failed log write to standard error (once per run);
// called after the terminal has been restored.
void flush_write_failure_report();

// A peer's text inside a log line: control characters escaped, cut at 1,024 bytes with its whole
// length after the cut (peer_text::for_log). Every line is also escaped as a whole when written,
// so no text can break a line; this form adds the cut.
struct Peer {
    std::string_view text;
};
inline Peer peer(std::string_view text) {
    return Peer{text};
}

// Limits one kind of repeated line (say, a message that does not decode) to `per_second` lines a
// second. The rest are counted; the first line admitted after a second in which some were left
// out is preceded by one summary line at the same level: "Suppressed N similar lines: {kind}".
// Thread-safe. Pending counts are written by flush_suppressed() at the end of the run.
class Throttle {
  public:
    explicit Throttle(std::string_view kind, unsigned per_second = 20);
    ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    // True when a line of this kind at `level` is to be written now.
    bool admit(Level level);
    // Writes the summary of what was left out, if anything was.
    void flush();

  private:
    friend void flush_suppressed();
    void write_summary_locked();

    std::string kind_;
    unsigned per_second_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    unsigned admitted_ = 0;
    std::uint64_t suppressed_ = 0;
    Level suppressed_level_ = Level::Warn;
    Throttle* next_ = nullptr;  // registry of live throttles, for flush_suppressed()
    Throttle* prev_ = nullptr;
};

// Writes the summaries of every throttle that left lines out; called when the run ends.
void flush_suppressed();

template <class... A>
void log(Level level, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level)) {
        detail::write(level, fmt::format(f, std::forward<A>(args)...));
    }
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, f, std::forward<A>(args)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, f, std::forward<A>(args)...);
}

}  // namespace quillmere_common::log

template <>
struct fmt::formatter<quillmere_common::log::Peer> : fmt::formatter<std::string_view> {
    auto format(const quillmere_common::log::Peer& p, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            quillmere_types_core::peer_text::for_log(p.text), ctx);
    }
};
