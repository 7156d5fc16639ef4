#include "display.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "text_cells.hpp"

namespace tallyglass_tui::display {

namespace {

using quillmere_types_core::QualityTier;
using tallyglass_core::config::DisplayMode;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::AlertType;
using tallyglass_core::formatter::LocalDateTime;
namespace cells = tallyglass_core::text_cells;

#ifdef TALLYGLASS_VERSION_TEXT
constexpr std::string_view VERSION_TEXT = TALLYGLASS_VERSION_TEXT;
#else
constexpr std::string_view VERSION_TEXT = "tallyglass 0.9.179 (539a1599)";
#endif

// The version without the program name in front.
constexpr std::string_view version_number() {
    std::string_view v = VERSION_TEXT;
    constexpr std::string_view prefix = "tallyglass ";
    if (v.starts_with(prefix))
        v.remove_prefix(prefix.size());
    return v;
}

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view RED = "\x1b[91m";
constexpr std::string_view GREEN = "\x1b[92m";
constexpr std::string_view YELLOW = "\x1b[93m";
constexpr std::string_view BLUE = "\x1b[94m";
constexpr std::string_view MAGENTA = "\x1b[95m";
constexpr std::string_view BRIGHT_CYAN = "\x1b[96m";
constexpr std::string_view LINE_START = "\r\x1b[K";
constexpr std::string_view RULE = "─";
constexpr std::size_t CONTENT_WIDTH = 100;

constexpr std::string_view FALLBACK_HEADLINE = "Breaking news available";

std::string_view tier_colour(QualityTier tier) {
    switch (tier) {
        case QualityTier::A:
            return GREEN;
        case QualityTier::B:
            return YELLOW;
        case QualityTier::C:
            break;
    }
    return DIM;
}

std::string_view type_colour(AlertType type) {
    switch (type) {
        case AlertType::HodBreak:
            return GREEN;
        case AlertType::LodBreak:
            return RED;
        case AlertType::VolumeAcceleration:
            return BLUE;
        case AlertType::TopReversal:
            return MAGENTA;
        case AlertType::BottomReversal:
            return CYAN;
        case AlertType::Squeeze:
        case AlertType::MicroSqueeze:
            return YELLOW;
        case AlertType::OpenMomentum:
            return BRIGHT_CYAN;
        case AlertType::FadeEntry:
            return RED;
    }
    return RESET;
}

std::string_view news_colour(const std::optional<float>& sentiment) {
    if (sentiment && *sentiment >= 0.7f)
        return GREEN;
    if (sentiment && *sentiment <= -0.7f)
        return RED;
    return YELLOW;
}

void append(std::string& out, std::string_view s) {
    out.append(s);
}

void append_repeat(std::string& out, std::string_view s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out.append(s);
}

// `text` left-aligned in `width` characters (a longer text is kept whole).
void append_left(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    const std::size_t n = cells::count(text);
    if (n < width)
        out.append(width - n, ' ');
}

// `text` right-aligned in `width` characters (a longer text is kept whole).
void append_right(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t n = cells::count(text);
    if (n < width)
        out.append(width - n, ' ');
    out.append(text);
}

// `text` whole when it has at most `max` characters, else its first `max - 3` and "...".
std::string ellipsize(std::string_view text, std::size_t max) {
    if (cells::count(text) <= max)
        return std::string(text);
    std::string out(cells::cut(text, max - 3));
    out += "...";
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((u >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

// "%H:%M:%S" of the local wall-clock time (the second is 60 in a leap second).
void append_time(std::string& out, const LocalDateTime& t) {
    const quillmere_types_core::CivilTime c = t.local();
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// "%m/%d" in UTC.
void append_month_day(std::string& out, quillmere_types_core::DateTime t) {
    const std::chrono::year_month_day ymd = quillmere_types_core::to_civil(t).date;
    fmt::format_to(std::back_inserter(out), "{:02}/{:02}", static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()));
}

// The status line's clock: the local time of `now`.
void append_local_now(std::string& out, std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) {
        out += "--:--:--";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void append_news_cell(std::string& out, const AlertRow& row) {
    if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
        out.append(12, ' ');
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < row.breaking_news_keywords.size(); ++i) {
        if (i > 0)
            joined += ',';
        joined += row.breaking_news_keywords[i];
    }
    if (joined.size() > 12) {
        std::string shortened(cells::cut(joined, 9));
        shortened += "...";
        append_left(out, cells::cut(shortened, 12), 12);
    } else {
        append_left(out, joined, 12);
    }
}

void append_row_line(std::string& out, const AlertRow& row, std::string& scratch) {
    const std::string_view tc = tier_colour(row.tier);
    append(out, DIM);
    out += '(';
    append_time(out, row.timestamp);
    out += ')';
    append(out, RESET);
    out += "  ";
    append(out, type_colour(row.alert_type));
    append_utf8(out, row.alert_type_code);
    append(out, RESET);
    out += ' ';
    append(out, tc);
    append_left(out, row.symbol, 6);
    append(out, RESET);
    out += ' ';

    scratch.clear();
    fmt::format_to(std::back_inserter(scratch), "${:.2f}", row.price);
    append_right(out, scratch, 8);
    out += ' ';

    scratch.clear();
    fmt::format_to(std::back_inserter(scratch), "{:+.2f}%", row.move_percent);
    append_right(out, scratch, 8);
    out += ' ';

    append_right(out, row.volume_display, 6);
    out += '(';
    scratch.clear();
    if (row.volume_ratio >= 999.95) {
        scratch = ">999";
    } else {
        fmt::format_to(std::back_inserter(scratch), "{:.1f}", row.volume_ratio);
    }
    append_right(out, scratch, 5);
    out += "x) ";

    append_right(out, row.country ? std::string_view(*row.country) : "---", 3);
    out += ' ';
    append_right(out, row.float_display ? std::string_view(*row.float_display) : "--", 11);
    out += ' ';
    if (row.reverse_split_date) {
        append_month_day(out, *row.reverse_split_date);
    } else {
        out.append(5, ' ');
    }
    out += ' ';

    append(out, tc);
    out += row.tier_display;
    append(out, RESET);
    out += ' ';
    append(out, DIM);
    if (row.bar_timestamp) {
        append_time(out, *row.bar_timestamp);
    } else {
        out += "--------";
    }
    append(out, RESET);
    out += ' ';
    append_news_cell(out, row);
}

void append_news_line(std::string& out, const AlertRow& row) {
    out.append(14, ' ');
    append(out, news_colour(row.news_sentiment));
    out += ">> ";
    const std::string_view headline =
        row.news_headline ? std::string_view(*row.news_headline) : FALLBACK_HEADLINE;
    append_left(out, ellipsize(headline, 82), 82);
    append(out, RESET);
}

void append_company_line(std::string& out, const AlertRow& row) {
    const std::string name = row.company_name ? ellipsize(*row.company_name, 30) : "--";
    std::string sector;
    if (row.sector && row.industry) {
        sector = ellipsize(fmt::format("{}/{}", *row.sector, *row.industry), 35);
    } else if (row.sector) {
        sector = *row.sector;
    } else if (row.industry) {
        sector = *row.industry;
    } else {
        sector = "--";
    }
    const std::string_view source = row.data_source ? std::string_view(*row.data_source) : "--";
    const std::string text = fmt::format("{} | {} | {}", name, sector, source);
    append(out, DIM);
    out.append(14, ' ');
    append_left(out, ellipsize(text, 85), 85);
    append(out, RESET);
}

}  // namespace

bool FdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor: wait a bounded time for room.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) > 0)
                continue;
        }
        return false;
    }
    return true;
}

