#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "formatter.hpp"

namespace tallyglass_core::formatter {
namespace {

// Reloads the local zone when TZ has changed since the last conversion. tzset() itself would
// re-read /etc/localtime on every call while TZ is unset, which costs a file system call per
// timestamp on the alert path.
void follow_tz() {
    static std::mutex mutex;
    static bool loaded = false;
    static bool had_tz = false;
    static std::string last_tz;
    const char* tz = std::getenv("TZ");
    std::lock_guard lock(mutex);
    if (loaded && had_tz == (tz != nullptr) && (tz == nullptr || last_tz == tz)) {
        return;
    }
    tzset();
    loaded = true;
    had_tz = tz != nullptr;
    last_tz = tz != nullptr ? tz : "";
}

// The local zone's offset east of UTC at a second since the epoch, when the C library can tell.
std::optional<std::chrono::seconds> offset_at(std::int64_t seconds) {
    if (!std::in_range<std::time_t>(seconds)) {
        return std::nullopt;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return std::nullopt;
    }
    return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

LocalDateTime LocalDateTime::from_utc(DateTime instant) {
    follow_tz();
    // glibc's zone code covers every year an instant can hold; a C library that cannot (a 32-bit
    // time_t, or one that refuses far years) gives the offset at the nearest second of the 32-bit
    // range, which every zone implementation handles.
    std::optional<std::chrono::seconds> offset = offset_at(instant.epoch_seconds);
    if (!offset) {
        offset = offset_at(std::clamp<std::int64_t>(instant.epoch_seconds,
                                                    std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max()));
    }
    return LocalDateTime{instant, offset.value_or(std::chrono::seconds{0})};
}

}  // namespace tallyglass_core::formatter
