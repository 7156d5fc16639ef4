// The JSON reader of the trading data model and the decoding helpers every record uses.
//
// A document is parsed whole into a flat, ordered tree (object members keep document order and
// duplicates; integers and floats stay distinct). Records are then decoded from that tree, so
// decoding from text and decoding from an already-read value are one code path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "datetime.hpp"

namespace quillmere_types_core::json {

// A decoding or syntax failure; the message names what was wrong (and where, when known).
class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const std::string& text() const { return message_; }
    bool operator==(const Error&) const = default;

  private:
    std::string message_;
};

template <class T>
using Decoded = std::expected<T, Error>;
using Status = Decoded<void>;

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

// Greatest nesting depth the reader accepts.
inline constexpr std::size_t MAX_DEPTH = 1024;
// Most values (objects, arrays, strings, numbers, literals; keys are not counted) one document
// may hold: the tree of a document costs tens of bytes a value, so without a bound a message of
// tiny values (`[0,0,0,…]`) would cost many times its own size.
inline constexpr std::size_t MAX_VALUES = 100'000;

class Document;

namespace detail {
struct Node {
    Kind kind = Kind::Null;
    bool in_source = false;  // `text` is an offset into the parsed text, not into the arena
    std::uint32_t size = 0;  // members, elements, or bytes of a string / number text
    std::uint32_t next = 0;  // index of the node after this value (and its children)
    std::uint32_t text = 0;  // offset of a string's or float's text (arena or parsed text)
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double d;
    };
    Node() : i(0) {}
};
}  // namespace detail

struct Member;
class MemberIterator;
class ElementIterator;

// A read-only view of one value inside a Document; cheap to copy. Valid while the document lives.
class Value {
  public:
    Value() = default;

    Kind kind() const { return node().kind; }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_string() const { return kind() == Kind::String; }

    bool as_bool() const { return node().b; }
    std::int64_t as_int() const { return node().i; }    // Kind::Int
    std::uint64_t as_uint() const { return node().u; }  // Kind::UInt (beyond the int64 range)
    double as_double() const { return node().d; }       // Kind::Double (infinite: out of range)
    std::string_view as_string() const;                 // Kind::String
    std::string_view number_text() const;               // Kind::Double: the text as written

    // Members of an object, or elements of an array.
    std::size_t size() const { return node().size; }

    // Iteration (object members in document order with duplicates; array elements in order).
    struct MemberRange {
        const Document* doc;
        std::uint32_t first;
        std::uint32_t count;
        MemberIterator begin() const;
        MemberIterator end() const;
    };
    struct ElementRange {
        const Document* doc;
        std::uint32_t first;
        std::uint32_t count;
        ElementIterator begin() const;
        ElementIterator end() const;
    };
    MemberRange members() const { return {doc_, index_ + 1, node().size}; }
    ElementRange elements() const { return {doc_, index_ + 1, node().size}; }

    // "line L column C" of the value's first character when the document's text is still known.
    std::optional<std::string> position() const;

    const Document* document() const { return doc_; }
    std::uint32_t index() const { return index_; }

  private:
    friend class Document;
    friend class MemberIterator;
    friend class ElementIterator;
    Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const detail::Node& node() const;

    const Document* doc_ = nullptr;
    std::uint32_t index_ = 0;
};

struct Member {
    std::string_view key;
    Value value;
};

// One parsed JSON document. Movable; values refer into it and into the text it was parsed from
// (a string without escapes is not copied), so the text must outlive it.
class Document {
  public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses one JSON value from the start of text. Syntax errors (with their position), invalid
    // UTF-8, lone surrogate escapes, nesting beyond MAX_DEPTH and more than MAX_VALUES values
    // fail here; a number beyond the double range is kept, and fails only where a field reads it.
    // Anything but whitespace after the value is remembered for check_trailing().
    // On a syntax error, `prefix` (when given) receives what was read before it; see
    // completed_root_members().
    static Decoded<Document> parse(std::string_view text, Document* prefix = nullptr);

    // parse() followed by check_trailing().
    static Decoded<Document> parse_complete(std::string_view text);

    // Fails with "trailing characters at line L column C" when non-whitespace followed the value.
    Status check_trailing() const;

