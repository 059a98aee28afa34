// json.h: the one exact JSON layer for records that cross the command boundary or are stored.
//
// Writing: compact JSON with fixed bytes, because front ends compare it and digests hash it: no
// whitespace, `null` for an absent value, integers in plain decimal, doubles in the shortest form that
// reads back (with ".0" when it would look like an integer), strings escaped only for '"', '\' and
// bytes below 0x20, everything else raw. A JSON value (nlohmann::json) comes out with its object keys
// in ascending byte order.
//
// Reading: records are read from a `Node` tree, made either from a parsed command argument
// (nlohmann::json) or by the strict text parser here, which keeps keys in text order and repeated
// keys (so a reader can refuse them), tells integers from floats and counts nesting up to 127 levels
// (see TextMode for what lies deeper).
// Readers answer the error texts the front end and the logs rely on ("missing field `x`", ...);
// read from a text, each names where the reader stopped (" at line 3 column 14").
//
// Pure functions, safe on any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {

// ---- Writing ----------------------------------------------------------------------------------

// Appends `s` as a JSON string. Invalid UTF-8 is written as U+FFFD so the output always parses.
void write_string(std::string& out, std::string_view s);
void write_int(std::string& out, std::int64_t v);
void write_uint(std::string& out, std::uint64_t v);
// Non-finite values have no JSON form and are written as null.
void write_double(std::string& out, double v);
// The shortest decimal that reads back to `v`: "2.0", "0.1", "1e16", "1.5e-7", "-0.0".
std::string format_double(double v);
// A 32-bit float in the same layout, with the shortest digits that read back to the same float:
// 0.1f is "0.1", not the double's "0.10000000149011612". Non-finite values are written as null.
void write_float(std::string& out, float v);
std::string format_float(float v);

inline void write_json(std::string& out, std::string_view s) { write_string(out, s); }
inline void write_json(std::string& out, const std::string& s) { write_string(out, s); }
inline void write_json(std::string& out, const char* s) { write_string(out, s); }
inline void write_json(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void write_json(std::string& out, double v) { write_double(out, v); }
template <std::integral T>
    requires(!std::same_as<T, bool>)
void write_json(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
        write_int(out, v);
    else
        write_uint(out, v);
}
// A JSON value: object keys in ascending byte order, whatever order they were added in.
void write_json(std::string& out, const nlohmann::json& v);

template <class T>
void write_json(std::string& out, const std::optional<T>& v) {
    if (v)
        write_json(out, *v);
    else
        out += "null";
}

template <class T>
void write_json(std::string& out, const std::vector<T>& items) {
    out += '[';
    bool first = true;
    for (const T& item : items) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
    }
    out += ']';
}

// Writes one record: `ObjectWriter(out).field("a", x).field("b", y).end();`
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : m_out(out) { m_out += '{'; }
    template <class T>
    ObjectWriter& field(std::string_view key, const T& value) {
        if (!m_first) m_out += ',';
        m_first = false;
        write_string(m_out, key);
        m_out += ':';
        write_json(m_out, value);
        return *this;
    }
    void end() { m_out += '}'; }

private:
    std::string& m_out;
    bool m_first = true;
};

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// ---- Reading ----------------------------------------------------------------------------------

// Where a value read from a text ends: the line (from 1) and the column (from 1, counted in bytes) of
// the first byte after it. Line 0: the value came from no text (a command argument).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A parsed JSON value as the readers see it. The text parser records a syntax error as a Broken node
// at the point where it stopped (always the last item of each enclosing container), so a reader meets
// it exactly when a streaming reader would and earlier data errors keep their precedence. A TooDeep
// node stands for a value opened past the nesting limit and skipped unread (TextMode::Records); its
// text is the limit's error, and a syntax error met while skipping it is its one item, a Broken node.
struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object, Broken, TooDeep };
    Kind kind = Kind::Null;
    bool boolean = false;
    bool broken_key = false;  // Broken in an object: the failure came before a member's value
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double float_value = 0;
    std::string text;               // String: the content; Broken: the error text
    std::vector<std::string> keys;  // Object: member keys in order, one per item
    std::vector<Node> items;        // Array: elements; Object: member values
    Position end;                   // TextMode::Records only
};

// A command argument as a Node; objects keep the value's ascending key order. Fails with
// "recursion limit exceeded" beyond 127 nested arrays and objects.
Result<Node> from_value(const nlohmann::json& value);

struct ParsedText {
    Node root;                   // Broken somewhere on its last-item path when the text is not JSON
    std::string trailing_error;  // set when something other than white space follows the value
};