Io Io::standard() {
    return Io{std::make_shared<FdOutput>(STDOUT_FILENO), std::make_shared<FdOutput>(STDERR_FILENO),
              [] { return std::chrono::system_clock::now(); }};
}

TerminalDisplay TerminalDisplay::create(const tallyglass_core::config::Config& config) {
    return TerminalDisplay(config, Io::standard());
}

TerminalDisplay TerminalDisplay::create(const tallyglass_core::config::Config& config, Io io) {
    return TerminalDisplay(config, std::move(io));
}

TerminalDisplay::TerminalDisplay(const tallyglass_core::config::Config& config, Io io)
    : alerts_(static_cast<std::size_t>(config.display.max_alerts), MAX_RESERVED_ROWS),
      max_alerts_(static_cast<std::size_t>(config.display.max_alerts)),
      display_lines_(static_cast<std::size_t>(config.display.display_lines)),
      audio_alerts_(config.display.audio_alerts),
      display_mode_(config.display.display_mode),
      min_tier_(config.min_quality_tier()),
      io_(std::move(io)) {
    if (!io_.now)
        io_.now = [] { return std::chrono::system_clock::now(); };
}

std::size_t TerminalDisplay::lines_per_alert() const {
    return display_mode_ == DisplayMode::Standard ? 2 : 1;
}