    Value root() const { return Value(this, 0); }

    // The members of the outermost object that were read whole, in document order: every member
    // of a complete document, or those before the syntax error of a prefix.
    std::vector<Member> completed_root_members() const;

    // Internals used by the iterators and the parser.
    const detail::Node& node(std::uint32_t i) const { return nodes_[i]; }
    // The text of a string, key or float node.
    std::string_view text_of(const detail::Node& n) const {
        return std::string_view((n.in_source ? source_.data() : arena_.data()) + n.text, n.size);
    }
    std::string_view source() const { return source_; }

  private:
    friend struct Builder;
    std::vector<detail::Node> nodes_;
    std::string arena_;
    std::string_view source_;
    std::size_t trailing_ = std::string_view::npos;  // offset of the first trailing byte
    std::vector<std::uint32_t> open_;                // containers a syntax error left open
};

class MemberIterator {
  public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    MemberIterator() = default;
    MemberIterator(const Document* doc, std::uint32_t key, std::uint32_t left)
        : doc_(doc), key_(key), left_(left) {}
    Member operator*() const {
        return Member{doc_->text_of(doc_->node(key_)), Value(doc_, key_ + 1)};
    }
    MemberIterator& operator++() {
        key_ = doc_->node(key_ + 1).next;
        --left_;
        return *this;
    }
    MemberIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const MemberIterator& o) const { return left_ == o.left_; }

  private:
    const Document* doc_ = nullptr;
    std::uint32_t key_ = 0;
    std::uint32_t left_ = 0;
};

class ElementIterator {
  public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    ElementIterator() = default;
    ElementIterator(const Document* doc, std::uint32_t at, std::uint32_t left)
        : doc_(doc), at_(at), left_(left) {}
    Value operator*() const { return Value(doc_, at_); }
    ElementIterator& operator++() {
        at_ = doc_->node(at_).next;
        --left_;
        return *this;
    }
    ElementIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const ElementIterator& o) const { return left_ == o.left_; }

  private:
    const Document* doc_ = nullptr;
    std::uint32_t at_ = 0;
    std::uint32_t left_ = 0;
};

inline const detail::Node& Value::node() const {
    return doc_->node(index_);
}
inline std::string_view Value::as_string() const {
    return doc_->text_of(node());
}
inline std::string_view Value::number_text() const {
    return doc_->text_of(node());
}
inline MemberIterator Value::MemberRange::begin() const {
    return {doc, first, count};
}
inline MemberIterator Value::MemberRange::end() const {
    return {doc, 0, 0};
}
inline ElementIterator Value::ElementRange::begin() const {
    return {doc, first, count};
}
inline ElementIterator Value::ElementRange::end() const {
    return {doc, 0, 0};
}

// ---------------------------------------------------------------------------------------------
// Error texts. Each appends the value's position when it is known.

// The serde-style description of a value: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe(Value v);

Error invalid_type(Value found, std::string_view expected);
Error invalid_value(Value found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Value at = {});
Error missing_field(std::string_view name, Value at = {});
Error duplicate_field(std::string_view name, Value at = {});
// A number beyond the range of the double ("number out of range"), where a field reads it.
Error out_of_range(Value found);
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                      Value at = {});
// Appends " at line L column C" when the value's position is known.
Error with_position(std::string message, Value at);

// ---------------------------------------------------------------------------------------------
// Reading values of the field kinds. `decode_into(Value, T&)` is the customisation point: records
// and enumerations provide overloads in their own namespace (found by argument-dependent lookup).

Status decode_into(Value v, std::string& out);
Status decode_into(Value v, bool& out);
Status decode_into(Value v, double& out);
Status decode_into(Value v, float& out);
Status decode_into(Value v, std::int32_t& out);
Status decode_into(Value v, std::int64_t& out);
Status decode_into(Value v, std::uint32_t& out);
Status decode_into(Value v, std::uint64_t& out);
Status decode_into(Value v, DateTime& out);

template <class T>
Status decode_into(Value v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T item{};
    if (auto s = decode_into(v, item); !s) {
        return s;
    }
    out = std::move(item);
    return {};
}

