// Raw mode of the controlling terminal, and the guards that give the terminal back on every
// way out of the process: normal return, exit(), std::terminate, and every signal whose default
// action ends the process. A stop signal from outside (SIGTSTP, SIGTTIN, SIGTTOU) gives the
// terminal back before the process stops; SIGCONT takes raw mode again and asks for a redraw.
// The original settings are saved once, on the first enable.
#pragma once

#include <unistd.h>

#include "error_chain.hpp"

namespace tallyglass_tui::terminal {

// Switches the terminal on `fd` into raw mode: no echo, no canonical input, no signal keys
// (Ctrl+C arrives as a key), no flow control, no output post-processing, 8-bit bytes, reads
// return as soon as one byte is there. Fails when `fd` is not a terminal.
tallyglass_core::Result<> enable_raw_mode(int fd = STDIN_FILENO);

// Puts the saved settings back. Does nothing when raw mode is not on; may be called any
// number of times.
tallyglass_core::Result<> disable_raw_mode();

// The same as disable_raw_mode, ignoring failures; async-signal-safe.
void restore_terminal() noexcept;

// True while raw mode is on (not while it is given back for a stop).
bool is_raw_mode() noexcept;

// Installs, once per process, a terminate handler (restore, then the previous handler), an
// exit hook, and signal handlers:
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1,
//   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS, SIGTRAP, SIGSTKFLT, SIGPWR,
//   SIGIO and the real-time signals: restore, then the signal's previous action (the default
//   one when there was none);
// - SIGTSTP, SIGTTIN, SIGTTOU: in raw mode and in the terminal's foreground, restore; then stop
//   as the signal's default action does;
// - SIGCONT: when raw mode was given back for a stop, or is on, and the process is in the
//   terminal's foreground, raw mode again and a redraw request (redraw_fd).
// A signal that was ignored stays ignored (SIGCONT is always watched); SIGINT is left alone.
void install_exit_guards();

// Becomes readable when the terminal was switched back into raw mode after a stop and the view
// should be drawn again in full; read it empty (it is non-blocking) before redrawing. -1 before
// install_exit_guards or when it could not be created.
int redraw_fd() noexcept;

// Leaves raw mode when it goes out of scope (for start-up paths that fail after raw mode).
class RawModeGuard {
  public:
    RawModeGuard() = default;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard() { restore_terminal(); }
};

}  // namespace tallyglass_tui::terminal
