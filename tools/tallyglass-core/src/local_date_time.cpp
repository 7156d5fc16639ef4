#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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

}  // namespace

LocalDateTime LocalDateTime::from_utc(DateTime instant) {
    follow_tz();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    std::chrono::seconds offset{0};
    if (localtime_r(&t, &local) != nullptr) {
        offset = std::chrono::seconds(local.tm_gmtoff);
    }
    return LocalDateTime{instant, offset};
}

}  // namespace tallyglass_core::formatter
