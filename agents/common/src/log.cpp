#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace quillmere_common::log {
namespace {

struct Sink {
    std::mutex mutex;
    int fd = -1;
    bool colour = true;
    std::string write_failure;  // first failed write, reported after the terminal is restored
};

Sink& sink() {
    static Sink s;
    return s;
}

const char* level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "     ";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "31";
        case Level::Warn:
            return "33";
        case Level::Info:
            return "32";
        case Level::Debug:
            return "34";
        case Level::Trace:
            return "35";
        case Level::Off:
            break;
    }
    return "0";
}

// RFC 3339 UTC with microseconds and "Z"; a year beyond 9999 gets a leading "+".
std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = floor<seconds>(now);
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const int year = tm.tm_year + 1900;
    return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year > 9999 ? "+" : "", year,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

namespace {

// Opens the log file for appending, or -1. Only a regular file owned by the effective user
// will do: a FIFO or a device planted at the path is refused (O_NONBLOCK keeps the open itself
// from waiting for a FIFO's reader), and so is another user's file.
int open_log(const char* path) {
    const int fd = ::open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool install_file(const char* path, bool colour) {
    const int fd = open_log(path);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    if (fd < 0) {
        detail::max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
        return false;
    }
    s.fd = fd;
    s.colour = colour;
    detail::max_level.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
    return true;
}

void detail::write(Level level, std::string_view message) {
    Sink& s = sink();
    std::string line;
    line.reserve(message.size() + 64);
    const std::string time = utc_now();
    if (s.colour) {
        line += "\x1b[2m";
        line += time;
        line += "\x1b[0m \x1b[";
        line += level_colour(level);
        line += 'm';
        line += level_text(level);
        line += "\x1b[0m ";
    } else {
        line += time;
        line += ' ';
        line += level_text(level);
        line += ' ';
    }
    // Whatever a message holds, it stays one line without control characters.
    if (quillmere_types_core::peer_text::is_clean(message)) {
        line += message;
    } else {
        line += quillmere_types_core::peer_text::for_log(message, 0);
    }
    line += '\n';

    std::lock_guard lock(s.mutex);
    if (s.fd < 0) {
        return;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(s.fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (s.write_failure.empty()) {
                s.write_failure = fmt::format("Failed to write to the log file: {}",
                                              n < 0 ? std::strerror(errno) : "no progress");
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

struct ThrottleRegistry {
    std::mutex mutex;
    Throttle* head = nullptr;
};

ThrottleRegistry& throttles() {
    static ThrottleRegistry r;
    return r;
}

}  // namespace

Throttle::Throttle(std::string_view kind, unsigned per_second)
    : kind_(kind), per_second_(per_second == 0 ? 1 : per_second) {
    ThrottleRegistry& r = throttles();
    std::lock_guard lock(r.mutex);
    next_ = r.head;
    if (r.head != nullptr) {
        r.head->prev_ = this;
    }
    r.head = this;
}

Throttle::~Throttle() {
    ThrottleRegistry& r = throttles();
    std::lock_guard lock(r.mutex);
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        r.head = next_;
    }
    if (next_ != nullptr) {
        next_->prev_ = prev_;
    }
}

void Throttle::write_summary_locked() {
    if (suppressed_ > 0) {
        log(suppressed_level_, "Suppressed {} similar lines: {}", suppressed_, kind_);
        suppressed_ = 0;
    }
}

bool Throttle::admit(Level level) {
    if (!enabled(level)) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (admitted_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
        write_summary_locked();
        window_start_ = now;
        admitted_ = 0;
    }
    if (admitted_ < per_second_) {
        ++admitted_;
        return true;
    }
    ++suppressed_;
    suppressed_level_ = level;
    return false;
}

void Throttle::flush() {
    std::lock_guard lock(mutex_);
    write_summary_locked();
}

void flush_suppressed() {
    ThrottleRegistry& r = throttles();
    std::lock_guard lock(r.mutex);
    for (Throttle* t = r.head; t != nullptr; t = t->next_) {
        t->flush();
    }
}

void flush_write_failure_report() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (!s.write_failure.empty()) {
        std::fprintf(stderr, "%s\n", s.write_failure.c_str());
        s.write_failure.clear();
    }
}

}  // namespace quillmere_common::log
