/*
 * Reads a TradingSession from JSON through json::decode_enum and TRADING_SESSION_NAMES.
 */
#include "trading_session.hpp"

namespace quillmere_types_core {

json::Status decode_into(json::Value v, TradingSession& out) {
    return json::decode_enum(v, TRADING_SESSION_NAMES, out);
}

}  // namespace quillmere_types_core
