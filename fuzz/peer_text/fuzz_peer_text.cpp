// The terminal and log forms of arbitrary bytes: never a control character in either, always
// valid UTF-8 out, clean input passed through unchanged, and the log form bounded in size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peer_text.hpp"

namespace pt = quillmere_types_core::peer_text;

namespace {

// Aborts unless `text` is valid UTF-8 without any control scalar value.
void check_clean(std::string_view text) {
    if (!pt::is_clean(text)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string term = pt::for_terminal(in);
    check_clean(term);
    const std::string log = pt::for_log(in);
    check_clean(log);
    const std::string log_whole = pt::for_log(in, 0);
    check_clean(log_whole);
    // The cut keeps at most the limit's bytes, each escaped to at most 10 bytes, plus the length.
    if (log.size() > pt::LOG_TEXT_LIMIT * 10 + 40) {
        std::abort();
    }
    if (pt::is_clean(in)) {
        if (term != in || log_whole != in) {
            std::abort();
        }
    }
    // Terminal form is idempotent.
    if (pt::for_terminal(term) != term) {
        std::abort();
    }
    std::string copy(in);
    pt::make_terminal_safe(copy);
    if (copy != term) {
        std::abort();
    }
    return 0;
}
