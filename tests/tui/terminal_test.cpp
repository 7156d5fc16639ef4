/*
 * Tests the terminal module's raw-mode switching and its exit and stop guards against a
 * pseudo-terminal whose slave side starts in known cooked settings. Every test that changes the
 * module's state runs the code under test in a forked child, so the saved-settings state starts
 * fresh, and the parent compares the slave's settings before and after with same_settings.
 * Fatal-signal tests let the child die of the signal and check the terminal was put back. Stop
 * tests use StoppableChild to stop and continue a child and check that raw mode is given back
 * before the stop, then reapplied with a redraw request after SIGCONT.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "terminal.hpp"

namespace {

using namespace tallyglass_tui::terminal;

// A pty pair whose slave starts cooked, so a test can snapshot "before" settings that differ from
// raw; both ends are closed when it goes out of scope.
class Pty {
  public:
    Pty() {
        termios t{};
        cfmakeraw(&t);  // start from something that is not the default, then make it cooked
        // Each of these lflag, iflag and oflag bits is one that is_raw requires to be off, so a
        // terminal left in these settings fails is_raw while VMIN, VTIME and CS8 already match it.
        t.c_iflag = ICRNL | IXON | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOK;
        t.c_cflag = CS8 | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        // A fixed speed makes the two speed checks in same_settings compare a known value.
        cfsetspeed(&t, B38400);
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, &t, nullptr), 0);
    }
    ~Pty() {
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    // Reads the slave's current settings; on failure the EXPECT records it and a zeroed struct is
    // returned.
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
};

// Compares only the four flag words, the control characters and the two speeds, so other members
// of termios cannot make equal settings look different.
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
        // _exit keeps a body that returns from falling back into the forked copy of the test
        // runner and running the rest of the suite a second time.
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// The properties raw mode must have: no echo, line editing or signal keys, no flow control or
// CR-to-NL mapping, no output processing, 8-bit characters, and reads that return after one byte
// with no timer.
bool is_raw(const termios& t) {
    return !(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && !(t.c_iflag & (IXON | ICRNL)) &&
           !(t.c_oflag & OPOST) && (t.c_cflag & CSIZE) == CS8 && t.c_cc[VMIN] == 1 &&
           t.c_cc[VTIME] == 0;
}

TEST(RawMode, EnableSetsRawAndDisableRestores) {
    Pty pty;
    const termios before = pty.settings();
    // Each failing step exits with its own code so the parent's WEXITSTATUS names it; for example
    // 14 means the first disable_raw_mode failed.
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
        // restore_terminal is called twice: the second call must leave the restored settings as
        // they are.
        restore_terminal();
        restore_terminal();
        tcgetattr(pty.slave(), &t);
        if (!same_settings(t, before))
            _exit(19);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child has exited, and the settings it wrote back stay on the shared pty for the parent
    // to read.
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(RawMode, FailsOnANonTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = run_child([&] {
        // A pipe is not a terminal, so enabling must fail with a non-empty message and leave
        // is_raw_mode false.
        auto r = enable_raw_mode(fds[0]);
        if (r)
            _exit(10);
        if (r.error().message().empty())
            _exit(11);
        if (is_raw_mode())
            _exit(12);
        _exit(0);
    });
    // The parent closes the pipe only after the child is done with it.
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// name becomes the gtest parameter suffix; sig is the signal the child sends itself.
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
        // The guards are installed after the disposition was reset, so the handler they chain to
        // is the default action.
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        raise(sig);
        _exit(20);  // not reached
    });
    // A normal exit here would mean the handler restored the terminal but swallowed the signal
    // instead of ending the process with it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// The default action of each listed signal ends the process; the naming lambda gives tests such as
// Signals/RestoredAfterSignal.DiesOfTheSignalWithTheTerminalRestored/SIGSEGV.
INSTANTIATE_TEST_SUITE_P(
    Signals, RestoredAfterSignal,
    ::testing::Values(SignalCase{"SIGSEGV", SIGSEGV}, SignalCase{"SIGBUS", SIGBUS},
                      SignalCase{"SIGFPE", SIGFPE}, SignalCase{"SIGILL", SIGILL},
                      SignalCase{"SIGABRT", SIGABRT}, SignalCase{"SIGTERM", SIGTERM},
                      SignalCase{"SIGHUP", SIGHUP}, SignalCase{"SIGPIPE", SIGPIPE},
                      SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGUSR1", SIGUSR1},
                      SignalCase{"SIGUSR2", SIGUSR2}, SignalCase{"SIGALRM", SIGALRM},
                      SignalCase{"SIGVTALRM", SIGVTALRM}, SignalCase{"SIGPROF", SIGPROF},
                      SignalCase{"SIGXCPU", SIGXCPU}, SignalCase{"SIGXFSZ", SIGXFSZ},
                      SignalCase{"SIGSYS", SIGSYS}, SignalCase{"SIGTRAP", SIGTRAP},
                      SignalCase{"SIGSTKFLT", SIGSTKFLT}, SignalCase{"SIGPWR", SIGPWR},
                      SignalCase{"SIGIO", SIGIO}, SignalCase{"SIGRTMIN", SIGRTMIN},
                      SignalCase{"SIGRTMAX", SIGRTMAX}),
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
        // An anonymous page with no access rights, so reading it raises a real SIGSEGV rather than
        // a raised one.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Exit code 9 separates a failed mapping from a failure of the code under test.
        if (page == MAP_FAILED)
            _exit(9);
        if (!enable_raw_mode(pty.slave()))
            _exit(10);
        // volatile keeps the compiler from dropping the faulting read.
        volatile const char* p = static_cast<const char*>(page);
        (void)*p;
        _exit(20);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// A fatal signal while the terminal is not raw: it still ends the process, and touches nothing.
TEST(ExitGuards, FatalSignalOutsideRawModeOnlyEnds) {
    Pty pty;
    const termios before = pty.settings();
    const int status = run_child([&] {
        install_exit_guards();
        // Enabling then disabling leaves settings saved but raw mode off, so the guard's handler
        // must see that nothing is to be restored.
        if (!enable_raw_mode(pty.slave()) || !disable_raw_mode())
            _exit(10);
        raise(SIGUSR1);
        _exit(20);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// A child that reports on a pipe, can be told to go on, and can be stopped: it has a process
// group of its own, so its group is never orphaned and a stop signal's default action does stop
// it.
class StoppableChild {
  public:
    // report carries bytes from child to parent and tell from parent to child; O_CLOEXEC keeps the
    // descriptors out of any program a child might exec.
    explicit StoppableChild(const std::function<int(int report, int told)>& body) {
        EXPECT_EQ(pipe2(report_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(tell_, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            close(report_[0]);
            close(tell_[1]);
            _exit(body(report_[1], tell_[0]));
        }
        // With its own write end closed, the parent reads end of file once the child is gone, and
        // next_report returns -1 instead of waiting the full 10 s.
        close(report_[1]);
        close(tell_[0]);
    }
    // A child not yet seen to exit or die, including one still stopped, is killed and reaped so it
    // does not outlive the test.
    ~StoppableChild() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_[0]);
        close(tell_[1]);
    }
    pid_t pid() const { return pid_; }

    // (void)! discards the result of write without a warning.
    void tell() { (void)!write(tell_[1], "g", 1); }

    // The next byte the child reported, or -1 after 10 s.
    int next_report() {
        pollfd p{report_[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 10000) != 1 || read(report_[0], &c, 1) != 1)
            return -1;
        return c;
    }

    // The next wait status (stopped or ended), or nothing after 10 s.
    std::optional<int> wait_status() {
        // 2000 polls 5 ms apart give about 10 s.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            // WUNTRACED makes a stopped child report too, not only one that ended.
            const pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
            if (r == pid_) {
                // A stop leaves reaped_ false, so the same child can be waited on again after
                // SIGCONT.
                reaped_ = WIFEXITED(status) || WIFSIGNALED(status);
                return status;
            }
            usleep(5000);
        }
        return std::nullopt;
    }

  private:
    int report_[2] = {-1, -1};
    int tell_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Whether the redraw request is there within `ms` milliseconds (signal handlers may cut the
// wait short); empties it.
bool redraw_requested(int ms) {
    // A negative descriptor means no redraw channel exists, so no request can be there.
    if (redraw_fd() < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{redraw_fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each poll gets only the time left before the deadline, clamped at zero, so restarts
        // after an interruption do not stretch the total wait.
        const int r = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r == 1)
            break;
        // An interruption by a signal handler, such as the one for SIGCONT, loops back; a timeout
        // or any other error means no request.
        if (r == 0 || errno != EINTR)
            return false;
    }
    char buf[16];
    while (read(redraw_fd(), buf, sizeof buf) > 0) {
    }
    return true;
}

void report(int fd, char c) {
    (void)!write(fd, &c, 1);
}

// Waits (up to 10 s, through interrupted waits) until the parent says go on.
bool told(int fd) {
    char c = 0;
    // 1000 polls of 10 ms; a poll cut short by a signal only uses up one try, so the wait survives
    // a stop and continue.
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1)
            return read(fd, &c, 1) == 1;
    }
    return false;
}

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

// Stopped from outside: the terminal is given back before the stop; on SIGCONT raw mode comes
// back and a redraw is asked for.
TEST_P(StopSignal, GivesTheTerminalBackThenStopsAndResumesRaw) {
    Pty pty;
    const termios before = pty.settings();
    const int sig = GetParam().sig;
    StoppableChild child([&](int out, int) {
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            return 10;
        // 'r' is sent only after raw mode is on, so the parent's stop always finds the terminal
        // raw.
        report(out, 'r');
        // The child sits in this wait through the stop; after SIGCONT the guard's request ends it.
        if (!redraw_requested(10000))
            return 11;
        termios t{};
        tcgetattr(pty.slave(), &t);
        if (!is_raw(t) || !is_raw_mode())
            return 12;
        report(out, 'c');
        return disable_raw_mode() ? 0 : 13;
    });
    ASSERT_EQ(child.next_report(), 'r');
    ASSERT_EQ(kill(child.pid(), sig), 0);
    const auto stopped = child.wait_status();
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped)) << "status " << stopped.value_or(-1);
    EXPECT_EQ(WSTOPSIG(*stopped), sig);
    // While the child is stopped the pty must already be back in the cooked settings.
    EXPECT_TRUE(same_settings(pty.settings(), before));
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    EXPECT_EQ(child.next_report(), 'c');
    const auto ended = child.wait_status();
    ASSERT_TRUE(ended && WIFEXITED(*ended)) << "status " << ended.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// The three job-control stop signals that can be caught; SIGSTOP, which cannot, has its own test.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SignalCase{"SIGTSTP", SIGTSTP},
                                           SignalCase{"SIGTTIN", SIGTTIN},
                                           SignalCase{"SIGTTOU", SIGTTOU}),
                         [](const auto& info) { return std::string(info.param.name); });

// Outside raw mode a stop is only a stop: nothing is switched, nothing is asked for.
TEST(StopSignals, OutsideRawModeOnlyStop) {
    Pty pty;
    const termios before = pty.settings();
    StoppableChild child([&](int out, int in) {
        install_exit_guards();
        report(out, 'r');
        if (!told(in))
            return 10;
        // A short 200 ms wait, since no redraw request is expected outside raw mode.
        return redraw_requested(200) || is_raw_mode() ? 11 : 0;
    });
    ASSERT_EQ(child.next_report(), 'r');
    ASSERT_EQ(kill(child.pid(), SIGTSTP), 0);
    const auto stopped = child.wait_status();
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped)) << "status " << stopped.value_or(-1);
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    // The byte is sent only after the continue, so told returns in a running child.
    child.tell();
    const auto ended = child.wait_status();
    ASSERT_TRUE(ended && WIFEXITED(*ended)) << "status " << ended.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// SIGSTOP cannot be caught; whoever ran meanwhile may have reset the terminal (a shell does).
// SIGCONT puts raw mode back and asks for a redraw.
TEST(StopSignals, ContinueAfterAnUncatchableStopReappliesRawMode) {
    Pty pty;
    const termios before = pty.settings();
    StoppableChild child([&](int out, int) {
        install_exit_guards();
        if (!enable_raw_mode(pty.slave()))
            return 10;
        report(out, 'r');
        if (!redraw_requested(10000))
            return 11;
        termios t{};
        tcgetattr(pty.slave(), &t);
        if (!is_raw(t))
            return 12;
        return disable_raw_mode() ? 0 : 13;
    });
    ASSERT_EQ(child.next_report(), 'r');
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    const auto stopped = child.wait_status();
    ASSERT_TRUE(stopped && WIFSTOPPED(*stopped));
    // While the child is stopped the parent puts the cooked settings back, as a shell would; the
    // child passes only if SIGCONT reapplies raw mode.
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    const auto ended = child.wait_status();
    ASSERT_TRUE(ended && WIFEXITED(*ended)) << "status " << ended.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*ended), 0);
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

TEST(ExitGuards, IgnoredSignalStaysIgnored) {
    Pty pty;
    const int status = run_child([&] {
        // The signal is ignored before the guards are installed; the guards must keep it ignored,
        // so raise returns and raw mode stays on.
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
        // This handler is installed first, so the guards' terminate handler runs before it and
        // chains to it.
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
        // std::exit, unlike _exit, runs exit-time handlers, and the code 3 must still reach the
        // parent.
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
            // The guard is made before raw mode is enabled, and its destruction at the end of the
            // block must restore the terminal.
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
