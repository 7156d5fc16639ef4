/*
 * Turns JSON text into a Document whose values sit in one flat node list, and supplies the error
 * messages and decode_into readers that field decoding builds on. Document::parse drives
 * Boost.JSON's basic_parser with the Builder handler; on an exponent overflow it parses a copy
 * with tamed exponents while still reading number texts from the original. Strings without escapes
 * are kept as offsets into the source; other strings and number texts go into the document's
 * arena. Positions in messages are "line L column C", found for a value by rescanning the source
 * and counting nodes. On a syntax error parse can hand back the partial document with its
 * still-open containers, which completed_root_members reads.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

namespace quillmere_types_core::json {

namespace {

// Node indices, offsets and sizes are held in 32 bits; parse refuses text longer than this, and
// Builder gives it as every size limit, so each stays representable.
constexpr std::uint32_t MAX_INDEX = std::numeric_limits<std::uint32_t>::max() - 1;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads a JSON number text as the nearest double. Beyond the double range it is an infinity of
// the number's sign (no JSON number is infinite otherwise); underflow and subnormals keep
// strtod's value.
double number_to_double(std::string_view text) {
    double out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
        return out;
    }
    // strtod needs a NUL-terminated string and text is a view into a larger buffer, so it is
    // copied; this path is taken when from_chars does not read the whole text, as when "1e400" is
    // out of range and becomes infinity.
    std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The parser refuses an exponent beyond its int range (1e2147483648) although the number is
// well-formed JSON. Gives a copy of the text in which every exponent of more than nine
// significant digits is written as 999999999, zero-padded to the same length, so the copy parses
// and every value keeps its offset; nothing when no exponent needs it. Strings are skipped.
std::optional<std::string> tame_exponents(std::string_view text) {
    // Stays empty until the first exponent is rewritten, so the common case copies nothing.
    std::optional<std::string> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                // A backslash skips the byte after it, so an escaped quote does not end the
                // string.
                i += text[i] == '\\' ? 2 : 1;
            }
            ++i;
            continue;
        }
        // Only an e after a digit begins an exponent, so the e in true or false is passed over.
        if ((c != 'e' && c != 'E') || i == 0 || !is_digit(text[i - 1])) {
            ++i;
            continue;
        }
        std::size_t first = i + 1;
        if (first < n && (text[first] == '+' || text[first] == '-')) {
            ++first;
        }
        std::size_t end = first;
        std::size_t significant = first;  // the first digit that is not a leading zero
        while (end < n && is_digit(text[end])) {
            // Leading zeros don't count: "1e0000000001" has one significant digit and stays as it
            // is.
            if (significant == end && text[end] == '0') {
                ++significant;
            }
            ++end;
        }
        if (end - significant > 9) {
            if (!out) {
                out.emplace(text);
            }
            const std::size_t length = end - first;
            // E.g. "1e2147483648" has ten exponent digits and becomes "1e0999999999": the length
            // is the same, so offsets hold, and any sign is kept.
            out->replace(first, length, std::string(length - 9, '0') + "999999999");
        }
        i = end;
    }
    return out;
}

// Like number_to_double, but a result that overflows float to infinity fails: "1e39" is a finite
// double yet beyond float range.
bool number_to_float(std::string_view text, float& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
        return true;
    }
    std::string copy(text);
    out = std::strtof(copy.c_str(), nullptr);
    return std::isfinite(out);
}

}  // namespace

// The basic_parser handler: appends every value to the document's flat node list in document
// order (a container's node precedes its children; `next` skips past them).
struct Builder {
    // Boost.JSON's basic_parser reads these limits from its handler and fails a larger array,
    // object, string or key.
    static constexpr std::size_t max_array_size = MAX_INDEX;
    static constexpr std::size_t max_object_size = MAX_INDEX;
    static constexpr std::size_t max_string_size = MAX_INDEX;
    static constexpr std::size_t max_key_size = MAX_INDEX;

    Document& doc;
    // Handed to the partial document on failure, where it tells which containers never closed.
    std::vector<std::uint32_t> open;  // indices of the containers not yet closed
    std::string number;               // parts of a number split across buffers
    // The arena offset where the string now being read in parts began; in_string is true between
    // its first part and its end.
    std::uint32_t string_start = 0;
    bool in_string = false;
    // The text the parser reads: the document's own, or a copy with tamed exponents whose bytes
    // stand at the same offsets. A string read whole from it is referred to, not copied.
    std::string_view input;
    // When the parser reads such a copy: the original text, whose number texts are the ones kept.
    std::string_view original;
    std::size_t values = 0;
    bool too_many = false;  // the parse stopped at the value beyond MAX_VALUES

    Builder(Document& d, std::string_view text) : doc(d), input(text) {}

    // Counts one more value; false (and the parse stops) beyond the bound.
    bool admit(boost::system::error_code& ec) {
        // Counts values only; keys become nodes without passing through here, so a document holds
        // about two nodes per value at most.
        if (++values <= MAX_VALUES) {
            return true;
        }
        too_many = true;
        // Setting ec makes the parser stop; failed() then reports the bound instead of the error
        // code's text.
        ec = boost::system::errc::make_error_code(boost::system::errc::value_too_large);
        return false;
    }

    // The offset of `s` in the parsed text, when it lies there.
    std::optional<std::uint32_t> offset_in_input(boost::json::string_view s) const {
        const char* begin = input.data();
        // A string the parser hands over from its own buffer, such as one it had to unescape, lies
        // outside input and must be copied.
        if (s.data() < begin || s.data() + s.size() > begin + input.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(s.data() - begin);
    }

    // A leaf's next is the node right after it, and close() rewrites it for containers. The index
    // is returned rather than a reference because emplace_back may move the list.
    std::uint32_t push(Kind kind) {
        auto index = static_cast<std::uint32_t>(doc.nodes_.size());
        auto& n = doc.nodes_.emplace_back();
        n.kind = kind;
        n.next = index + 1;
        return index;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        open.push_back(push(Kind::Array));
        return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code&) { return close(n); }
    bool on_object_begin(boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        open.push_back(push(Kind::Object));
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) { return close(n); }

    bool close(std::size_t n) {
        auto index = open.back();
        open.pop_back();
        auto& node = doc.nodes_[index];
        node.size = static_cast<std::uint32_t>(n);
        // next becomes one past the last descendant, so a subtree is skipped in one step: in [1,2]
        // nodes 1 and 2 are the elements and node 0 gets next 3. n is the parser's count of
        // elements or members.
        node.next = static_cast<std::uint32_t>(doc.nodes_.size());
        return true;
    }

    void part(boost::json::string_view s) {
        if (!in_string) {
            string_start = static_cast<std::uint32_t>(doc.arena_.size());
            in_string = true;
        }
        doc.arena_.append(s.data(), s.size());
    }
    void whole(boost::json::string_view s) {
        // Only a string that arrived in one piece can stay in the text; one begun in parts is
        // already in the arena and is finished there.
        if (!in_string) {
            if (auto at = offset_in_input(s)) {
                // Read whole from the text without escapes: the text itself holds it.
                auto& node = doc.nodes_[push(Kind::String)];
                node.in_source = true;
                node.text = *at;
                node.size = static_cast<std::uint32_t>(s.size());
                return;
            }
        }
        part(s);
        in_string = false;
        auto index = push(Kind::String);
        auto& node = doc.nodes_[index];
        node.text = string_start;
        node.size = static_cast<std::uint32_t>(doc.arena_.size() - string_start);
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        whole(s);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        part(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        whole(s);
        return true;
    }

    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        // Clears any parts buffered for this number, which the integer value itself replaces.
        number.clear();
        doc.nodes_[push(Kind::Int)].i = i;
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        number.clear();
        doc.nodes_[push(Kind::UInt)].u = u;
        return true;
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        // The parser's own value may be rounded wrongly: read the text again.
        std::string_view text(s.data(), s.size());
        std::optional<std::uint32_t> at;  // where the text stands in the document's text
        // A number split across buffers is read from the joined parts and copied to the arena.
        if (!number.empty()) {
            number.append(s.data(), s.size());
            text = number;
        } else if ((at = offset_in_input(s)) && !original.empty()) {
            text = original.substr(*at, s.size());
        }
        // Exactly "-0" becomes an Int node of 0, so integer fields accept it; "-0.0" stays Double.
        if (text == "-0") {
            number.clear();
            doc.nodes_[push(Kind::Int)].i = 0;
            return true;
        }
        // A number beyond the double range is kept (as an infinity): it is an error only where
        // a field reads it.
        const double d = number_to_double(text);
        auto index = push(Kind::Double);
        auto& node = doc.nodes_[index];
        // A number read in one piece keeps its offset; a joined one was copied to the arena.
        if (at) {
            node.in_source = true;
            node.text = *at;
        } else {
            node.text = static_cast<std::uint32_t>(doc.arena_.size());
            doc.arena_.append(text);
        }
        node.d = d;
        // size is the written length, so number_text gives the number as written, for messages and
        // for float decoding.
        node.size = static_cast<std::uint32_t>(text.size());
        number.clear();
        return true;
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        doc.nodes_[push(Kind::Bool)].b = b;
        return true;
    }
    bool on_null(boost::system::error_code& ec) {
        if (!admit(ec)) {
            return false;
        }
        push(Kind::Null);
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // The syntax error of a parse that stopped `used` bytes in; `prefix` (when given) receives
    // what was read before it.
    static Decoded<Document> failed(Document doc, Builder& builder,
                                    const boost::system::error_code& ec, std::size_t used,
                                    Document* prefix);
};

namespace {

// "line L column C" of a byte offset (both counted from 1; columns in bytes).
std::string line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("line {} column {}", line, offset - line_start + 1);
}

// The byte offset where the value with the given node index starts: the text is scanned again,
// counting values (and keys) in document order, the order of the node list.
std::optional<std::size_t> node_offset(std::string_view text, std::uint32_t target) {
    // Each token counts as one node, keys included and containers at their opening bracket, as
    // Builder pushes them: in {"a":[1,2]} node 3 is the 1 at offset 6.
    std::uint32_t count = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (is_space(c) || c == ',' || c == ':' || c == ']' || c == '}') {
            ++i;
            continue;
        }
        if (count == target) {
            return i;
        }
        ++count;
        if (c == '{' || c == '[') {
            ++i;
        } else if (c == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                i += text[i] == '\\' ? 2 : 1;
            }
            ++i;
        } else {
            // A number or literal runs until the next delimiter.
            while (i < n && !is_space(text[i]) && text[i] != ',' && text[i] != ']' &&
                   text[i] != '}' && text[i] != ':') {
                ++i;
            }
        }
    }
    return std::nullopt;
}

std::string syntax_message(const boost::system::error_code& ec) {
    namespace be = boost::json;
    if (ec == be::error::incomplete) {
        return "EOF while parsing a value";
    }
    if (ec == be::error::too_deep) {
        return "recursion limit exceeded";
    }
    if (ec == be::error::syntax) {
        return "expected value";
    }
    if (ec == be::error::exponent_overflow) {
        return "number out of range";
    }
    // The remaining faults (surrogates, escapes, invalid UTF-8, sizes) keep the parser's words.
    return ec.message();
}

// A string for an error message: quoted, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string backticked(std::string_view s) {
    std::string q = quoted(s);
    // Only the outer quotes change: a"b gives `a\"b`.
    q.front() = '`';
    q.back() = '`';
    return q;
}

}  // namespace

Decoded<Document> Document::parse(std::string_view text, Document* prefix) {
    Document doc;
    // Checked first, so no offset or size past 32 bits is ever stored.
    if (text.size() > MAX_INDEX) {
        return std::unexpected(Error("document too large"));
    }
    doc.source_ = text;
    // Keys are nodes too: at most two nodes a value.
    doc.nodes_.reserve(std::min(text.size() / 12 + 4, 2 * MAX_VALUES + 2));
    doc.arena_.reserve(text.size() / 2 + 16);

    boost::json::parse_options options;
    // Deeper nesting stops the parse with too_deep, reported as "recursion limit exceeded".
    options.max_depth = MAX_DEPTH;
    boost::json::basic_parser<Builder> parser(options, doc, text);
    boost::system::error_code ec;
    // more is false, so the text is the whole input; used tells how far the parser read, and
    // anything left after it is examined below as trailing.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    std::optional<std::string> tamed;
    // Only an overflow whose exponent tame_exponents can rewrite is retried; otherwise the
    // overflow is reported as "number out of range".
    if (ec == boost::json::error::exponent_overflow && (tamed = tame_exponents(text))) {
        // Once more from a copy the parser accepts; the values are read from the original.
        doc.nodes_.clear();
        doc.arena_.clear();
        boost::json::basic_parser<Builder> again(options, doc, *tamed);
        // Set before writing, so on_double reads every number text from the original.
        again.handler().original = text;
        ec = {};
        used = again.write_some(false, tamed->data(), tamed->size(), ec);
        if (ec) {
            return Builder::failed(std::move(doc), again.handler(), ec, used, prefix);
        }
    } else if (ec) {
        return Builder::failed(std::move(doc), parser.handler(), ec, used, prefix);
    }
    std::size_t rest = used;
    while (rest < text.size() && is_space(text[rest])) {
        ++rest;
    }
    if (rest < text.size()) {
        // Trailing text is recorded, not refused: parse_complete and check_trailing decide what to
        // do with it.
        doc.trailing_ = rest;
    }
    return doc;
}

Decoded<Document> Builder::failed(Document doc, Builder& builder,
                                  const boost::system::error_code& ec, std::size_t used,
                                  Document* prefix) {
    // The position is used bytes into the source; on a tamed rerun the offsets match the original.
    auto message = fmt::format("{} at {}",
                               builder.too_many
                                   ? fmt::format("more than {} values in one document", MAX_VALUES)
                                   : syntax_message(ec),
                               line_column(doc.source_, used));
    if (prefix != nullptr) {
        // The open stack travels with the partial document so completed_root_members can tell
        // closed values from unfinished ones; without prefix the partial document is dropped.
        doc.open_ = std::move(builder.open);
        *prefix = std::move(doc);
    }
    return std::unexpected(Error(std::move(message)));
}

std::vector<Member> Document::completed_root_members() const {
    std::vector<Member> out;
    // Only an object root has members to report; a partial array or scalar gives none.
    if (nodes_.empty() || nodes_[0].kind != Kind::Object) {
        return out;
    }
    auto is_open = [&](std::uint32_t i) {
        return std::find(open_.begin(), open_.end(), i) != open_.end();
    };
    // If the root closed, every member is complete.
    if (!is_open(0)) {
        for (Member m : root().members()) {
            out.push_back(m);
        }
        return out;
    }
    const auto count = static_cast<std::uint32_t>(nodes_.size());
    std::uint32_t key = 1;
    // Walks key/value pairs from node 1 and stops at a value that is still open or never begun;
    // the value's next leads to the following key. E.g. {"a":1,"b":[2, has nodes {, "a", 1, "b",
    // [, 2 with 0 and 4 open, which gives only a.
    while (key + 1 < count && !is_open(key + 1)) {
        out.push_back(Member{text_of(nodes_[key]), Value(this, key + 1)});
        key = nodes_[key + 1].next;
    }
    return out;
}

// Parses, then refuses any non-space text after the value.
Decoded<Document> Document::parse_complete(std::string_view text) {
    auto doc = parse(text);
    if (doc) {
        if (auto s = doc->check_trailing(); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    return doc;
}

Status Document::check_trailing() const {
    if (trailing_ == std::string_view::npos) {
        return {};
    }
    if (source_.empty()) {
        return std::unexpected(Error("trailing characters"));
    }
    return std::unexpected(Error("trailing characters at " + line_column(source_, trailing_)));
}

std::optional<std::string> Value::position() const {
    // Worked out on each call by rescanning the source from the start.
    if (doc_ == nullptr || doc_->source().empty()) {
        return std::nullopt;
    }
    auto offset = node_offset(doc_->source(), index_);
    if (!offset) {
        return std::nullopt;
    }
    return line_column(doc_->source(), *offset);
}

std::string describe(Value v) {
    switch (v.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Int:
            return fmt::format("integer `{}`", v.as_int());
        case Kind::UInt:
            return fmt::format("integer `{}`", v.as_uint());
        case Kind::Double:
            // Shown by its written text, so 1.50 stays `1.50`, and a number beyond double range
            // still shows as written, e.g. `1e400`.
            return fmt::format("floating point `{}`", v.number_text());
        case Kind::String:
            return "string " + quoted(v.as_string());
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    // Reached only for a kind outside the listed enumerators.
    return "value";
}

Error with_position(std::string message, Value at) {
    if (at.document() != nullptr) {
        if (auto pos = at.position()) {
            message += " at ";
            message += *pos;
        }
    }
    return Error(std::move(message));
}

Error invalid_type(Value found, std::string_view expected) {
    return with_position(fmt::format("invalid type: {}, expected {}", describe(found), expected),
                         found);
}

Error invalid_value(Value found, std::string_view expected) {
    return with_position(fmt::format("invalid value: {}, expected {}", describe(found), expected),
                         found);
}

Error invalid_length(std::size_t length, std::string_view expected, Value at) {
    return with_position(fmt::format("invalid length {}, expected {}", length, expected), at);
}

Error missing_field(std::string_view name, Value at) {
    return with_position(fmt::format("missing field {}", backticked(name)), at);
}

Error duplicate_field(std::string_view name, Value at) {
    return with_position(fmt::format("duplicate field {}", backticked(name)), at);
}

Error unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                      Value at) {
    // E.g. "HOLD" checked against TAKE, CAUTION and PASS gives "unknown variant `HOLD`, expected
    // one of `TAKE`, `CAUTION`, `PASS`".
    std::string list;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += backticked(expected[i]);
    }
    std::string message;
    if (expected.empty()) {
        message = fmt::format("unknown variant {}, there are no variants", backticked(found));
    } else if (expected.size() == 1) {
        message = fmt::format("unknown variant {}, expected {}", backticked(found), list);
    } else {
        message = fmt::format("unknown variant {}, expected one of {}", backticked(found), list);
    }
    return with_position(std::move(message), at);
}

Error out_of_range(Value found) {
    return with_position("number out of range", found);
}

Status decode_into(Value v, std::string& out) {
    if (!v.is_string()) {
        return std::unexpected(invalid_type(v, "a string"));
    }
    out.assign(v.as_string());
    return {};
}

Status decode_into(Value v, bool& out) {
    if (v.kind() != Kind::Bool) {
        return std::unexpected(invalid_type(v, "a boolean"));
    }
    out = v.as_bool();
    return {};
}

Status decode_into(Value v, double& out) {
    switch (v.kind()) {
        case Kind::Int:
            // Integers convert directly; a magnitude above 2^53 may round.
            out = static_cast<double>(v.as_int());
            return {};
        case Kind::UInt:
            out = static_cast<double>(v.as_uint());
            return {};
        case Kind::Double:
            // An infinity from text beyond double range is refused here, at the field, since the
            // Builder kept it.
            if (!std::isfinite(v.as_double())) {
                return std::unexpected(out_of_range(v));
            }
            out = v.as_double();
            return {};
        default:
            return std::unexpected(invalid_type(v, "f64"));
    }
}

Status decode_into(Value v, float& out) {
    switch (v.kind()) {
        case Kind::Int:
            out = static_cast<float>(v.as_int());
            return {};
        case Kind::UInt:
            out = static_cast<float>(v.as_uint());
            return {};
        case Kind::Double:
            if (!std::isfinite(v.as_double())) {
                return std::unexpected(out_of_range(v));
            }
            // From the text, so the single is the nearest to what was written.
            if (!number_to_float(v.number_text(), out)) {
                // A finite double beyond float range, e.g. 1e39, fails.
                return std::unexpected(invalid_value(v, "f32"));
            }
            return {};
        default:
            return std::unexpected(invalid_type(v, "f32"));
    }
}

namespace {

template <class T>
Status read_integer(Value v, T& out, std::string_view name) {
    if (v.kind() == Kind::Int) {
        const std::int64_t i = v.as_int();
        // std::in_range compares without wrapping, so -1 read as u32 or 2^40 read as i32 is an
        // invalid value, not a cast.
        if (std::in_range<T>(i)) {
            out = static_cast<T>(i);
            return {};
        }
        return std::unexpected(invalid_value(v, name));
    }
    if (v.kind() == Kind::UInt) {
        const std::uint64_t u = v.as_uint();
        if (std::in_range<T>(u)) {
            out = static_cast<T>(u);
            return {};
        }
        return std::unexpected(invalid_value(v, name));
    }
    // An infinite number is reported as out of range; any other Double, even 1.0, is the wrong
    // type for an integer.
    if (v.kind() == Kind::Double && !std::isfinite(v.as_double())) {
        return std::unexpected(out_of_range(v));
    }
    return std::unexpected(invalid_type(v, name));
}

}  // namespace

Status decode_into(Value v, std::int32_t& out) {
    return read_integer(v, out, "i32");
}
Status decode_into(Value v, std::int64_t& out) {
    return read_integer(v, out, "i64");
}
Status decode_into(Value v, std::uint32_t& out) {
    return read_integer(v, out, "u32");
}
Status decode_into(Value v, std::uint64_t& out) {
    return read_integer(v, out, "u64");
}

Status decode_into(Value v, DateTime& out) {
    if (!v.is_string()) {
        return std::unexpected(invalid_type(v, "an RFC 3339 date-time string"));
    }
    auto parsed = parse_rfc3339(v.as_string());
    if (!parsed) {
        // The parse reason is kept, e.g. invalid date-time "2024-01-15": premature end of input.
        return std::unexpected(with_position(
            fmt::format("invalid date-time {}: {}", quoted(v.as_string()), parsed.error()), v));
    }
    out = *parsed;
    return {};
}

Decoded<std::size_t> decode_enum_index(Value v, std::span<const std::string_view> names) {
    // A linear search where the first equal name wins.
    auto lookup = [&](std::string_view s, Value at) -> Decoded<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) {
                return i;
            }
        }
        return std::unexpected(unknown_variant(s, names, at));
    };
    // Accepts a bare name such as "TAKE".
    if (v.is_string()) {
        return lookup(v.as_string(), v);
    }
    if (v.is_object()) {
        // The map form is {"TAKE": null}: {} fails on length 0, and {"TAKE": 1} fails because its
        // value is not null.
        if (v.size() != 1) {
            return std::unexpected(invalid_length(v.size(), "map with a single key", v));
        }
        Member m = *v.members().begin();
        // An unknown key is located at the map, not at the key.
        auto index = lookup(m.key, v);
        if (!index) {
            return index;
        }
        if (!m.value.is_null()) {
            return std::unexpected(invalid_type(m.value, "unit variant"));
        }
        return index;
    }
    // Numbers, booleans, null and arrays fall through to a type error.
    return std::unexpected(invalid_type(v, "a string or a map with a single key"));
}

}  // namespace quillmere_types_core::json
