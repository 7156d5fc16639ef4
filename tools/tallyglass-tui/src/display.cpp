/*
 * Renders the alert list as a fixed block of terminal lines that is redrawn in place. print_header
 * reserves the block with blank lines, and every render moves the cursor back up area_height lines
 * and rewrites it. Incoming rows are first reduced to a stored form (length-capped, terminal-safe
 * text) and kept newest first. update_news_context edits matching rows and redraws. Each frame is
 * built in the reused frame_ string, cut line by line to the terminal's width and as a whole to
 * its height, then written through the Io output with an optional bell.
 */
#include "display.hpp"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "peer_text.hpp"
#include "text_cells.hpp"

namespace tallyglass_tui::display {

namespace {

using quillmere_types_core::QualityTier;
using tallyglass_core::config::DisplayMode;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::AlertType;
using tallyglass_core::formatter::LocalDateTime;
namespace cells = tallyglass_core::text_cells;
namespace peer_text = quillmere_types_core::peer_text;

#ifdef TALLYGLASS_VERSION_TEXT
constexpr std::string_view VERSION_TEXT = TALLYGLASS_VERSION_TEXT;
#else
constexpr std::string_view VERSION_TEXT = "tallyglass 0.9.179 (539a1599)";
#endif

// The version without the program name in front.
constexpr std::string_view version_number() {
    // Strips the "tallyglass " prefix so the status line shows just the version after its own "v".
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
// Carriage return and erase-to-end-of-line: each drawn line starts at column 0 over whatever was
// there before.
constexpr std::string_view LINE_START = "\r\x1b[K";
constexpr std::string_view RULE = "─";
// The width in columns between the two vertical borders. The border rules and padding are sized
// from it.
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
    // Tier C and any value outside the switch are drawn dim.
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
    // Reached only for a value outside the enumeration.
    return RESET;
}

// Sentiment at or above 0.7 is green, at or below -0.7 red. Anything between, or none at all, is
// yellow.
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
    // Padding counts characters through cells::count, not bytes, so multi-byte text aligns.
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
    // The cut keeps max - 3 characters so the result is exactly `max`. For example, "abcdefghij"
    // with max 8 gives "abcde...".
    if (cells::count(text) <= max)
        return std::string(text);
    std::string out(cells::cut(text, max - 3));
    out += "...";
    return out;
}

// Standard UTF-8 encoding: 1 byte below U+0080, 2 below U+0800, 3 below U+10000, else 4.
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
    // local() already gives the local civil time, so no time-zone work happens here.
    const quillmere_types_core::CivilTime c = t.local();
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// "%m/%d" in UTC.
void append_month_day(std::string& out, quillmere_types_core::DateTime t) {
    // Uses the UTC calendar date, so near midnight it can differ from the local date.
    const std::chrono::year_month_day ymd = quillmere_types_core::to_civil(t).date;
    fmt::format_to(std::back_inserter(out), "{:02}/{:02}", static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()));
}

// The status line's clock: the local time of `now`.
void append_local_now(std::string& out, std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // If localtime_r fails, a fixed placeholder keeps the status line the same width.
    if (localtime_r(&secs, &tm) == nullptr) {
        out += "--:--:--";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void append_news_cell(std::string& out, const AlertRow& row) {
    // A row without breaking news, or with no keywords, gets a blank cell of the same 12 columns.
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
    // The test compares bytes, the cut counts characters. For example, "fda,merger,offering" (19
    // bytes) becomes "fda,merge..." in 12 columns.
    if (joined.size() > 12) {
        std::string shortened(cells::cut(joined, 9));
        shortened += "...";
        append_left(out, cells::cut(shortened, 12), 12);
    } else {
        append_left(out, joined, 12);
    }
}

// `scratch` is a caller-owned buffer, cleared before each numeric cell, so formatting reuses one
// allocation across rows.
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
    // At 999.95 and above, "{:.1f}" would round to "1000.0" and overflow the 5-column cell, so a
    // fixed ">999" is shown instead.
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
        // Eight dashes match the width of "HH:MM:SS".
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
    // The name is capped at 30 characters and the "sector/industry" pair at 35, before the whole
    // line is capped at 85.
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

// One scalar value of valid UTF-8 at `at`, and its length (a stray byte counts as one).
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
    // The length is guessed from the lead byte. A sequence running past the end counts as one
    // byte, so the caller always advances.
    const auto b0 = static_cast<unsigned char>(s[at]);
    std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (at + n > s.size()) {
        n = 1;
    }
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    }
    length = n;
    return c;
}

