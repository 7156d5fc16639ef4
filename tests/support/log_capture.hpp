// The process's log lines, captured in a file of their own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "support/files.hpp"

namespace test_support {

// Makes a fresh file the logger's only destination (no colour, lines at `level` and above) for
// as long as the object lives; the file is removed with it. Reads see the lines written after
// the capture started, or after the last clear().
class LogCapture {
  public:
    explicit LogCapture(quillmere_common::log::Level level = quillmere_common::log::Level::Info)
        : path_((std::filesystem::temp_directory_path() /
                 fmt::format("tallyglass-test-{}-{}.log", ::getpid(), serial()++))
                    .string()) {
        std::remove(path_.c_str());
        EXPECT_TRUE(quillmere_common::log::install_file(path_.c_str(), false)) << path_;
        quillmere_common::log::detail::max_level.store(static_cast<int>(level));
        live_path() = path_;
    }
    ~LogCapture() {
        live_path().clear();
        std::remove(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // What was written since the mark, as written (time stamps, padded levels).
    std::string text() const {
        std::string all = read_file(path_);
        return mark_ < all.size() ? all.substr(mark_) : std::string();
    }

    // Each line since the mark as "LEVEL message", the time stamp and the padding left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            std::string rest = space == std::string::npos ? line : line.substr(space + 1);
            // The level is five characters, right-aligned.
            std::string level = rest.substr(0, 5);
            level.erase(0, level.find_first_not_of(' '));
            out.push_back(level + " " + (rest.size() > 6 ? rest.substr(6) : ""));
        }
        return out;
    }
    // lines(), each ended by a newline.
    std::string lines_text() const {
        std::string out;
        for (const auto& l : lines()) {
            out += l + "\n";
        }
        return out;
    }
    // How many of lines() are `line`.
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : lines()) {
            n += l == line ? 1 : 0;
        }
        return n;
    }
    // Moves the mark past every whole line written so far.
    void clear() {
        const std::string all = read_file(path_);
        const auto last = all.rfind('\n');
        mark_ = last == std::string::npos ? 0 : last + 1;
    }
    // Waits, at most `timeout`, until text() holds `needle`.
    bool wait_for(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text().find(needle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The whole file of the capture alive now, for failure reports.
    static std::string live_text() {
        return live_path().empty() ? "(no log capture)" : read_file(live_path());
    }

  private:
    static std::string& live_path() {
        static std::string path;
        return path;
    }
    static int& serial() {
        static int n = 0;
        return n;
    }

    std::string path_;
    std::size_t mark_ = 0;
};

}  // namespace test_support