std::size_t TerminalDisplay::area_height() const {
    return display_lines_ * lines_per_alert() + 4;
}

bool TerminalDisplay::passes_tier_filter(QualityTier tier) const {
    return static_cast<int>(tier) <= static_cast<int>(min_tier_);
}

void TerminalDisplay::print_header() {
    std::string legend;
    fmt::format_to(std::back_inserter(legend), "{}Tallyglass{}\n", BOLD, RESET);
    fmt::format_to(std::back_inserter(legend), "{}Monitoring: quillmere.alerts.evaluated{}\n", DIM,
                   RESET);
    legend += '\n';
    fmt::format_to(std::back_inserter(legend), "{}Alert Types:{}\n", DIM, RESET);
    struct Entry {
        std::string_view colour, letter, label;
    };
    static constexpr Entry entries[] = {
        {GREEN, "H", "HOD Break"},      {RED, "L", "LOD Break"},   {BLUE, "V", "Vol Accel"},
        {BRIGHT_CYAN, "O", "Open Mom"}, {MAGENTA, "T", "Top Rev"}, {CYAN, "B", "Bot Rev"},
        {YELLOW, "S", "Squeeze"},       {YELLOW, "M", "μSqueeze"}, {GREEN, "F", "Fade"},
    };
    legend += "  ";
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        if (i > 0)
            legend += "  ";
        fmt::format_to(std::back_inserter(legend), "{}{}{} {}", entries[i].colour,
                       entries[i].letter, RESET, entries[i].label);
    }
    legend += '\n';
    legend += '\n';
    fmt::format_to(std::back_inserter(legend), "{}Quality Tiers:{}\n", DIM, RESET);
    fmt::format_to(std::back_inserter(legend), "  {}A{} High  {}B{} Medium  {}C{} Low\n", GREEN,
                   RESET, YELLOW, RESET, DIM, RESET);
    legend += '\n';
    fmt::format_to(std::back_inserter(legend), "{}Columns:{}\n", DIM, RESET);
    legend += "  RS = Reverse Split Date (if recent)\n";
    legend += "  NEWS = Breaking News Keywords\n";
    legend += '\n';
    io_.err->write(legend);
    io_.err->flush();

    io_.out->write(std::string(area_height(), '\n'));
    io_.out->flush();
}

void TerminalDisplay::add_alert(AlertRow row) {
    if (!passes_tier_filter(row.tier))
        return;
    if (audio_alerts_ && row.tier == QualityTier::A) {
        io_.out->write("\a");
        io_.out->flush();
    }
    alerts_.push_front(std::move(row));
    render();
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string> news_time,
                                          const std::vector<std::string>& keywords,
                                          std::optional<float> sentiment) {
    bool matched = false;
    alerts_.for_each([&](AlertRow& row) {
        if (row.symbol != symbol)
            return;
        matched = true;
        row.has_breaking_news = true;
        row.news_headline = std::string(headline);
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = keywords;
        if (sentiment)
            row.news_sentiment = sentiment;
    });
    if (matched)
        render();
}