enum class TextMode : std::uint8_t {
    // One whole value, as a command argument is read: every level counts towards the nesting limit
    // and the nodes carry no position.
    Value,
    // Records, as stored texts and model replies are read: every node knows where it ends, and a
    // value opened past the nesting limit is skipped without recursion and kept as a TooDeep node, so
    // only a reader that needs it fails ("recursion limit exceeded"). A record skips the value of a key
    // it does not know without counting its levels; every value it reads counts them.
    Records,
};

// Strict RFC 8259 parsing: valid UTF-8 strings, no lone surrogates, nesting of at most 127.
ParsedText parse_text(std::string_view text, TextMode mode = TextMode::Value);

// The Broken node on the last-item path, if any.
const Node* find_broken(const Node& node);
// The first Broken or TooDeep node in text order, if any: what fails a reader that takes the whole
// value, however deep it lies.
const Node* find_unreadable(const Node& node);
// Fails with the node's own text when it is Broken or TooDeep.
Result<void> check_readable(const Node& node);
// `message`, then " at line L column C" when the node was read from a text.
std::string at_position(std::string message, const Node& node);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
Error invalid_type(const Node& found, std::string_view expected);

// Strict value readers. Each fails with a Broken node's own text, and otherwise with
// "invalid type: <found>, expected <what>" or "invalid value: integer `<n>`, expected <type>".
Result<void> read_json(const Node& node, std::string& out);
Result<void> read_json(const Node& node, bool& out);
Result<void> read_json(const Node& node, std::int64_t& out);
Result<void> read_json(const Node& node, std::uint64_t& out);
Result<void> read_json(const Node& node, std::uint32_t& out);
Result<void> read_json(const Node& node, std::uint8_t& out);
// Fails with a Broken node's text, or "invalid type: <found>, expected a sequence".
Result<void> expect_array(const Node& node);

// null reads as absent.
template <class T>
Result<void> read_json(const Node& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::Null) {
        out.reset();
        return ok();
    }
    T value{};
    TRY(read_json(node, value));
    out = std::move(value);
    return ok();
}

// Only an array; the first failing element ends the read.
template <class T>
Result<void> read_json(const Node& node, std::vector<T>& out) {
    TRY(expect_array(node));
    std::vector<T> items;
    items.reserve(node.items.size());
    for (const Node& item : node.items) {
        T value{};
        TRY(read_json(item, value));
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return ok();
}

// How a record field may be left out. The target keeps its initial value as the default.
enum class Presence : std::uint8_t {
    Required,       // needed in an object and in the array form
    Default,        // may be missing from an object and left off the end of the array form
    KeyOptional,    // may be missing from an object; the array form must hold it (null allowed)
};

struct Field {
    std::string_view key;
    std::function<Result<void>(const Node&)> read;
    Presence presence = Presence::Required;
};

template <class T>
Field field(std::string_view key, T& target, Presence presence = Presence::Required) {
    return {key, [&target](const Node& n) { return read_json(n, target); }, presence};
}
template <class T>
Field field(std::string_view key, T& target, Result<void> (*read)(const Node&, T&),
            Presence presence = Presence::Required) {
    return {key, [&target, read](const Node& n) { return read(n, target); }, presence};
}

// Reads a record in object form (members in the Node's order; unknown keys skipped; a repeated key
// fails with "duplicate field `k`"; then "missing field `k`" for the first required field left) or in
// array form (values in field order; "invalid length <n>, expected struct <Name> with <N> elements"
// or "invalid length <L>, expected fewer elements in array"). Anything else: "invalid type: <found>,
// expected struct <Name>". Fields are written as they are read; callers keep the record only on success.
Result<void> read_struct(const Node& node, std::string_view name, std::initializer_list<Field> fields);

// Reads a whole JSON text as records (TextMode::Records) with `read` (a callable taking `const Node&`
// and returning Result<T>); trailing characters fail only once the value itself has read.
template <class Read>
auto read_text(std::string_view text, Read&& read) -> decltype(read(std::declval<const Node&>())) {
    ParsedText parsed = parse_text(text, TextMode::Records);
    auto value = TRY(read(parsed.root));
    if (!parsed.trailing_error.empty()) return fail(parsed.trailing_error);
    return value;
}

// A whole value of type T (found by read_json) from a Node, a command argument or a JSON text.
template <class T>
Result<T> read_as(const Node& node) {
    T out{};
    TRY(read_json(node, out));
    return out;
}
template <class T>
Result<T> read_value(const nlohmann::json& value) {
    Node node = TRY(from_value(value));
    return read_as<T>(node);
}
template <class T>
Result<T> read_text_as(std::string_view text) {
    return read_text(text, read_as<T>);
}

}  // namespace base::json
