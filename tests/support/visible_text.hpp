// Terminal output as the terminal shows it.
#pragma once

#include <cctype>
#include <string>

namespace test_support {

// The text of one line without control sequences (ESC, the sequence's next byte and everything up
// to its final letter), carriage returns and bells.
inline std::string visible(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == 0x1B) {
            i += 2;
            while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i])))
                ++i;
            continue;
        }
        if (line[i] != '\r' && line[i] != '\a')
            out += line[i];
    }
    return out;
}

}  // namespace test_support