// Terminal columns of one scalar value, by the C library's table under a UTF-8 locale: two for
// wide East Asian characters and most emoji, none for combining marks, one for the rest (and
// for everything when no UTF-8 locale is at hand).
std::size_t column_width(char32_t c) {
    // A fast path avoids switching locale for the common cases: all code points below U+0300, the
    // box-drawing block, and the replacement character.
    if (c < 0x300 || (c >= 0x2500 && c <= 0x257F) || c == 0xFFFD) {
        return 1;  // Latin, the box's rules and corners, the stand-in
    }
    // A static local: the locale is created once, thread-safely, on first use. If neither name
    // exists, every character counts one column.
    static const locale_t utf8 = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) {
            l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        }
        return l;
    }();
    if (utf8 == static_cast<locale_t>(nullptr)) {
        return 1;
    }
    // uselocale changes only the calling thread's locale, and the previous one is restored right
    // after wcwidth.
    const locale_t previous = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(previous);
    // wcwidth returns -1 for non-printable values; those count one column.
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

// Cuts the line f[from..] (without its newline) so that it takes at most `columns` terminal
// columns; `columns` 0 cuts nothing. The cut falls between scalar values, never inside an
// escape sequence, and a cut line ends with the reset that ended it before.
void fit_line(std::string& f, std::size_t from, std::size_t columns) {
    // No scalar value takes more columns than it has bytes, nor does an escape sequence.
    if (columns == 0 || f.size() - from <= columns) {
        // Since no element takes more columns than it has bytes, a line whose byte length fits the
        // width needs no scan.
        return;
    }
    std::size_t used = 0;
    std::size_t i = from;
    while (i < f.size()) {
        const auto b = static_cast<unsigned char>(f[i]);
        if (b == 0x1B) {
            // A control sequence: ESC "[", parameters, one final byte.
            i += 2;
            while (i < f.size() && !(f[i] >= 0x40 && f[i] <= 0x7E)) {
                ++i;
            }
            ++i;
            continue;
        }
        if (b < 0x20) {
            ++i;  // carriage return, bell: no column
            continue;
        }
        std::size_t length = 1;
        // ASCII is handled without decoding or a locale call. Other scalars use the decoded length
        // so the cut lands on their boundary.
        const char32_t c = b < 0x80 ? b : decode_at(f, i, length);
        const std::size_t w = b < 0x80 ? 1 : column_width(c);
        if (used + w > columns) {
            // The cut drops the rest of the line, including its closing reset, so RESET is
            // appended to keep colours from leaking into the next line.
            f.resize(i);
            f += RESET;
            return;
        }
        used += w;
        i += length;
    }
}

// Ends the line that began at `from`: cut to the terminal's width, then the newline.
void end_line(std::string& f, std::size_t from, std::size_t columns) {
    fit_line(f, from, columns);
    f += '\n';
}

