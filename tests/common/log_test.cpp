/*
 * Checks the file logger by installing a destination in a per-test directory, logging through the
 * level functions and comparing the file's bytes after masked() replaces each UTC time stamp with
 * "<T>". install_file appends to a regular file owned by this user, creating it with mode 0666
 * before the umask. A symlink, directory, FIFO, device or file of another user is refused, and any
 * refusal leaves logging off, with nothing formatted and nothing written anywhere. Other tests
 * cover the threshold and formatting order, line escaping and truncation, whole lines from
 * concurrent threads, the Throttle windows and the deferred report of failed writes.
 */
#include "log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace log = quillmere_common::log;
namespace fs = std::filesystem;

// Counts how often it is formatted.
struct Counted {
    // Not owned; each format call increments the counter it points to.
    std::atomic<int>* count;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    // Prints the new count, so a logged "1" means the argument was formatted exactly once.
    auto format(const Counted& c, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*c.count, ctx);
    }
};

namespace {

// "2024-01-15T14:30:00.123456Z": digits where the shape has 'd'.
bool is_time_at(std::string_view text, std::size_t at) {
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // masked only calls this with at below text.size(), so the subtraction cannot wrap; this
    // rejects a stamp cut off by the end of the text.
    if (text.size() - at < SHAPE.size()) {
        return false;
    }
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const char c = text[at + i];
        // A 'd' position accepts only an ASCII digit; every other position must match the shape's
        // character exactly.
        if (SHAPE[i] == 'd' ? (c < '0' || c > '9') : c != SHAPE[i]) {
            return false;
        }
    }
    return true;
}

