#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "terminal.hpp"

namespace {

using namespace tallyglass_tui::terminal;

class Pty {
  public:
    Pty() {
        termios t{};
        cfmakeraw(&t);  // start from something that is not the default, then make it cooked
        t.c_iflag = ICRNL | IXON | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOK;
        t.c_cflag = CS8 | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetspeed(&t, B38400);
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, &t, nullptr), 0);
    }
    ~Pty() {
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Runs `body` in a child process (each child has fresh saved-settings state) and returns its
// wait status.
int run_child(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

bool is_raw(const termios& t) {
    return !(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && !(t.c_iflag & (IXON | ICRNL)) &&
           !(t.c_oflag & OPOST) && (t.c_cflag & CSIZE) == CS8 && t.c_cc[VMIN] == 1 &&
           t.c_cc[VTIME] == 0;
}

TEST(RawMode, EnableSetsRawAndDisableRestores) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        if (!is_raw_mode())
            _exit(11);
        termios t{};
        tcgetattr(pty.slave(), &t);
        if (!is_raw(t))
            _exit(12);
        if (!enable_raw_mode(pty.slave()))
            _exit(13);  // a second enable changes nothing
        if (!disable_raw_mode())
            _exit(14);
        if (is_raw_mode())
            _exit(15);
        if (!disable_raw_mode())
            _exit(16);  // idempotent
        tcgetattr(pty.slave(), &t);
        if (!same_settings(t, before))
            _exit(17);
        // Saved once: a second round restores the same original settings.
        if (!enable_raw_mode(pty.slave()))
            _exit(18);
        restore_terminal();
        restore_terminal();
        tcgetattr(pty.slave(), &t);
        if (!same_settings(t, before))
            _exit(19);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(RawMode, FailsOnANonTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = run_child([&] {
        auto r = enable_raw_mode(fds[0]);
        if (r)
            _exit(10);
        if (r.error().message().empty())
            _exit(11);
        if (is_raw_mode())
            _exit(12);
        _exit(0);
    });
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct SignalCase {
    const char* name;
    int sig;
};

class RestoredAfterSignal : public ::testing::TestWithParam<SignalCase> {};

// The child dies of the signal, as it would without the guard, and the terminal is cooked.
TEST_P(RestoredAfterSignal, DiesOfTheSignalWithTheTerminalRestored) {
    Pty pty;
    const termios before = pty.settings();
    const int sig = GetParam().sig;
    const int status = run_child([&] {
        // The sanitizers' own handlers would turn these into a report and an exit code.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        raise(sig);
        _exit(20);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RestoredAfterSignal,
    ::testing::Values(SignalCase{"SIGSEGV", SIGSEGV}, SignalCase{"SIGBUS", SIGBUS},
                      SignalCase{"SIGFPE", SIGFPE}, SignalCase{"SIGILL", SIGILL},
                      SignalCase{"SIGABRT", SIGABRT}, SignalCase{"SIGTERM", SIGTERM},
                      SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGPIPE", SIGPIPE}),
    [](const auto& info) { return std::string(info.param.name); });

// A real fault (not a raised signal): the handler restores and the fault repeats with the
// default action.
TEST(ExitGuards, HardwareFaultRestoresAndStillCrashes) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &dfl, nullptr);
        install_exit_guards();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            _exit(9);
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        volatile const char* p = static_cast<const char*>(page);
        (void)*p;
        _exit(20);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(ExitGuards, IgnoredSignalStaysIgnored) {
    Pty pty;
    const int status = run_child([&] {
        signal(SIGHUP, SIG_IGN);
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        raise(SIGHUP);
        if (!is_raw_mode())
            _exit(11);
        restore_terminal();
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExitGuards, TerminateRestoresThenRunsThePreviousHandler) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        std::set_terminate([] {
            // The previous handler sees the terminal already restored.
            _exit(tallyglass_tui::terminal::is_raw_mode() ? 31 : 30);
        });
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        std::terminate();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 30);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(ExitGuards, ExitWithoutDisableRestores) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        std::exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(ExitGuards, GuardObjectRestoresOnScopeExit) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        {
            RawModeGuard guard;
            if (!enable_raw_mode(pty.slave()))
                _exit(10);
        }
        _exit(is_raw_mode() ? 11 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

}  // namespace
