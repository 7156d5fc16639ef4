// Whole files as text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace test_support
