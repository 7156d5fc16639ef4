// Small builders for JSON test documents: members kept in order, values as raw JSON text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    std::ifstream in(std::string(TALLYGLASS_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace types_test
