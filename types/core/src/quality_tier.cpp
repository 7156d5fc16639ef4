/*
 * Reads a QualityTier from JSON through json::decode_enum and QUALITY_TIER_NAMES.
 */
#include "quality_tier.hpp"

namespace quillmere_types_core {

json::Status decode_into(json::Value v, QualityTier& out) {
    return json::decode_enum(v, QUALITY_TIER_NAMES, out);
}

}  // namespace quillmere_types_core
