// The live alert box: the kept rows (newest first), the tier filter, the bell for tier-A rows,
// news marks, and the in-place redraw of a fixed-height area of the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_ring.hpp"
#include "config.hpp"
#include "formatter.hpp"
#include "frame_output.hpp"
#include "quality_tier.hpp"

namespace tallyglass_tui::display {

// Keeps every byte in memory (tests, benchmarks); `width` plays the terminal's width.
class StringOutput final : public Output {
  public:
    bool write(std::string_view bytes) override {
        text += bytes;
        ++writes;
        return true;
    }
    bool flush() override {
        ++flushes;
        return true;
    }
    std::size_t columns() override { return width; }
    std::size_t rows() override { return height; }
    std::string text;
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Where the view writes and what clock the status line reads.
struct Io {
    std::shared_ptr<Output> out;  // the box and the bell (standard output)
    std::shared_ptr<Output> err;  // the legend (standard error)
    std::function<std::chrono::system_clock::time_point()> now;  // the status line's time

    // Standard output (never waiting for room), standard error and the system clock.
    static Io standard();
};

class TerminalDisplay {
  public:
    // Room reserved up front is capped at this many rows; the limit itself stays `max_alerts`.
    static constexpr std::size_t MAX_RESERVED_ROWS = 100000;
    // A stored text keeps at most this many scalar values, well above its widest cell.
    static constexpr std::size_t STORED_TEXT_LIMIT = 256;
    // A stored list keeps at most this many entries (the news cell shows fewer).
    static constexpr std::size_t STORED_LIST_LIMIT = 16;
    // How long clear() waits at most for a blocked output to take the erase.
    static constexpr std::chrono::milliseconds CLEAR_WAIT{300};

    static TerminalDisplay create(const tallyglass_core::config::Config& config);
    static TerminalDisplay create(const tallyglass_core::config::Config& config, Io io);

    // Writes the legend to standard error and reserves the area on standard output.
    void print_header();

    // Keeps the row when its tier passes the filter: bell (tier A, sound on), put first, drop
    // the oldest beyond max_alerts, redraw. A row that does not pass is dropped silently.
    // The row is kept in its stored form (stored_form).
    void add_alert(tallyglass_core::formatter::AlertRow row);

    // Marks every kept row of `symbol` (exact match with the stored form of the symbol) with
    // the news (headline and keywords in their stored form); redraws when one matched.
    // Without a sentiment a row keeps the one it had.
    void update_news_context(std::string_view symbol, std::string_view headline,
                             std::optional<std::string> news_time,
                             const std::vector<std::string>& keywords,
                             std::optional<float> sentiment);

    // Erases the area; the cursor ends at its top line. Waits at most CLEAR_WAIT for an
    // output that has no room.
    void clear();

    // Redraws the whole box in place: one frame (the bell that fell due first) and one flush.
    // On a terminal, each line is cut to the terminal's width so that it never wraps.
    void render();

    // True while the output holds bytes it had no room for.
    bool output_blocked() const { return io_.out->blocked(); }
    // Writes more of what the output holds, without waiting.
    void retry_output() { io_.out->retry(); }

    // What a row keeps: every text made terminal-safe (each control replaced by U+FFFD) and cut
    // to STORED_TEXT_LIMIT scalar values, every list cut to STORED_LIST_LIMIT entries, an
    // alert_type_code that is a control replaced. What the view draws is unchanged by the cuts.
    static void stored_form(tallyglass_core::formatter::AlertRow& row);
    // The stored form of one text.
    static void stored_text(std::string& text);

    // Lines one alert takes: 1 compact, 2 standard.
    std::size_t lines_per_alert() const;
    // Lines the box takes: display_lines x lines per alert + 4.
    std::size_t area_height() const;
    // Lines a frame draws: the box, or one line fewer than a terminal shorter than the box
    // (the cursor cannot move above the top row, so a taller frame would not stay in place).
    std::size_t drawn_height();

    // The kept rows, newest first (alerts()[0]).
    const AlertRing<tallyglass_core::formatter::AlertRow>& alerts() const { return alerts_; }
    std::size_t max_alerts() const { return max_alerts_; }
    std::size_t display_lines() const { return display_lines_; }
    bool audio_alerts() const { return audio_alerts_; }
    tallyglass_core::config::DisplayMode display_mode() const { return display_mode_; }
    quillmere_types_core::QualityTier min_tier() const { return min_tier_; }

  private:
    TerminalDisplay(const tallyglass_core::config::Config& config, Io io);
    bool passes_tier_filter(quillmere_types_core::QualityTier tier) const;

    AlertRing<tallyglass_core::formatter::AlertRow> alerts_;
    std::size_t max_alerts_;
    std::size_t display_lines_;
    bool audio_alerts_;
    tallyglass_core::config::DisplayMode display_mode_;
    quillmere_types_core::QualityTier min_tier_;

    Io io_;
    bool bell_due_ = false;  // the next frame begins with the bell
    std::string frame_;      // reused for every frame
    std::string scratch_;    // reused for the cells of a frame
};

}  // namespace tallyglass_tui::display
