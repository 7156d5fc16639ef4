// Process-wide levelled logging. Nothing is written until a sink is installed;
// the threshold check is one relaxed load, made before any formatting.
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quillmere_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
inline std::atomic<int> max_level{0};
void write(Level level, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Opens `path` for appending (created 0666 before the umask, symlinks refused) and
// makes it the only destination, at threshold info. Returns false, with logging
// left off for the run, when the file cannot be opened.
bool install_file(const char* path, bool colour);

// Writes any held report of a failed log write to standard error (once per run);
// called after the terminal has been restored.
void flush_write_failure_report();

template <class... A>
void log(Level level, fmt::format_string<A...> f, A&&... args) {
    if (enabled(level)) {
        detail::write(level, fmt::format(f, std::forward<A>(args)...));
    }
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, f, std::forward<A>(args)...);
}
template <class... A>
void warn(fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, f, std::forward<A>(args)...);
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, f, std::forward<A>(args)...);
}
template <class... A>
void debug(fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, f, std::forward<A>(args)...);
}

}  // namespace quillmere_common::log
