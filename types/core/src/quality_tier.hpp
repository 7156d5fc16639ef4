// The quality grade the pipeline gives an enriched alert; A is the highest.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json.hpp"

namespace quillmere_types_core {

// Declaration order is the ranking order: a lower value is a better tier.
enum class QualityTier : std::uint8_t { A, B, C };

inline constexpr std::array<std::string_view, 3> QUALITY_TIER_NAMES{"A", "B", "C"};

// "A", "B" or "C".
constexpr std::string_view to_string(QualityTier tier) {
    return QUALITY_TIER_NAMES[static_cast<std::size_t>(tier)];
}

json::Status decode_into(json::Value v, QualityTier& out);

}  // namespace quillmere_types_core
