/*
 * Writes frames and other bytes to a file descriptor without ever blocking, and reports a
 * terminal's size. FdOutput's constructor picks how a write avoids waiting: plain writes for
 * regular files and block devices, send with MSG_DONTWAIT for sockets, a private non-blocking
 * reopen through /proc, or else switching O_NONBLOCK on around each write. Bytes the descriptor
 * does not take wait in in_flight_, and pump writes them on later calls. A frame that arrives
 * meanwhile waits in next_, where each newer frame replaces the older. BlockingFdOutput instead
 * waits for room, and write_within writes once then drains until a time limit.
 */
#include "frame_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tallyglass_tui::display {

namespace {

// Terminal resizes seen so far (SIGWINCH).
std::atomic<unsigned> g_resizes{0};
// Makes sure the SIGWINCH handler is considered only once per process, whatever the number of
// outputs.
std::once_flag g_resize_watch_once;
// Set only when the handler was actually installed; read_size trusts the counter only then.
std::atomic<bool> g_resize_watched{false};

// Only a relaxed atomic increment, so the handler touches no other state.
extern "C" void on_resize(int) {
    g_resizes.fetch_add(1, std::memory_order_relaxed);
}

// Counts SIGWINCH when nobody else handles it; false when the count cannot be relied on.
bool watch_resizes() {
    // Installs the handler only if SIGWINCH still has the default or ignore disposition, so a
    // handler set elsewhere is never replaced; SA_RESTART lets calls interrupted by a resize
    // resume.
    std::call_once(g_resize_watch_once, [] {
        struct sigaction previous {};
        if (sigaction(SIGWINCH, nullptr, &previous) != 0) {
            return;
        }
        const bool untouched = !(previous.sa_flags & SA_SIGINFO) &&
                               (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN);
        if (!untouched) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_resize;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGWINCH, &action, nullptr) == 0) {
            g_resize_watched.store(true);
        }
    });
    return g_resize_watched.load();
}

// Device, inode and rdev must all match, so the reopened path is used only when it reaches the
// same object as the original descriptor.
bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Clamped at zero because poll treats a negative timeout as waiting forever.
int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

FdOutput::FdOutput(int fd) : fd_(fd) {
    is_terminal_ = isatty(fd) == 1;
    struct stat st {};
    // Regular files and block devices, or a descriptor fstat cannot read, are written directly
    // without any non-blocking setup.
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        mode_ = Mode::Direct;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::Send;
        return;
    }
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // Reopening gives a separate open file description, so O_NONBLOCK set here leaves the flags
    // seen by other holders of fd unchanged.
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0 && same_file(own, fd)) {
        own_ = own;
        mode_ = Mode::Own;
        return;
    }
    if (own >= 0) {
        ::close(own);
    }
    // Fallback when the reopen fails or reaches another object: O_NONBLOCK is set and cleared
    // around every write.
    mode_ = Mode::Toggle;
}

// Forces a mode other than Own and closes the private descriptor; asking for Own keeps whatever
// mode detection chose.
FdOutput::FdOutput(int fd, Mode mode) : FdOutput(fd) {
    if (mode != Mode::Own) {
        if (own_ >= 0) {
            ::close(own_);
            own_ = -1;
        }
        mode_ = mode;
    }
}

FdOutput::~FdOutput() {
    if (own_ >= 0) {
        ::close(own_);
    }
}

// Returns how many bytes were taken, stopping early when the descriptor would block or takes
// nothing, and -1 on any other error; e.g. 100 bytes of which 60 fit return 60.
long FdOutput::try_write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const char* p = bytes.data() + done;
        const std::size_t n = bytes.size() - done;
        ssize_t r = -1;
        int err = 0;
        switch (mode_) {
            case Mode::Direct:
                r = ::write(fd_, p, n);
                err = errno;
                break;
            case Mode::Own:
                r = ::write(own_, p, n);
                err = errno;
                break;
            case Mode::Send:
                r = ::send(fd_, p, n, MSG_DONTWAIT);
                err = errno;
                break;
            case Mode::Toggle: {
                const int flags = fcntl(fd_, F_GETFL);
                // O_NONBLOCK is set only when it was off, and the old flags are restored after the
                // write.
                const bool set = flags >= 0 && !(flags & O_NONBLOCK) &&
                                 fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
                r = ::write(fd_, p, n);
                err = errno;
                if (set) {
                    fcntl(fd_, F_SETFL, flags);
                }
                break;
            }
        }
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && err == EINTR) {
            continue;
        }
        if (r < 0 && would_block(err)) {
            break;
        }
        if (r == 0) {
            break;  // no room taken; try again later
        }
        return -1;
    }
    return static_cast<long>(done);
}