// Cuts a frame of `full` lines (after its bell and cursor move) to `drawn` lines: the first
// drawn - 1 and the last (the status line), the cursor move made to match. False when nothing
// is to be drawn.
bool fit_height(std::string& f, bool bell, std::size_t full, std::size_t drawn) {
    // Usual case: the terminal has room and the frame is written unchanged.
    if (drawn == full) {
        return true;
    }
    // A terminal one row high (or a zero height) draws nothing, and render then skips the write.
    if (drawn == 0) {
        return false;
    }
    // The first 'A' is the end of the "ESC[nA" cursor move; a leading bell byte is not 'A'. The
    // kept lines start right after it with the blank leader line.
    const std::size_t start = f.find('A') + 1;  // after the cursor move
    std::size_t keep_end = start;
    for (std::size_t i = 0; i + 1 < drawn; ++i) {
        keep_end = f.find('\n', keep_end) + 1;
    }
    // Searching from size - 2 skips the frame's final newline, so `last` is the start of the
    // status line.
    const std::size_t last = f.rfind('\n', f.size() - 2) + 1;
    std::string cut = bell ? "\a" : "";
    // For example, full 24 and drawn 19: the leader and the next 17 lines are kept, plus the
    // status line, and the cursor moves up 19.
    fmt::format_to(std::back_inserter(cut), "\x1b[{}A", drawn);
    cut.append(f, start, keep_end - start);
    cut.append(f, last, std::string::npos);
    f.swap(cut);
    return true;
}

// Caps the list's length, returns the freed space, then reduces each kept entry to its stored
// form.
void stored_list(std::vector<std::string>& list) {
    if (list.size() > TerminalDisplay::STORED_LIST_LIMIT) {
        list.resize(TerminalDisplay::STORED_LIST_LIMIT);
        list.shrink_to_fit();
    }
    for (auto& text : list) {
        TerminalDisplay::stored_text(text);
    }
}

void stored_optional(std::optional<std::string>& text) {
    if (text) {
        TerminalDisplay::stored_text(*text);
    }
}

// The stored form of a text that may be far longer than what is kept, copying only its head.
std::string stored_copy(std::string_view text) {
    // Copies only a head long enough for every kept character (at most four bytes each) and then
    // applies the same reduction as stored_text.
    std::string out(text.substr(0, TerminalDisplay::STORED_TEXT_LIMIT * 4));
    TerminalDisplay::stored_text(out);
    return out;
}

}  // namespace