void TerminalDisplay::clear() {
    const std::size_t h = area_height();
    frame_.clear();
    fmt::format_to(std::back_inserter(frame_), "\x1b[{}A\r", h);
    for (std::size_t i = 0; i < h; ++i)
        frame_ += "\x1b[K\n";
    fmt::format_to(std::back_inserter(frame_), "\x1b[{}A\r", h);
    io_.out->write(frame_);
    io_.out->flush();
}

void TerminalDisplay::render() {
    std::string& f = frame_;
    f.clear();
    const std::size_t lpa = lines_per_alert();
    fmt::format_to(std::back_inserter(f), "\x1b[{}A", area_height());
    f += "\r\x1b[K\n";

    // Top border.
    append(f, LINE_START);
    append(f, CYAN);
    f += "┌─ ALERTS ";
    append_repeat(f, RULE, 91);
    f += "┐";
    append(f, RESET);
    f += '\n';

    // Column header.
    append(f, LINE_START);
    append(f, CYAN);
    f += "│";
    append(f, RESET);
    f += ' ';
    append(f, DIM);
    f += "(ALRT)      T ";
    append_left(f, "SYMBOL", 6);
    f += ' ';
    append_right(f, "PRICE", 8);
    f += ' ';
    append_right(f, "MOVE%", 8);
    f += ' ';
    append_right(f, "VOLUME", 14);
    f += ' ';
    append_right(f, "CTY", 3);
    f += ' ';
    append_right(f, "FLOAT", 11);
    f += ' ';
    append_right(f, "RS", 5);
    f += " T ";
    append_right(f, "BARTIME", 8);
    f += ' ';
    append_left(f, "NEWS", 12);
    append(f, RESET);
    append(f, CYAN);
    f += "│";
    append(f, RESET);
    f += '\n';

    // Rows, newest first.
    const std::size_t drawn = std::min(display_lines_, alerts_.size());
    for (std::size_t i = 0; i < drawn; ++i) {
        const AlertRow& row = alerts_[i];
        append(f, LINE_START);
        append(f, CYAN);
        f += "│";
        append(f, RESET);
        f += ' ';
        append_row_line(f, row, scratch_);
        append(f, CYAN);
        f += "│";
        append(f, RESET);
        f += '\n';
        if (display_mode_ == DisplayMode::Standard) {
            append(f, LINE_START);
            append(f, CYAN);
            f += "│";
            append(f, RESET);
            f += ' ';
            if (row.has_breaking_news) {
                append_news_line(f, row);
            } else {
                append_company_line(f, row);
            }
            append(f, CYAN);
            f += "│";
            append(f, RESET);
            f += '\n';
        }
    }

    // Empty lines for the rows not in use.
    for (std::size_t i = 0; i < (display_lines_ - drawn) * lpa; ++i) {
        append(f, LINE_START);
        append(f, CYAN);
        f += "│";
        f.append(CONTENT_WIDTH, ' ');
        f += "│";
        append(f, RESET);
        f += '\n';
    }

    // Bottom border with the status text.
    scratch_.clear();
    scratch_ += ' ';
    append_local_now(scratch_, io_.now());
    fmt::format_to(std::back_inserter(scratch_), " - {} alerts ({}) - v{} - q ", alerts_.size(),
                   display_mode_ == DisplayMode::Standard ? "standard" : "compact",
                   version_number());
    const std::size_t len = cells::count(scratch_);
    const std::size_t pad = len < CONTENT_WIDTH ? CONTENT_WIDTH - len : 0;
    const std::size_t left = pad / 2;
    const std::size_t right = pad - left;
    append(f, LINE_START);
    append(f, CYAN);
    f += "└";
    append_repeat(f, RULE, left);
    append(f, DIM);
    f += scratch_;
    append(f, CYAN);
    append_repeat(f, RULE, right);
    f += "┘";
    append(f, RESET);
    f += '\n';

    io_.out->write(f);
    io_.out->flush();
}

}  // namespace tallyglass_tui::display
