// The key reader thread and its hand-over to coroutines.
#include "key_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "waiters.hpp"

namespace tallyglass_tui::key_reader {

using Bytes = std::span<const unsigned char>;

// Shared by the KeyReader, the reader thread and any waiting coroutines. The mutex guards
// `events`, `ended` and `stopping`.
struct KeyReader::State {
    // Bound on queued events. When 1024 wait unread, push blocks the reader thread until try_next
    // takes one or stop is called.
    static constexpr std::size_t CAPACITY = 1024;

    int fd = -1;
    int wake_fd = -1;
    std::chrono::milliseconds esc_timeout{};

    mutable std::mutex mutex;
    std::condition_variable room;
    std::deque<KeyEvent> events;
    bool ended = false;
    bool stopping = false;
    quillmere_common::Waiters waiters;

    std::thread thread;

    // Queues one event; false when stopping.
    bool push(const KeyEvent& e) {
        std::unique_lock lock(mutex);
        // Refusing once `stopping` is set lets stop() release a push blocked on a full queue.
        room.wait(lock, [&] { return stopping || events.size() < CAPACITY; });
        if (stopping)
            return false;
        events.push_back(e);
        waiters.notify_all();
        return true;
    }

    // Decodes what is buffered; with `final` the tail is decided as is. False when stopping.
    bool drain(std::vector<unsigned char>& buf, bool final) {
        // Decoding stops at the first consumed 0, leaving an unfinished sequence in `buf`. For
        // example, a lone ESC stays there until more bytes arrive or the poll times out.
        std::size_t pos = 0;
        bool ok = true;
        while (pos < buf.size()) {
            Decoded d = decode_key(Bytes(buf).subspan(pos), !final);
            if (d.consumed == 0)
                break;
            pos += d.consumed;
            if (d.event && !push(*d.event)) {
                ok = false;
                break;
            }
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        return ok;
    }

    void run() {
        std::vector<unsigned char> buf;
        std::array<unsigned char, 4096> chunk{};
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // The timeout applies only while bytes are pending. For example, a buffered ESC is
            // decided as the Esc key after esc_timeout; with an empty buffer, poll waits
            // indefinitely.
            const int timeout = buf.empty() ? -1 : static_cast<int>(esc_timeout.count());
            const int r = ::poll(fds, 2, timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Checked before input, so a stop wins even when keys are ready.
            if (fds[1].revents != 0)
                break;  // stop
            // A timeout can only occur with bytes buffered, and it decides them as they stand.
            if (r == 0) {
                if (!drain(buf, true))
                    break;  // the rest of a sequence never came
                continue;
            }
            if (fds[0].revents & POLLNVAL)
                break;
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0) {
                // EAGAIN from a non-blocking descriptor goes back to poll. Other errors end the
                // input, like end of file.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                break;
            }
            if (n == 0)
                break;  // end of input
            buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
            if (!drain(buf, false))
                break;
        }
        // Unless the reader is being stopped (push refuses then), the input has ended: say so,
        // after what was read.
        if (drain(buf, true)) {
            push(key(KeyCode::InputEnded));
        }
        std::lock_guard lock(mutex);
        ended = true;
    }
};

tallyglass_core::Result<std::unique_ptr<KeyReader>> KeyReader::start(
    int fd, std::chrono::milliseconds esc_timeout) {
    auto state = std::make_shared<State>();
    state->fd = fd;
    state->esc_timeout = esc_timeout;
    // stop() writes to this to wake the thread's poll.
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) {
        return tallyglass_core::fail(fmt::format("Failed to create the key reader's wake-up: {}",
                                                 std::system_category().message(errno)));
    }
    try {
        // The thread holds a raw pointer. This holds because stop(), also run by the destructor,
        // joins the thread before state_ is released.
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error& e) {
        ::close(state->wake_fd);
        return tallyglass_core::fail(fmt::format("Failed to start the key reader: {}", e.what()));
    }
    return std::unique_ptr<KeyReader>(new KeyReader(std::move(state)));
}

KeyReader::KeyReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

KeyReader::~KeyReader() {
    stop();
}

void KeyReader::stop() {
    // A joined or never-started thread is not joinable, so a second stop returns at once.
    if (!state_->thread.joinable())
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->room.notify_all();
    // Sets `stopping`, then wakes both a push blocked on room and the poll, then joins. The wake
    // descriptor is closed only after the join, so the thread never polls a closed descriptor.
    const std::uint64_t one = 1;
    while (::write(state_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
    ::close(state_->wake_fd);
    state_->wake_fd = -1;
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
}

boost::asio::awaitable<void> KeyReader::wait_ready() {
    // The copy keeps the queue and waiters alive if the KeyReader is destroyed while this
    // coroutine waits.
    auto state = state_;  // the wait keeps the state alive
    co_await state->waiters.until(state->mutex, [&] { return !state->events.empty(); });
}

std::optional<KeyEvent> KeyReader::try_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->events.empty())
        return std::nullopt;
    KeyEvent e = state_->events.front();
    state_->events.pop_front();
    // Wakes the reader thread if it is blocked in push on a full queue.
    state_->room.notify_one();
    return e;
}

bool KeyReader::ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->events.empty();
}

bool KeyReader::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

}  // namespace tallyglass_tui::key_reader
