// Small builders for JSON test documents (members kept in order, values as raw JSON text), the
// fixtures, and the messages of failed decodes.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace types_test {

struct Obj {
    std::vector<std::pair<std::string, std::string>> members;

    Obj() = default;
    Obj(std::initializer_list<std::pair<std::string, std::string>> m) : members(m) {}

    // Replaces the first member with this key, or appends it.
    Obj& set(const std::string& key, std::string raw) {
        for (auto& [k, v] : members) {
            if (k == key) {
                v = std::move(raw);
                return *this;
            }
        }
        members.emplace_back(key, std::move(raw));
        return *this;
    }
    // Appends the member even when the key is already there.
    Obj& add(const std::string& key, std::string raw) {
        members.emplace_back(key, std::move(raw));
        return *this;
    }
    Obj& erase(const std::string& key) {
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    Obj& reverse() {
        std::reverse(members.begin(), members.end());
        return *this;
    }
    std::string str() const {
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) {
                out += ",";
            }
            out += "\"" + members[i].first + "\":" + members[i].second;
        }
        return out + "}";
    }
};

inline std::string quote(const std::string& s) {
    return "\"" + s + "\"";
}

inline std::string read_fixture(const std::string& name) {
    return test_support::read_file(std::string(TALLYGLASS_FIXTURES_DIR) + "/" + name);
}

// The message of a decode that must fail (`input` names what was decoded), without its
// " at line L column C" part; empty, and a test failure, when it did not fail.
template <class Decoded, class Input>
std::string error_message(const Decoded& decoded, const Input& input) {
    EXPECT_FALSE(decoded) << input;
    if (decoded) {
        return {};
    }
    std::string m = decoded.error().message();
    if (auto at = m.rfind(" at line "); at != std::string::npos) {
        m.resize(at);
    }
    return m;
}

}  // namespace types_test
