// The feed's and the program's error: a chain of context messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tallyglass_core {

class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context message.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The report after "Error: ": the outermost message, then for causes an empty line,
    // "Caused by:" and one line per cause, indented four spaces (numbered when two or more).
    std::string report() const {
        std::string out = chain_.front();
        if (chain_.size() > 1) {
            out += "\n\nCaused by:";
            const bool numbered = chain_.size() > 2;
            for (std::size_t i = 1; i < chain_.size(); ++i) {
                out += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i])
                                : fmt::format("\n    {}", chain_[i]);
            }
        }
        return out;
    }

  private:
    std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

}  // namespace tallyglass_core
