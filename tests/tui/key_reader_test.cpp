#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "key_reader.hpp"

namespace {

using namespace tallyglass_tui::key_reader;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        close_write();
        ::close(fds_[0]);
    }
    int read_end() const { return fds_[0]; }
    void write(std::string_view s) {
        ASSERT_EQ(::write(fds_[1], s.data(), s.size()), ssize_t(s.size()));
    }
    void close_write() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

std::unique_ptr<KeyReader> start_reader(int fd, std::chrono::milliseconds esc_timeout) {
    auto r = KeyReader::start(fd, esc_timeout);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

// Waits (bounded) for the next key event, as the main loop would: wait, then take.
std::optional<KeyEvent> next_key(KeyReader& reader, std::chrono::milliseconds limit = 5s) {
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<KeyEvent>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            co_await (reader.wait_ready() || timer.async_wait(asio::use_awaitable));
            co_return reader.try_next();
        },
        asio::use_future);
    io.run();
    return fut.get();
}

TEST(KeyReader, DeliversDecodedKeysInOrder) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    pipe.write("q\x03\x1b[A\xc3\xa9");
    const std::vector<KeyEvent> want = {char_key(U'q'), char_key(U'c', CONTROL), key(KeyCode::Up),
                                        char_key(U'\u00e9')};
    for (const auto& w : want) {
        auto got = next_key(*reader);
        ASSERT_TRUE(got) << "missing " << describe(w);
        EXPECT_EQ(*got, w) << describe(*got);
    }
}

TEST(KeyReader, SequenceSplitAcrossReadsIsJoined) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    pipe.write("\x1b");
    pipe.write("[");
    pipe.write("B");
    auto got = next_key(*reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, key(KeyCode::Down));
}

TEST(KeyReader, LoneEscArrivesAfterTheTimeout) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 20ms);
    pipe.write("\x1b");
    auto got = next_key(*reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, key(KeyCode::Esc));
}

TEST(KeyReader, CancelledWaitLosesNothing) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    // Nothing typed yet: the wait loses the race against a short timer.
    EXPECT_FALSE(next_key(*reader, 10ms).has_value());
    pipe.write("x");
    auto got = next_key(*reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, char_key(U'x'));
    EXPECT_FALSE(reader->ready());
}

TEST(KeyReader, EndOfInputKeepsBufferedKeysAndEnds) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    pipe.write("ab\x1b");
    pipe.close_write();
    // The end itself arrives as one last event, after the keys.
    for (const auto& w :
         {char_key(U'a'), char_key(U'b'), key(KeyCode::Esc), key(KeyCode::InputEnded)}) {
        auto got = next_key(*reader);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, w);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!reader->ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(reader->ended());
    // After the end a wait completes only by cancellation.
    EXPECT_FALSE(next_key(*reader, 10ms).has_value());
}

// A terminal that goes away (its other side closed) fails the read: that ends the input too.
TEST(KeyReader, TerminalGoneEndsTheInput) {
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    auto reader = start_reader(slave, 10s);
    ASSERT_EQ(::write(master, "q", 1), 1);
    auto first = next_key(*reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, char_key(U'q'));
    ::close(master);
    auto last = next_key(*reader);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, key(KeyCode::InputEnded));
    EXPECT_FALSE(next_key(*reader, 10ms).has_value());
    reader->stop();
    ::close(slave);
}

TEST(KeyReader, StopsWhileWaitingForInput) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    reader->stop();
    reader->stop();
    EXPECT_TRUE(reader->ended());
    // Being stopped is not the end of the input: nothing is queued for it.
    EXPECT_FALSE(reader->try_next().has_value());
    reader.reset();  // the destructor after stop() is harmless too
}

TEST(KeyReader, StopsWhileBlockedOnAFullBuffer) {
    Pipe pipe;
    auto reader = start_reader(pipe.read_end(), 10s);
    pipe.write(std::string(3000, 'z'));  // more keys than the buffer holds; nobody takes them
    // Once the thread has queued a key it goes on until the buffer is full, and blocks there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!reader->ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reader->ready()) << "the reader thread took nothing";
    std::this_thread::sleep_for(20ms);
    reader->stop();
    EXPECT_TRUE(reader->ready());
}

}  // namespace