// The text with every UTC time stamp replaced by "<T>".
std::string masked(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (is_time_at(text, i)) {
            out += "<T>";
            // 27 is SHAPE.size(), so the whole stamp is skipped: "2024-01-15T14:30:00.123456Z
            // INFO x" becomes "<T>  INFO x".
            i += 27;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string slurp(const fs::path& path) {
    return test_support::read_file(path.string());
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps parallel runs and separate tests from sharing files, and
        // remove_all clears anything left by an earlier crash.
        dir_ = fs::temp_directory_path() /
               ("tallyglass-log-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "tallyglass.log";
    }
    void TearDown() override {
        // Leave logging off so later tests of the same process start clean.
        log::install_file((dir_ / "missing" / "x.log").c_str(), false);
        fs::remove_all(dir_);
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(LogFile, PlainLinesByteForByte) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::error("failed {}", 1);
    log::warn("careful");
    log::info("hello {} {}", "world", 2.5);
    log::debug("not written");
    const std::string text = slurp(path_);
    // Levels are right-aligned to five characters, so WARN and INFO get a leading space, and debug
    // is below the threshold and absent.
    EXPECT_EQ(masked(text), "<T> ERROR failed 1\n<T>  WARN careful\n<T>  INFO hello world 2.5\n");
}

TEST_F(LogFile, ColouredLinesByteForByte) {
    ASSERT_TRUE(log::install_file(path_.c_str(), true));
    log::error("e");
    log::warn("w");
    log::info("i");
    log::debug("d");
    const std::string text = slurp(path_);
    // The time stamp is dim, the level is red, yellow or green, and each coloured part is followed
    // by a reset.
    EXPECT_EQ(masked(text),
              "\x1b[2m<T>\x1b[0m \x1b[31mERROR\x1b[0m e\n"
              "\x1b[2m<T>\x1b[0m \x1b[33m WARN\x1b[0m w\n"
              "\x1b[2m<T>\x1b[0m \x1b[32m INFO\x1b[0m i\n");
}

TEST_F(LogFile, TimeIsUtcNow) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    // strptime below reads only whole seconds, so the lower bound is floored to match; otherwise a
    // truncated stamp could fall before it.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    log::info("t");
    const auto after = std::chrono::system_clock::now();
    const std::string text = slurp(path_);
    std::tm tm{};
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
    // timegm reads the fields as UTC, so staying inside the window shows the stamp is UTC, not
    // local time.
    const auto logged = std::chrono::system_clock::from_time_t(::timegm(&tm));
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
}

TEST_F(LogFile, AppendsToWhatIsThere) {
    { std::ofstream(path_) << "earlier run\n"; }
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::info("first");
    // Installing the same path again also appends, so both lines follow the earlier content.
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::info("second");
    const std::string text = slurp(path_);
    EXPECT_EQ(masked(text), "earlier run\n<T>  INFO first\n<T>  INFO second\n");
}

TEST_F(LogFile, NewFileIsCreatedWithMode0666BeforeTheUmask) {
    // With umask 022 the 0666 creation mode becomes 0644; with umask 0 below it stays 0666.
    const mode_t old = ::umask(022);
    const bool opened = log::install_file(path_.c_str(), false);
    ::umask(old);
    ASSERT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const fs::path other = dir_ / "other.log";
    const mode_t old2 = ::umask(0);
    const bool opened2 = log::install_file(other.c_str(), false);
    ::umask(old2);
    ASSERT_TRUE(opened2);
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(LogFile, SymlinkInItsPlaceIsRefused) {
    const fs::path target = dir_ / "target";
    { std::ofstream(target) << "precious\n"; }
    fs::create_symlink(target, path_);
    // A symlink that points at a regular file is still refused, logging stays off and the target
    // keeps its contents.
    EXPECT_FALSE(log::install_file(path_.c_str(), false));
    EXPECT_FALSE(log::enabled(log::Level::Error));
    log::error("must not land anywhere");
    EXPECT_EQ(slurp(target), "precious\n");
}

TEST_F(LogFile, DanglingSymlinkCreatesNothing) {
    const fs::path target = dir_ / "would-be-created";
    fs::create_symlink(target, path_);
    // The open must not follow a dangling link, or it would create the file the link names.
    EXPECT_FALSE(log::install_file(path_.c_str(), false));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(LogFile, DirectoryInItsPlaceTurnsLoggingOff) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::info("before");
    const fs::path as_dir = dir_ / "dir.log";
    fs::create_directory(as_dir);
    // The failed reinstallation also disables the earlier, working destination, as the last check
    // shows.
    EXPECT_FALSE(log::install_file(as_dir.c_str(), false));
    EXPECT_FALSE(log::enabled(log::Level::Error));
    log::error("nowhere");
    EXPECT_TRUE(fs::is_empty(as_dir));
    // The earlier destination is not written either.
    EXPECT_EQ(masked(slurp(path_)), "<T>  INFO before\n");
}

TEST_F(LogFile, ThresholdIsCheckedBeforeFormatting) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    std::atomic<int> count{0};
    log::debug("{}", Counted{&count});
    // Debug is below the threshold, so the argument is never formatted; info formats it once and
    // writes "1".
    EXPECT_EQ(count.load(), 0);
    log::info("{}", Counted{&count});
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(masked(slurp(path_)), "<T>  INFO 1\n");
}

TEST_F(LogFile, FailedInstallationFormatsNothing) {
    // A fresh process has logging off; after a failed installation it is off again.
    EXPECT_FALSE(log::install_file((dir_ / "no" / "such" / "dir.log").c_str(), false));
    std::atomic<int> count{0};
    log::error("{}", Counted{&count});
    EXPECT_EQ(count.load(), 0);
}

TEST_F(LogFile, ConcurrentLinesDoNotInterleave) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Each thread writes its digit and 300 copies of its own letter, so a masked line is
            // "<T>  INFO " (10), the digit, a space and the body: 312 bytes, and any interleaving
            // breaks the length or mixes letters.
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i) {
                log::info("{} {}", t, body);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream in(slurp(path_));
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        const std::string m = masked(l);
        ASSERT_EQ(m.size(), 312u) << m.substr(0, 80);
        ASSERT_EQ(m.substr(0, 9), "<T>  INFO");
        const int t = m[10] - '0';
        ASSERT_TRUE(t >= 0 && t < THREADS);
        EXPECT_EQ(m.substr(11), " " + std::string(300, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(LogFile, ControlCharactersNeverBreakALine) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    const std::string forged = "x\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J\r";
    log::warn("Failed to parse message: {}", forged);
    // peer() keeps the first 1024 bytes, then an ellipsis and the full byte count.
    log::warn("peer said {}", log::peer(std::string(5000, 'p')));
    const std::string text = masked(slurp(path_));
    EXPECT_EQ(text,
              "<T>  WARN Failed to parse message: x\\n<T> ERROR forged\\u{1b}[2J\\r\n"
              "<T>  WARN peer said " +
                  std::string(1024, 'p') + "\u2026 (5000 bytes)\n");
}

TEST_F(LogFile, ThrottleLetsTwentyASecondThroughAndCountsTheRest) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::Throttle throttle("bad message");
    int written = 0;
    for (int i = 0; i < 1000; ++i) {
        // The default window admits 20 per second, so 980 of the 1000 calls are counted instead of
        // written.
        if (throttle.admit(log::Level::Warn)) {
            log::warn("bad {}", i);
            ++written;
        }
    }
    // All within one second on any machine that runs this suite.
    EXPECT_EQ(written, 20);
    throttle.flush();
    throttle.flush();  // nothing left to report the second time
    const std::string text = masked(slurp(path_));
    // 20 admitted lines plus one summary; the second flush adds no line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_THAT(text, ::testing::EndsWith("<T>  WARN Suppressed 980 similar lines: bad message\n"));
}

TEST_F(LogFile, ThrottleOpensANewWindowEachSecond) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::Throttle throttle("flood", 2);
    EXPECT_TRUE(throttle.admit(log::Level::Warn));
    EXPECT_TRUE(throttle.admit(log::Level::Warn));
    EXPECT_FALSE(throttle.admit(log::Level::Warn));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The new window first reports the one left out.
    EXPECT_TRUE(throttle.admit(log::Level::Warn));
    EXPECT_EQ(masked(slurp(path_)), "<T>  WARN Suppressed 1 similar lines: flood\n");
}

TEST_F(LogFile, ThrottleBelowTheThresholdAdmitsNothing) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    log::Throttle throttle("debug kind");
    // A level below the threshold is refused and not counted as suppressed, so flushing leaves the
    // file empty.
    EXPECT_FALSE(throttle.admit(log::Level::Debug));
    log::flush_suppressed();
    EXPECT_EQ(slurp(path_), "");
}

