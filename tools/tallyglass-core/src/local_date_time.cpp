#include <ctime>

#include "formatter.hpp"

namespace tallyglass_core::formatter {

LocalDateTime LocalDateTime::from_utc(DateTime instant) {
    // localtime_r need not look at TZ again by itself; tzset does, cheaply when TZ is unchanged.
    tzset();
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
