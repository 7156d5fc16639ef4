// Environment variables and the time zone, changed for a scope and put back afterwards.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>

namespace test_support {

// Sets (or, with nullopt, unsets) one variable for the object's life, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) {
            old_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (name_.empty()) {
            return;  // moved from
        }
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(ScopedEnv&& other) noexcept
        : name_(std::exchange(other.name_, {})), old_(std::move(other.old_)) {}
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets TZ and reloads the zone for the object's life; restores both afterwards.
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { ::tzset(); }
    ~ScopedTz() {
        env_.reset();
        ::tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

  private:
    std::optional<ScopedEnv> env_;
};

}  // namespace test_support