// Forgets both the partly written bytes and the waiting frame, bell included.
void FdOutput::drop_waiting() {
    in_flight_.clear();
    sent_ = 0;
    next_.clear();
    has_next_ = false;
    next_bell_ = false;
}

// Finishes in_flight_, then moves the waiting frame in and continues; returns false only on a
// write error, which drops everything waiting.
bool FdOutput::pump() {
    for (;;) {
        if (sent_ < in_flight_.size()) {
            const long n = try_write(std::string_view(in_flight_).substr(sent_));
            if (n < 0) {
                drop_waiting();
                return false;
            }
            sent_ += static_cast<std::size_t>(n);
            if (sent_ < in_flight_.size()) {
                return true;  // no room for the rest yet
            }
        }
        in_flight_.clear();
        sent_ = 0;
        if (!has_next_) {
            return true;
        }
        // Swapping reuses the buffers' storage instead of copying.
        in_flight_.swap(next_);
        next_.clear();
        has_next_ = false;
        next_bell_ = false;
    }
}

// Keeps only the unwritten tail: 100 bytes with 60 written leave 40, sent from their start.
void FdOutput::keep(std::string_view bytes, long written) {
    in_flight_.assign(bytes.substr(static_cast<std::size_t>(written)));
    sent_ = 0;
}

bool FdOutput::write(std::string_view bytes) {
    if (!blocked()) {
        const long n = try_write(bytes);
        if (n < 0) {
            return false;
        }
        if (static_cast<std::size_t>(n) < bytes.size()) {
            keep(bytes, n);
        }
        return true;
    }
    // Owed bytes go out after everything that waits, the newest frame included.
    if (has_next_) {
        in_flight_.append(next_);
        next_.clear();
        has_next_ = false;
        next_bell_ = false;
    }
    in_flight_.append(bytes);
    return pump();
}

bool FdOutput::frame(std::string_view bytes, bool bell) {
    if (!blocked()) {
        return write(bytes);
    }
    // The frame begun goes out whole first; this one replaces any frame waiting behind it.
    const bool carried_bell = has_next_ && next_bell_ && !bell;
    next_.clear();
    if (carried_bell) {
        next_ += '\a';
    }
    next_.append(bytes);
    has_next_ = true;
    next_bell_ = bell || carried_bell;
    return pump();
}

bool FdOutput::flush() {
    return pump();
}

// Returns true once nothing waits.
bool FdOutput::retry() {
    pump();
    return !blocked();
}

bool FdOutput::drain(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // In Own mode writes go through the private descriptor, so that is the one polled for room.
    const int wait_fd = mode_ == Mode::Own ? own_ : fd_;
    for (;;) {
        pump();
        if (!blocked()) {
            return true;
        }
        const int left = milliseconds_left(deadline);
        if (left <= 0) {
            return false;
        }
        pollfd p{wait_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) {
            return false;
        }
        // On POLLERR or POLLNVAL one more pump surfaces the write error, which drops the waiting
        // bytes.
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
            pump();  // reports the error as a drop
            return !blocked();
        }
    }
}

// The size is re-read only after a counted resize, or on every call when resizes are not counted.
void FdOutput::read_size() {
    // Without our own SIGWINCH count (someone else handles it), the size is read every time.
    const bool watched = watch_resizes();
    const unsigned seen = g_resizes.load(std::memory_order_relaxed);
    if (!watched || !size_read_ || seen != size_seen_) {
        size_seen_ = seen;
        size_read_ = true;
        winsize ws{};
        const bool known = ioctl(fd_, TIOCGWINSZ, &ws) == 0;
        // An ioctl failure reports 0 columns and rows.
        columns_ = known ? ws.ws_col : 0;
        rows_ = known ? ws.ws_row : 0;
    }
}

std::size_t FdOutput::columns() {
    // A non-terminal reports 0 for both columns and rows.
    if (!is_terminal_) {
        return 0;
    }
    read_size();
    return columns_;
}

std::size_t FdOutput::rows() {
    if (!is_terminal_) {
        return 0;
    }
    read_size();
    return rows_;
}

// Writes everything, waiting up to 1000 ms for room each time the descriptor would block; fails on
// any error, a zero-byte write or a wait that times out.
bool BlockingFdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && would_block(errno)) {
            // A non-blocking descriptor: wait a bounded time for room.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0) {
                continue;
            }
        }
        return false;
    }
    return true;
}

// Uses a temporary FdOutput; bytes still waiting when the limit passes are discarded with it, and
// the result is false.
bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
    FdOutput out(fd);
    return out.write(bytes) && out.drain(limit);
}

}  // namespace tallyglass_tui::display
