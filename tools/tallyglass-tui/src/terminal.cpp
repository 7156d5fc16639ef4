#include "terminal.hpp"

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

namespace tallyglass_tui::terminal {

namespace {

// The settings found before the first switch to raw mode; written once, before `g_fd`.
termios g_saved{};
std::atomic<int> g_fd{-1};
std::atomic<bool> g_raw{false};
std::mutex g_mutex;  // serialises enable/disable (never taken in a signal handler)

constexpr int GUARDED_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                   SIGABRT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_guards_once;

std::unexpected<tallyglass_core::Error> os_error(int err) {
    return tallyglass_core::fail(std::system_category().message(err));
}

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

extern "C" void on_guarded_signal(int sig, siginfo_t* info, void*) {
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

}  // namespace

tallyglass_core::Result<> enable_raw_mode(int fd) {
    std::lock_guard lock(g_mutex);
    if (g_raw.load()) {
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
    // Marked first, so that a signal arriving during the switch still restores.
    g_raw.store(true);
    if (tcsetattr(g_fd.load(), TCSANOW, &raw) != 0) {
        const int err = errno;
        g_raw.store(false);
        return os_error(err);
    }
    return {};
}

tallyglass_core::Result<> disable_raw_mode() {
    std::lock_guard lock(g_mutex);
    if (!g_raw.exchange(false)) {
        return {};
    }
    if (tcsetattr(g_fd.load(), TCSANOW, &g_saved) != 0) {
        return os_error(errno);
    }
    return {};
}

void restore_terminal() noexcept {
    if (g_raw.exchange(false)) {
        const int saved_errno = errno;
        tcsetattr(g_fd.load(), TCSANOW, &g_saved);
        errno = saved_errno;
    }
}

bool is_raw_mode() noexcept {
    return g_raw.load();
}

void install_exit_guards() {
    std::call_once(g_guards_once, [] {
        g_previous_terminate = std::set_terminate(on_terminate);
        std::atexit(restore_at_exit);
        for (int sig : GUARDED_SIGNALS) {
            struct sigaction previous {};
            if (sigaction(sig, nullptr, &previous) != 0) {
                continue;
            }
            if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
                continue;  // an ignored signal stays ignored
            }
            g_previous[sig] = previous;
            struct sigaction action {};
            action.sa_sigaction = on_guarded_signal;
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&action.sa_mask);
            sigaction(sig, &action, nullptr);
        }
    });
}

}  // namespace tallyglass_tui::terminal
