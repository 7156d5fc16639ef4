// Keyboard input: a reader thread on a file descriptor (standard input) that decodes key events
// (key_decoder.hpp) and hands them to coroutines.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "error_chain.hpp"
#include "key_decoder.hpp"

namespace tallyglass_tui::key_reader {

// Reads key events from a file descriptor on a thread of its own. Waiting for an event is
// cancellable and takes nothing, so it can be raced against other sources freely; take the
// event afterwards with try_next(). When the input ends (end of file, or a read failure such as
// EIO from a terminal that went away) the reader queues one last event, key(KeyCode::InputEnded),
// after the keys read before. The reader stops when destroyed (or on stop()), also while it
// waits for input; a stopped reader queues nothing more.
class KeyReader {
  public:
    // How long an ESC waits for the rest of a sequence before it counts as the Esc key.
    static constexpr std::chrono::milliseconds ESC_TIMEOUT{50};

    static tallyglass_core::Result<std::unique_ptr<KeyReader>> start(
        int fd = STDIN_FILENO, std::chrono::milliseconds esc_timeout = ESC_TIMEOUT);

    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    ~KeyReader();

    // Completes when a key event is buffered. After the input has ended and every event was
    // taken it completes only by cancellation. Cancellable; takes nothing.
    boost::asio::awaitable<void> wait_ready();

    // Takes the oldest buffered key event, if any.
    std::optional<KeyEvent> try_next();

    // True when an event is buffered.
    bool ready() const;

    // True once the input has ended; buffered events can still be taken.
    bool ended() const;

    // Stops the thread and waits for it. Idempotent.
    void stop();

    struct State;

  private:
    explicit KeyReader(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tallyglass_tui::key_reader
