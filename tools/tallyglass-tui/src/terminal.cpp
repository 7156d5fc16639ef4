#include "terminal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace tallyglass_tui::terminal {

namespace {

// Where the terminal stands. Raw -> Suspended when a stop signal gives the settings back,
// Suspended -> Raw on SIGCONT; disable and restore go to Off from either.
enum State : int { OFF = 0, RAW = 1, SUSPENDED = 2 };

// The settings found before the first switch to raw mode; written once, before `g_fd`.
termios g_saved{};
// The raw settings last switched to; written before the state becomes RAW.
termios g_raw_settings{};
std::atomic<int> g_fd{-1};
std::atomic<int> g_state{OFF};
std::mutex g_mutex;  // serialises enable/disable (never taken in a signal handler)
int g_redraw_pipe[2] = {-1, -1};

// Signals whose default action ends the process.
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT,   SIGTERM,   SIGHUP,
                                 SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                                 SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGSTKFLT, SIGPWR,    SIGIO};
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_guards_once;

std::unexpected<tallyglass_core::Error> os_error(int err) {
    return tallyglass_core::fail(std::system_category().message(err));
}

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// True unless another process group holds the terminal's foreground (a terminal that is not
// this process's controlling one has no say here). Async-signal-safe.
bool in_foreground(int fd) noexcept {
    const pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
}

// Raw mode again after a stop (or re-applied after a stop that could not be caught), and a
// redraw request. Async-signal-safe.
void resume_raw_mode() noexcept {
    const int fd = g_fd.load();
    if (fd < 0 || !in_foreground(fd)) {
        return;
    }
    int state = SUSPENDED;
    if (!g_state.compare_exchange_strong(state, RAW) && state != RAW) {
        return;  // not in raw mode
    }
    tcsetattr(fd, TCSANOW, &g_raw_settings);
    if (g_state.load() != RAW) {
        tcsetattr(fd, TCSANOW, &g_saved);  // raw mode was left meanwhile
        return;
    }
    if (g_redraw_pipe[1] >= 0) {
        const char byte = 1;
        (void)!::write(g_redraw_pipe[1], &byte, 1);
    }
}

extern "C" void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    restore_terminal();
    // Hand the signal to what was there before (the default action in a plain process).
    sigaction(sig, &g_previous[sig], nullptr);
    // A fault raised by the hardware comes back by itself when the faulting instruction runs
    // again; every other signal is raised anew.
    if (!(is_fault_signal(sig) && info != nullptr && info->si_code > 0)) {
        raise(sig);
    }
    errno = saved_errno;
}

// Gives the terminal back, stops by the signal's default action, and on continuing takes raw
// mode again (also when the stop was discarded, as in an orphaned process group).
extern "C" void on_stop_signal(int sig) {
    const int saved_errno = errno;
    const int fd = g_fd.load();
    if (fd >= 0 && in_foreground(fd)) {
        int state = RAW;
        if (g_state.compare_exchange_strong(state, SUSPENDED)) {
            tcsetattr(fd, TCSANOW, &g_saved);
        }
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    struct sigaction mine {};
    sigaction(sig, &default_action, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &only, &before);
    raise(sig);  // the process stops here until SIGCONT
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(sig, &mine, nullptr);
    resume_raw_mode();
    errno = saved_errno;
}

extern "C" void on_continue(int) {
    const int saved_errno = errno;
    resume_raw_mode();
    errno = saved_errno;
}

extern "C" void restore_at_exit() {
    restore_terminal();
}

[[noreturn]] void on_terminate() {
    restore_terminal();
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    std::abort();
}

// Installs `handler` for `sig` unless the signal is ignored; keeps the previous action.
void guard(int sig, void (*handler)(int, siginfo_t*, void*), const sigset_t& mask) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0) {
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
        return;  // an ignored signal stays ignored
    }
    g_previous[sig] = previous;
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_mask = mask;
    sigaction(sig, &action, nullptr);
}

void guard(int sig, void (*handler)(int), const sigset_t& mask, bool even_if_ignored) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0) {
        return;
    }
    if (!even_if_ignored && !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    action.sa_mask = mask;
    sigaction(sig, &action, nullptr);
}

}  // namespace

tallyglass_core::Result<> enable_raw_mode(int fd) {
    std::lock_guard lock(g_mutex);
    if (g_state.load() != OFF) {
        return {};
    }
    termios current{};
    if (tcgetattr(fd, &current) != 0) {
        return os_error(errno);
    }
    if (g_fd.load() < 0) {
        g_saved = current;
        g_fd.store(fd);
    }
    termios raw = current;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_raw_settings = raw;
    // Marked first, so that a signal arriving during the switch still restores.
    g_state.store(RAW);
    if (tcsetattr(g_fd.load(), TCSANOW, &raw) != 0) {
        const int err = errno;
        g_state.store(OFF);
        return os_error(err);
    }
    return {};
}

tallyglass_core::Result<> disable_raw_mode() {
    std::lock_guard lock(g_mutex);
    if (g_state.exchange(OFF) != RAW) {
        return {};  // off, or already given back for a stop
    }
    if (tcsetattr(g_fd.load(), TCSANOW, &g_saved) != 0) {
        return os_error(errno);
    }
    return {};
}

void restore_terminal() noexcept {
    if (g_state.exchange(OFF) == RAW) {
        const int saved_errno = errno;
        tcsetattr(g_fd.load(), TCSANOW, &g_saved);
        errno = saved_errno;
    }
}

bool is_raw_mode() noexcept {
    return g_state.load() == RAW;
}

int redraw_fd() noexcept {
    return g_redraw_pipe[0];
}

void install_exit_guards() {
    std::call_once(g_guards_once, [] {
        g_previous_terminate = std::set_terminate(on_terminate);
        std::atexit(restore_at_exit);
        if (::pipe2(g_redraw_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            g_redraw_pipe[0] = g_redraw_pipe[1] = -1;
        }

        sigset_t none;
        sigemptyset(&none);
        std::vector<int> fatal(std::begin(FATAL_SIGNALS), std::end(FATAL_SIGNALS));
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
            fatal.push_back(sig);
        }
        for (int sig : fatal) {
            guard(sig, on_fatal_signal, none);
        }

        // The job-control handlers do not interrupt each other.
        sigset_t job_control;
        sigemptyset(&job_control);
        for (int sig : STOP_SIGNALS) {
            sigaddset(&job_control, sig);
        }
        sigaddset(&job_control, SIGCONT);
        for (int sig : STOP_SIGNALS) {
            guard(sig, on_stop_signal, job_control, false);
        }
        guard(SIGCONT, on_continue, job_control, true);
    });
}

}  // namespace tallyglass_tui::terminal
