// Raw mode of the controlling terminal, and the guards that give the terminal back on every
// way out of the process: normal return, exit(), std::terminate, fatal signals, SIGTERM,
// SIGHUP and SIGPIPE. The original settings are saved once, on the first enable.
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

// True while raw mode is on.
bool is_raw_mode() noexcept;

// Installs, once per process, a terminate handler (restore, then the previous handler), an
// exit hook, and signal handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP
// and SIGPIPE (restore, then the signal's previous action, the default one when there was
// none). SIGINT is left alone.
void install_exit_guards();

// Leaves raw mode when it goes out of scope (for start-up paths that fail after raw mode).
class RawModeGuard {
  public:
    RawModeGuard() = default;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard() { restore_terminal(); }
};

}  // namespace tallyglass_tui::terminal
