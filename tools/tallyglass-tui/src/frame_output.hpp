// Where the view's bytes go. The terminal output never waits for room: while a stalled
// terminal or a pipe nobody reads holds it up, it keeps the frame it has begun (to finish it
// whole) and only the newest frame after it, and the main loop goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tallyglass_tui::display {

// A byte sink the view writes to.
class Output {
  public:
    virtual ~Output() = default;
    // Writes every byte, in order after what was written before; false on failure.
    virtual bool write(std::string_view bytes) = 0;
    // One whole redraw; `bell` says that it begins with the bell character. An output that
    // cannot take it at once keeps only the newest frame, and a frame that replaces one with a
    // bell rings that bell.
    virtual bool frame(std::string_view bytes, bool bell) {
        (void)bell;
        return write(bytes);
    }
    // Pushes out what is written; false on failure.
    virtual bool flush() { return true; }
    // True while bytes wait for room.
    virtual bool blocked() const { return false; }
    // Writes more of what waits, without waiting; true when nothing waits any more.
    virtual bool retry() { return true; }
    // Waits at most `limit` for what waits to go out; true when nothing waits any more.
    virtual bool drain(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
    // Columns of the terminal behind the output, or 0 when there is none (no line is cut).
    virtual std::size_t columns() { return 0; }
    // Rows of the terminal behind the output, or 0 when there is none (no frame is cut).
    virtual std::size_t rows() { return 0; }
};

// Writes to a file descriptor without ever waiting for room and without changing the
// descriptor's own file status flags (which a terminal shares with the shell):
// - a terminal, pipe, FIFO or other device is written through a non-blocking open file
//   description of its own, opened anew on the same file;
// - a socket with non-blocking sends;
// - a regular file or block device directly (writing to it does not wait for a reader);
// - when no description of its own can be opened, O_NONBLOCK is set just around each write
//   and the flags are put back at once.
// Bytes that find no room wait (see Output); a hard write error drops what waits.
class FdOutput final : public Output {
  public:
    enum class Mode { Direct, Own, Send, Toggle };

    explicit FdOutput(int fd);
    // With the way of writing given (Direct, Send or Toggle; Own looks for one as above).
    FdOutput(int fd, Mode mode);
    ~FdOutput() override;
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    bool write(std::string_view bytes) override;
    bool frame(std::string_view bytes, bool bell) override;
    bool flush() override;
    bool blocked() const override { return sent_ < in_flight_.size() || has_next_; }
    bool retry() override;
    bool drain(std::chrono::milliseconds limit) override;
    // The terminal's width (TIOCGWINSZ), read again after each SIGWINCH; 0 when `fd` is not a
    // terminal or reports no width.
    std::size_t columns() override;
    // The terminal's height, read with the width.
    std::size_t rows() override;

    Mode mode() const { return mode_; }

  private:
    // Writes as much of `bytes` as fits now: the count written, or -1 after a hard error.
    long try_write(std::string_view bytes);
    // Writes what waits, in order, until it is gone or finds no room; false after a hard error.
    bool pump();
    // Keeps the unwritten tail of `bytes` (of which `written` went out) in flight.
    void keep(std::string_view bytes, long written);
    void drop_waiting();

    int fd_;
    int own_ = -1;  // the description of our own (Mode::Own)
    Mode mode_ = Mode::Direct;
    bool is_terminal_ = false;

    std::string in_flight_;  // bytes begun or owed in order: always written whole
    std::size_t sent_ = 0;   // how much of in_flight_ is written
    std::string next_;       // the newest frame waiting behind them
    bool has_next_ = false;
    bool next_bell_ = false;  // next_ begins with the bell

    bool size_read_ = false;
    unsigned size_seen_ = 0;  // resize count when the size was read
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    // Reads the size again when a resize was seen since (or always, unwatched).
    void read_size();
};

// Writes each byte with one write() call after another, waiting for room as long as it takes
// (standard error's legend at start-up).
class BlockingFdOutput final : public Output {
  public:
    explicit BlockingFdOutput(int fd) : fd_(fd) {}
    bool write(std::string_view bytes) override;

  private:
    int fd_;
};

// Writes `bytes` to `fd` within `limit` at most (best effort): true when all went out.
bool write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace tallyglass_tui::display