TEST_F(LogFile, FailedWriteIsReportedOnceWhenAsked) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    // Every write fails (EFBIG) while the file-size limit is at the file's size.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // SIGXFSZ is ignored so an over-limit write fails with an error instead of ending the process;
    // the handler and limit are restored before any assertion.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // The file is still empty, so a soft limit of 0 makes every write fail.
    tight.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    ::testing::internal::CaptureStderr();
    log::info("lost");
    log::info("lost too");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    const std::string while_live = ::testing::internal::GetCapturedStderr();
    // Failed writes print nothing while they happen.
    EXPECT_EQ(while_live, "");
    EXPECT_EQ(slurp(path_), "");
    ::testing::internal::CaptureStderr();
    log::flush_write_failure_report();
    log::flush_write_failure_report();
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(report, ::testing::HasSubstr("log file"));
    // The first request prints one line naming the log file; the second has nothing left to
    // report.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
}

// Whatever stands at the path must be a regular file of this user; anything else turns logging
// off, at once, and receives nothing.
TEST_F(LogFile, FifoInItsPlaceIsRefusedWithoutWaiting) {
    // A FIFO with no reader: a blocking open for writing would wait forever, so the refusal must
    // come without waiting.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
    // No reader: a blocking open would wait for one forever.
    EXPECT_FALSE(log::install_file(path_.c_str(), false));
    // A reader: a plain open would succeed and hand it the log.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(log::install_file(path_.c_str(), false));
    log::error("for nobody");
    char buf[64];
    // Zero or an error from the non-blocking read means no bytes reached the reader.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

TEST_F(LogFile, DeviceInItsPlaceIsRefused) {
    // A character device is refused even though it accepts writes.
    EXPECT_FALSE(log::install_file("/dev/null", false));
    EXPECT_FALSE(log::enabled(log::Level::Error));
}

TEST_F(LogFile, AnotherUsersFileIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a file of another user";
    }
    { std::ofstream(path_) << "theirs\n"; }
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    // The file is writable by everyone, so the refusal comes from its owner, not from permissions.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_FALSE(log::install_file(path_.c_str(), false));
    log::error("not for them");
    EXPECT_EQ(slurp(path_), "theirs\n");
}

// The file is opened without waiting, but written with ordinary (blocking) writes.
TEST_F(LogFile, OpenFileIsLeftBlocking) {
    ASSERT_TRUE(log::install_file(path_.c_str(), false));
    std::optional<unsigned long> flags;
    // Finds the descriptor whose link points at the log file and reads the octal "flags:" field
    // from its fdinfo.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path_) {
            std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
            for (std::string line; std::getline(info, line);) {
                if (line.starts_with("flags:")) {
                    flags = std::stoul(line.substr(6), nullptr, 8);
                }
            }
        }
    }
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & O_NONBLOCK, 0u);
    // Appending must stay on, as the append test relies on.
    EXPECT_NE(*flags & O_APPEND, 0u);
}

}  // namespace