Io Io::standard() {
    // Standard output gets an FdOutput and standard error a BlockingFdOutput. The clock reads the
    // system clock.
    return Io{std::make_shared<FdOutput>(STDOUT_FILENO),
              std::make_shared<BlockingFdOutput>(STDERR_FILENO),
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
    // A caller-supplied Io may leave `now` empty. Render calls it on every frame, so it is filled
    // with the system clock here.
    if (!io_.now)
        io_.now = [] { return std::chrono::system_clock::now(); };
}

std::size_t TerminalDisplay::lines_per_alert() const {
    // Standard mode draws a second line per alert (news or company), compact mode one.
    return display_mode_ == DisplayMode::Standard ? 2 : 1;
}

std::size_t TerminalDisplay::area_height() const {
    // The extra 4 lines are the blank leader, the top border, the column header and the status
    // line. For example, 10 compact rows give 14.
    return display_lines_ * lines_per_alert() + 4;
}

std::size_t TerminalDisplay::drawn_height() {
    const std::size_t h = area_height();
    const std::size_t rows = io_.out->rows();
    // When the terminal is no taller than the block, one row is held back, presumably so the final
    // newline does not scroll it. For example, 20 rows against a block of 24 draw 19. A size of 0
    // (unknown) draws the full block.
    return rows > 0 && rows <= h ? rows - 1 : h;
}

bool TerminalDisplay::passes_tier_filter(QualityTier tier) const {
    // Compares the enumerators' underlying values: a row passes when its tier's value is at most
    // the configured minimum's.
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
    // The legend goes to standard error, so it stays out of the redrawn area on standard output.
    io_.err->write(legend);
    io_.err->flush();

    // These blank lines reserve the block that each render climbs back into. Render must not run
    // before this, or its cursor move would climb above the output.
    io_.out->write(std::string(area_height(), '\n'));
    io_.out->flush();
}

void TerminalDisplay::stored_text(std::string& text) {
    // At most four bytes per scalar value: the head already holds every value that is kept.
    constexpr std::size_t head = STORED_TEXT_LIMIT * 4;
    // One scalar takes at most four bytes, so trimming to the head first bounds the work of
    // make_terminal_safe on very long peer text.
    if (text.size() > head) {
        text.resize(head);
    }
    peer_text::make_terminal_safe(text);
    // Cutting after sanitising counts the characters that will actually be shown.
    text.resize(cells::cut(text, STORED_TEXT_LIMIT).size());
    // Shrinks only when much of the buffer is unused. For example, size 10 with capacity 100
    // shrinks, since 100 > 84.
    if (text.capacity() > 2 * text.size() + 64) {
        text.shrink_to_fit();
    }
}

void TerminalDisplay::stored_form(AlertRow& row) {
    const char32_t code = row.alert_type_code;
    // Control characters, values above U+10FFFF and surrogates cannot be shown as a type letter,
    // so they become U+FFFD.
    if (peer_text::is_control(code) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        row.alert_type_code = U'\uFFFD';
    }
    for (std::string* text : {&row.symbol, &row.alert_type_display, &row.volume_display,
                              &row.tier_display, &row.details}) {
        stored_text(*text);
    }
    for (std::optional<std::string>* text :
         {&row.country, &row.float_display, &row.market_cap_display, &row.company_name, &row.sector,
          &row.industry, &row.data_source, &row.latest_news_ts, &row.news_headline,
          &row.subscription_type}) {
        stored_optional(*text);
    }
    stored_list(row.reasoning);
    stored_list(row.reversal_signals);
    stored_list(row.breaking_news_keywords);
}

void TerminalDisplay::add_alert(AlertRow row) {
    // Rows filtered out neither ring the bell nor get stored.
    if (!passes_tier_filter(row.tier))
        return;
    if (audio_alerts_ && row.tier == QualityTier::A) {
        // The flag is consumed by the next render, so the bell byte travels in the same write as
        // the frame.
        bell_due_ = true;  // rung at the front of the redraw below
    }
    stored_form(row);
    // Pushed at the front, so index 0 is the newest row and render draws newest first.
    alerts_.push_front(std::move(row));
    render();
}

void TerminalDisplay::update_news_context(std::string_view symbol, std::string_view headline,
                                          std::optional<std::string> news_time,
                                          const std::vector<std::string>& keywords,
                                          std::optional<float> sentiment) {
    // Compared and copied in the form the rows keep.
    const std::string key = stored_copy(symbol);
    const std::string stored_headline = stored_copy(headline);
    // news_time is copied into every matching row even when empty, clearing an earlier time.
    // Sentiment, in contrast, is changed only when given.
    if (news_time)
        stored_text(*news_time);
    std::vector<std::string> stored_keywords;
    // Keywords past STORED_LIST_LIMIT are dropped here, matching what stored_list keeps for new
    // rows.
    stored_keywords.reserve(std::min(keywords.size(), STORED_LIST_LIMIT));
    for (std::size_t i = 0; i < keywords.size() && i < STORED_LIST_LIMIT; ++i)
        stored_keywords.push_back(stored_copy(keywords[i]));

    bool matched = false;
    alerts_.for_each([&](AlertRow& row) {
        if (row.symbol != key)
            return;
        matched = true;
        row.has_breaking_news = true;
        row.news_headline = stored_headline;
        row.latest_news_ts = news_time;
        row.breaking_news_keywords = stored_keywords;
        if (sentiment)
            row.news_sentiment = sentiment;
    });
    // Redraws only when some row changed.
    if (matched)
        render();
}

void TerminalDisplay::clear() {
    // Uses the height actually drawn, so clearing a cut frame does not climb above it.
    const std::size_t h = drawn_height();
    if (h == 0) {
        return;
    }
    frame_.clear();
    // Moves up, erases each line top to bottom, then moves up again so later output starts where
    // the block began.
    fmt::format_to(std::back_inserter(frame_), "\x1b[{}A\r", h);
    for (std::size_t i = 0; i < h; ++i)
        frame_ += "\x1b[K\n";
    fmt::format_to(std::back_inserter(frame_), "\x1b[{}A\r", h);
    io_.out->frame(frame_, false);
    io_.out->flush();
    // Waits at most CLEAR_WAIT for the written bytes to reach the terminal.
    io_.out->drain(CLEAR_WAIT);
}

void TerminalDisplay::render() {
    // frame_ is a member reused across frames, so repeated renders keep its buffer.
    std::string& f = frame_;
    f.clear();
    const bool bell = bell_due_;
    // Cleared before building, so a bell rings once even if this frame ends up not written.
    bell_due_ = false;
    if (bell)
        f += '\a';
    const std::size_t columns = io_.out->columns();
    std::size_t line = 0;  // where the line being built begins
    const std::size_t lpa = lines_per_alert();
    // Climbs the whole block. The first line written is the blank leader, which is counted in
    // area_height.
    fmt::format_to(std::back_inserter(f), "\x1b[{}A", area_height());
    f += "\r\x1b[K\n";

    // Top border.
    line = f.size();
    append(f, LINE_START);
    append(f, CYAN);
    f += "┌─ ALERTS ";
    // "┌─ ALERTS " is 10 columns, so 91 rules plus the corner give the same width as the other
    // lines.
    append_repeat(f, RULE, 91);
    f += "┐";
    append(f, RESET);
    end_line(f, line, columns);

    // Column header.
    line = f.size();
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
    end_line(f, line, columns);

    // Rows, newest first.
    const std::size_t drawn = std::min(display_lines_, alerts_.size());
    for (std::size_t i = 0; i < drawn; ++i) {
        const AlertRow& row = alerts_[i];
        line = f.size();
        append(f, LINE_START);
        append(f, CYAN);
        f += "│";
        append(f, RESET);
        f += ' ';
        append_row_line(f, row, scratch_);
        append(f, CYAN);
        f += "│";
        append(f, RESET);
        end_line(f, line, columns);
        if (display_mode_ == DisplayMode::Standard) {
            line = f.size();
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
            end_line(f, line, columns);
        }
    }

    // Empty lines for the rows not in use.
    for (std::size_t i = 0; i < (display_lines_ - drawn) * lpa; ++i) {
        line = f.size();
        append(f, LINE_START);
        append(f, CYAN);
        f += "│";
        f.append(CONTENT_WIDTH, ' ');
        f += "│";
        append(f, RESET);
        end_line(f, line, columns);
    }

    // Bottom border with the status text.
    scratch_.clear();
    scratch_ += ' ';
    append_local_now(scratch_, io_.now());
    fmt::format_to(std::back_inserter(scratch_), " - {} alerts ({}) - v{} - q ", alerts_.size(),
                   display_mode_ == DisplayMode::Standard ? "standard" : "compact",
                   version_number());
    const std::size_t len = cells::count(scratch_);
    // The status text is centred between the corners. For example, a length of 51 leaves 49
    // columns: 24 rules on the left and 25 on the right.
    const std::size_t pad = len < CONTENT_WIDTH ? CONTENT_WIDTH - len : 0;
    const std::size_t left = pad / 2;
    const std::size_t right = pad - left;
    line = f.size();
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
    end_line(f, line, columns);

    // The bell is passed so a height cut keeps it at the front of the shortened frame.
    if (!fit_height(f, bell, area_height(), drawn_height())) {
        return;
    }
    io_.out->frame(f, bell);
    io_.out->flush();
}

}  // namespace tallyglass_tui::display