template <class T>
Status decode_into(Value v, std::vector<T>& out) {
    if (!v.is_array()) {
        return std::unexpected(invalid_type(v, "a sequence"));
    }
    out.clear();
    out.reserve(v.size());
    for (Value element : v.elements()) {
        out.emplace_back();
        if (auto s = decode_into(element, out.back()); !s) {
            return s;
        }
    }
    return {};
}

// Decodes a whole value of type T.
template <class T>
Decoded<T> decode(Value v) {
    T out{};
    if (auto s = decode_into(v, out); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return out;
}

// Decodes T from one JSON text holding exactly one value (whitespace around it allowed). A
// decoding fault is reported before trailing characters.
template <class T>
Decoded<T> decode_text(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    auto out = decode<T>(doc->root());
    if (!out) {
        return out;
    }
    if (auto s = doc->check_trailing(); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Enumerations: a string equal to one of the names, or an object whose only key is one of the
// names with the value null.

Decoded<std::size_t> decode_enum_index(Value v, std::span<const std::string_view> names);

template <class E, std::size_t N>
Status decode_enum(Value v, const std::array<std::string_view, N>& names, E& out) {
    auto index = decode_enum_index(v, names);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    out = static_cast<E>(*index);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Records decoded by field name.

enum class Presence : std::uint8_t {
    Required,  // a missing key is an error
    Optional,  // a missing key (or null) is nothing
    Default,   // a missing key is the kind's zero; null is an error
};

template <class R, class T>
struct Field {
    using Record = R;
    using Type = T;
    std::string_view name;
    T R::*member;
    Presence presence;
    bool array_default;  // may be left off the end of the array form
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A field whose presence follows its type: optional<T> is optional, anything else required.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
    if constexpr (detail::is_optional<T>::value) {
        return {name, member, Presence::Optional, true};
    } else {
        return {name, member, Presence::Required, false};
    }
}
// A field that takes the kind's zero when its key is absent.
template <class R, class T>
constexpr Field<R, T> field_default(std::string_view name, T R::*member) {
    return {name, member, Presence::Default, true};
}
// An optional field whose element must be written (as null) in the array form.
template <class R, class T>
constexpr Field<R, T> field_written(std::string_view name, T R::*member) {
    return {name, member, Presence::Optional, false};
}

// The decoding state of one record: which fields were seen.
template <class R, class... F>
class RecordReader {
  public:
    static constexpr std::size_t COUNT = sizeof...(F);
    static_assert(COUNT <= 64);

    explicit constexpr RecordReader(F... fields) : fields_(fields...) {}

    // The field index for a key, or COUNT when the key names no field.
    std::size_t find(std::string_view key) const {
        return find_impl(key, std::index_sequence_for<F...>{});
    }

    // Takes one member: decodes a known key at once (a second occurrence is a duplicate-field
    // error), and reports false for an unknown key.
    Decoded<bool> take(R& out, std::uint64_t& seen, std::string_view key, Value v) const {
        const std::size_t i = find(key);
        if (i == COUNT) {
            return false;
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) {
            return std::unexpected(duplicate_field(key, v));
        }
        seen |= bit;
        if (auto s = read(i, out, v); !s) {
            return std::unexpected(std::move(s.error()));
        }
        return true;
    }

    // After the last member: the first missing required field in field order fails; absent
    // defaulted fields take their zero.
    Status finish(R& out, std::uint64_t seen, Value at = {}) const {
        return finish_impl(out, seen, at, std::index_sequence_for<F...>{});
    }

    // Object form; unknown members are appended to `kept` when given, else skipped.
    Status decode_object(Value v, R& out, std::vector<Member>* kept = nullptr) const {
        std::uint64_t seen = 0;
        for (Member m : v.members()) {
            auto taken = take(out, seen, m.key, m.value);
            if (!taken) {
                return std::unexpected(std::move(taken.error()));
            }
            if (!*taken && kept) {
                kept->push_back(m);
            }
        }
        return finish(out, seen, v);
    }

    // Members already read (kept by an enclosing record); unknown ones go to `left` when given.
    Status decode_members(std::span<const Member> members, R& out,
                          std::vector<Member>* left = nullptr) const {
        std::uint64_t seen = 0;
        for (const Member& m : members) {
            auto taken = take(out, seen, m.key, m.value);
            if (!taken) {
                return std::unexpected(std::move(taken.error()));
            }
            if (!*taken && left) {
                left->push_back(m);
            }
        }
        return finish(out, seen);
    }

    // Array form: elements in field order; `offset` elements before them are not fields (a tag).
    // Missing trailing elements take their array default or fail with an invalid-length error
    // carrying `expecting`; surplus elements fail too.
    Status decode_array(Value v, R& out, std::string_view expecting, std::size_t offset = 0) const {
        std::vector<Value> elements;
        elements.reserve(v.size());
        for (Value e : v.elements()) {
            elements.push_back(e);
        }
        std::span<const Value> rest(elements);
        rest = rest.subspan(std::min(offset, rest.size()));
        return decode_elements(rest, out, expecting, v);
    }

    Status decode_elements(std::span<const Value> elements, R& out, std::string_view expecting,
                           Value at = {}) const {
        const std::size_t given = elements.size();
        for (std::size_t i = 0; i < COUNT; ++i) {
            if (i < given) {
                if (auto s = read(i, out, elements[i]); !s) {
                    return s;
                }
            } else if (!array_default(i)) {
                return std::unexpected(invalid_length(i, expecting, at));
            } else {
                reset(i, out);
            }
        }
        if (given > COUNT) {
            return std::unexpected(
                invalid_length(given, std::to_string(COUNT) + " elements in sequence", at));
        }
        return {};
    }

    std::string_view name(std::size_t i) const {
        return names_impl(std::index_sequence_for<F...>{})[i];
    }

  private:
    template <std::size_t... I>
    std::size_t find_impl(std::string_view key, std::index_sequence<I...>) const {
        std::size_t found = COUNT;
        (void)((std::get<I>(fields_).name == key ? (found = I, true) : false) || ...);
        return found;
    }

    template <std::size_t... I>
    std::array<std::string_view, COUNT> names_impl(std::index_sequence<I...>) const {
        return {std::get<I>(fields_).name...};
    }

    Status read(std::size_t i, R& out, Value v) const {
        return read_impl(i, out, v, std::index_sequence_for<F...>{});
    }
    template <std::size_t... I>
    Status read_impl(std::size_t i, R& out, Value v, std::index_sequence<I...>) const {
        Status result;
        (void)((i == I ? (result = read_one<I>(out, v), true) : false) || ...);
        return result;
    }
    template <std::size_t I>
    Status read_one(R& out, Value v) const {
        const auto& f = std::get<I>(fields_);
        return decode_into(v, out.*(f.member));
    }

    bool array_default(std::size_t i) const {
        return defaults_impl(std::index_sequence_for<F...>{})[i];
    }
    template <std::size_t... I>
    std::array<bool, COUNT> defaults_impl(std::index_sequence<I...>) const {
        return {std::get<I>(fields_).array_default...};
    }

    void reset(std::size_t i, R& out) const { reset_impl(i, out, std::index_sequence_for<F...>{}); }
    template <std::size_t... I>
    void reset_impl(std::size_t i, R& out, std::index_sequence<I...>) const {
        (void)((i == I ? (reset_one<I>(out), true) : false) || ...);
    }
    template <std::size_t I>
    void reset_one(R& out) const {
        const auto& f = std::get<I>(fields_);
        using T = typename std::tuple_element_t<I, std::tuple<F...>>::Type;
        out.*(f.member) = T{};
    }

    template <std::size_t... I>
    Status finish_impl(R& out, std::uint64_t seen, Value at, std::index_sequence<I...>) const {
        Status result;
        (void)((((seen >> I) & 1) == 0 ? finish_one<I>(out, at, result) : true) && ...);
        return result;
    }
    template <std::size_t I>
    bool finish_one(R& out, Value at, Status& result) const {
        const auto& f = std::get<I>(fields_);
        if (f.presence == Presence::Required) {
            result = std::unexpected(missing_field(f.name, at));
            return false;
        }
        reset_one<I>(out);
        return true;
    }

    std::tuple<F...> fields_;
};

template <class... F>
constexpr auto record(F... fields) {
    using R = typename std::tuple_element_t<0, std::tuple<F...>>::Record;
    return RecordReader<R, F...>(fields...);
}

}  // namespace quillmere_types_core::json
