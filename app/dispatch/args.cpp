// Argument decoding. The text is checked once and split into its top-level members; a member is
// parsed only when a parameter reads it, and a byte array goes straight into a byte vector, so a
// 32 MiB clip never becomes 32 million JSON nodes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>

#include "app/dispatch/detail/call.h"
#include "base/text.h"

namespace app::detail {
namespace {

using base::Error;
using base::fail;
using base::Result;
using base::json::Node;

// Only the four whitespace characters JSON permits; std::isspace would also take vertical tab and
// form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks JSON syntax, string encoding and nesting without building anything.
class Scanner {
public:
    // Keeps a view, so the text must outlive the scanner. Callers cut keys and values out of that
    // same text by the positions from pos().
    explicit Scanner(std::string_view text) : m_text(text) {}

    std::size_t pos() const { return m_pos; }
    const std::optional<std::string>& error() const { return m_error; }

    void skip_space() {
        while (m_pos < m_text.size() && is_space(m_text[m_pos])) ++m_pos;
    }
    // False at the end of the text, so callers need no bounds check of their own.
    bool at(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool at_end() const { return m_pos >= m_text.size(); }
    void advance() { ++m_pos; }

    // depth counts the containers already open around this value. On success the position is just
    // past the value, with trailing space left unread, so a caller can cut out its exact text. On
    // failure the error is set.
    bool value(int depth) {
        skip_space();
        if (at_end()) return broken("unexpected end of the arguments");
        const char c = m_text[m_pos];
        if (c == '{' || c == '[') return container(depth + 1);
        if (c == '"') return string();
        if (c == '-' || is_digit(c)) return number();
        // literal fails without setting an error, which lets the next word be tried; only broken,
        // last in the chain, records one.
        return literal("true") || literal("false") || literal("null") || broken("expected a value");
    }

    // Expects to stand on the opening quote and ends just past the closing one. Escapes are
    // checked here, not decoded.
    bool string() {
        ++m_pos;  // the opening quote
        const std::size_t start = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '"') {
                // Checking the encoding only at the closing quote works because bytes of a
                // multi-byte UTF-8 character are 0x80 or above, so none can look like a quote or a
                // backslash.
                if (!base::text::is_valid_utf8(m_text.substr(start, m_pos - start)))
                    return broken("invalid UTF-8 in a string");
                ++m_pos;
                return true;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return broken("control character in a string");
            if (c == '\\') {
                // A backslash as the last byte leaves the loop and is reported as an unterminated
                // string.
                if (++m_pos >= m_text.size()) break;
                const char e = m_text[m_pos];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (++m_pos >= m_text.size() || !std::isxdigit(static_cast<unsigned char>(m_text[m_pos])))
                            return broken("invalid escape in a string");
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return broken("invalid escape in a string");
                }
            }
            // Steps over the last character of an escape too, so an escaped quote does not end the
            // string.
            ++m_pos;
        }
        return broken("unterminated string");
    }

    bool broken(std::string what) {
        // The first error is kept, with its byte position. Returning false lets callers return
        // this call directly.
        if (!m_error) m_error = "the arguments are not valid JSON: " + what + " at byte " + std::to_string(m_pos);
        return false;
    }

    bool too_deep() {
        if (!m_error) m_error = "recursion limit exceeded";
        return false;
    }

private:
    bool container(int depth) {
        // Tested before going deeper, so hostile nesting cannot exhaust the stack through value
        // and container calling each other.
        if (depth > max_argument_depth) return too_deep();
        const char close = m_text[m_pos] == '{' ? '}' : ']';
        const bool object = close == '}';
        ++m_pos;
        skip_space();
        // An empty container is accepted only here. After a comma the loop demands another entry,
        // so [1,] fails with "expected a value" and {"a":1,} with "expected a key".
        if (at(close)) {
            ++m_pos;
            return true;
        }
        for (;;) {
            if (object) {
                skip_space();
                if (!at('"')) return broken("expected a key");
                if (!string()) return false;
                skip_space();
                if (!at(':')) return broken("expected ':'");
                ++m_pos;
            }
            if (!value(depth)) return false;
            skip_space();
            if (at(',')) {
                ++m_pos;
                continue;
            }
            if (at(close)) {
                ++m_pos;
                return true;
            }
            return broken(object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
    }

    // Checks form only, not range. A leading zero ends the integer part, so 012 stops after the 0
    // and the caller refuses the 1 that follows. A bare minus, "1." and "1e" are invalid.
    bool number() {
        if (at('-')) ++m_pos;
        if (at('0')) {
            ++m_pos;
        } else if (!at_end() && is_digit(m_text[m_pos])) {
            while (!at_end() && is_digit(m_text[m_pos])) ++m_pos;
        } else {
            return broken("invalid number");
        }
        if (at('.')) {
            ++m_pos;
            if (at_end() || !is_digit(m_text[m_pos])) return broken("invalid number");
            while (!at_end() && is_digit(m_text[m_pos])) ++m_pos;
        }
        if (at('e') || at('E')) {
            ++m_pos;
            if (at('+') || at('-')) ++m_pos;
            if (at_end() || !is_digit(m_text[m_pos])) return broken("invalid number");
            while (!at_end() && is_digit(m_text[m_pos])) ++m_pos;
        }
        return true;
    }

    // Moves only on a match. It does not look at what follows, so nullx leaves the x for the
    // caller to refuse.
    bool literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::optional<std::string> m_error;
};

std::string decode_key(std::string_view quoted) {
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    Node node = base::json::parse_text(quoted).root;
    return node.kind == Node::Kind::String ? std::move(node.text) : std::string();
}

Node parse_checked(std::string_view raw) { return base::json::parse_text(raw).root; }

// Puts every object's keys in ascending byte order, as a parsed JSON value holds them, so records
// read their fields in that order. The sort is stable: a repeated key keeps both of its entries, side
// by side, for the record reader to refuse. Nesting is already checked, so the recursion is shallow.
void sort_keys(Node& node) {
    // Array elements are visited as well, so objects inside arrays get sorted while the arrays
    // keep their order.
    for (Node& item : node.items) sort_keys(item);
    if (node.kind != Node::Kind::Object || node.keys.size() < 2) return;
    // Sorts indices because keys and items are parallel vectors that must move together. Keys b,
    // a, b with items 1, 2, 3 give the order 1, 0, 2, and so a, b, b with 2, 1, 3.
    std::vector<std::size_t> order(node.keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return node.keys[a] < node.keys[b]; });
    std::vector<std::string> keys;
    std::vector<Node> items;
    keys.reserve(order.size());
    items.reserve(order.size());
    for (std::size_t i : order) {
        keys.push_back(std::move(node.keys[i]));
        items.push_back(std::move(node.items[i]));
    }
    node.keys = std::move(keys);
    node.items = std::move(items);
}

// A record argument as the parsed value presents it. A text the strict parser could not read keeps
// its order, so its Broken node stays where the reader meets it.
Node parse_record(std::string_view raw) {
    Node node = parse_checked(raw);
    if (base::json::find_broken(node) == nullptr) sort_keys(node);
    return node;
}

// Integers and fractions all pass through double, and the range is tested before narrowing,
// because casting a double beyond float's range is undefined in C++. For example, 1e39 gives
// infinity and -1e39 negative infinity. Nodes that are not numbers give an invalid-type error.
Result<float> read_number(const Node& node) {
    double value = 0;
    switch (node.kind) {
        case Node::Kind::Int: value = static_cast<double>(node.int_value); break;
        case Node::Kind::UInt: value = static_cast<double>(node.uint_value); break;
        case Node::Kind::Float: value = node.float_value; break;
        default: return base::json::invalid_type(node, "f32");
    }
    // Out of float range becomes infinite, as a narrowing cast does on every platform we run on.
    if (std::fabs(value) > std::numeric_limits<float>::max())
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// T selects both the read_json overload and the type stored in the result, so the switch in
// read_value decides what a command receives. A failed read returns its error before an ArgValue
// is made.
template <class T>
Result<ArgValue> read_into(const Node& node) {
    using base::json::read_json;
    T value{};
    TRY(read_json(node, value));
    return ArgValue(std::move(value));
}

Result<ArgValue> read_value(std::string_view raw, ArgType type) {
    // Must come before parse_record, which would build the whole node tree.
    if (type == ArgType::Bytes) return ArgValue(TRY(read_byte_array(raw)));
    const Node node = parse_record(raw);
    switch (type) {
        case ArgType::Integer: return read_into<std::int64_t>(node);
        case ArgType::Unsigned: return read_into<std::uint64_t>(node);
        case ArgType::KeyCode: return read_into<std::uint32_t>(node);
        // Not read through read_into, so that a number too large for float becomes infinite by
        // read_number's rule.
        case ArgType::Number: return ArgValue(TRY(read_number(node)));
        case ArgType::Boolean: return read_into<bool>(node);
        case ArgType::Text: return read_into<std::string>(node);
        case ArgType::IntegerList: return read_into<std::vector<std::int64_t>>(node);
        case ArgType::TextList: return read_into<std::vector<std::string>>(node);
        case ArgType::QuizPageRangeList: return read_into<std::vector<QuizPageRange>>(node);
        case ArgType::QuizQuestion: return read_into<QuizQuestion>(node);
        case ArgType::InterviewQuestion: return read_into<InterviewQuestion>(node);
        case ArgType::SyncBook: return read_into<store::SyncBook>(node);
        case ArgType::SyncScript: return read_into<store::SyncScript>(node);
        case ArgType::CloudAudioEntry: return read_into<CloudAudioEntry>(node);
        case ArgType::Bytes: break;
    }
    return fail("unknown argument type");
}

}  // namespace

const Member* ScannedArguments::find(std::string_view key) const {
    // Searches from the back, so the last of repeated keys wins: {"a":1,"a":2} gives 2. The
    // pointer refers into members and holds only while that vector is unchanged.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

// Ends in one of three states: a bytes payload, a broken text with its message, or checked JSON.
// Members hold views into text, which must outlive the result. Valid JSON that is not an object
// leaves is_object false and no members, so its keys later count as missing.
ScannedArguments scan_arguments(PayloadKind kind, std::string_view text) {
    ScannedArguments out;
    if (kind == PayloadKind::Bytes) {
        out.bytes_payload = true;
        return out;
    }
    // Refused before a byte is scanned. The shift by 20 turns bytes into MiB for the message.
    if (text.size() > max_argument_text) {
        out.broken = "the arguments are larger than " + std::to_string(max_argument_text >> 20) + " MiB";
        return out;
    }
    Scanner scan(text);
    scan.skip_space();
    if (scan.at('{')) {
        out.is_object = true;
        scan.advance();
        scan.skip_space();
        if (scan.at('}')) {
            scan.advance();
        } else {
            for (;;) {
                scan.skip_space();
                if (!scan.at('"')) {
                    scan.broken("expected a key");
                    break;
                }
                // Taken before string() moves on, so the cut includes the quotes that decode_key
                // strips.
                const std::size_t key_start = scan.pos();
                if (!scan.string()) break;
                std::string key = decode_key(text.substr(key_start, scan.pos() - key_start));
                scan.skip_space();
                if (!scan.at(':')) {
                    scan.broken("expected ':'");
                    break;
                }
                scan.advance();
                scan.skip_space();
                // Space is skipped first, so raw starts at the value itself: { "a" : 7 } gives
                // just 7. The comparison with "null" in decode_argument depends on this.
                const std::size_t value_start = scan.pos();
                // Passes 1 because the outer object is already one level; a list inside it is
                // level 2.
                if (!scan.value(1)) break;
                out.members.push_back({std::move(key), text.substr(value_start, scan.pos() - value_start)});
                scan.skip_space();
                if (scan.at(',')) {
                    scan.advance();
                    continue;
                }
                if (scan.at('}')) {
                    scan.advance();
                    break;
                }
                scan.broken("expected ',' or '}'");
                break;
            }
        }
    } else {
        // Nothing is open yet, so a top-level array counts as level 1, like the outer object
        // above.
        scan.value(0);
    }
    if (!scan.error()) {
        scan.skip_space();
        if (!scan.at_end()) scan.broken("trailing characters");
    }
    // Members read before the error are dropped, so a text such as {"a":1,"b" yields no arguments,
    // not even a.
    if (scan.error()) {
        out.broken = *scan.error();
        out.is_object = false;
        out.members.clear();
    }
    return out;
}

Result<std::vector<std::uint8_t>> read_byte_array(std::string_view raw) {
    Scanner scan(raw);
    scan.skip_space();
    // Parsed only to describe what was found in place of a list.
    if (!scan.at('[')) return base::json::invalid_type(parse_checked(raw), "a sequence");
    scan.advance();
    std::vector<std::uint8_t> bytes;
    // Most elements take 2 to 4 characters with their comma.
    bytes.reserve(raw.size() / 3);
    scan.skip_space();
    if (scan.at(']')) return bytes;
    for (;;) {
        scan.skip_space();
        const std::size_t start = scan.pos();
        unsigned value = 0;
        std::size_t digits = 0;
        // Stops at four digits: enough to tell that a number is too long, and too few for value to
        // overflow.
        while (start + digits < raw.size() && is_digit(raw[start + digits]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(raw[start + digits] - '0');
            ++digits;
        }
        const std::size_t after = start + digits;
        // Accepts one to three digits up to 255, without a leading zero and followed by space,
        // comma, bracket or the end. So 7 and 255 pass, while 256, 007, -1 and 1.5 take the slower
        // branch.
        const bool plain = digits > 0 && digits < 4 && value <= 255 && !(digits > 1 && raw[start] == '0') &&
                           (after >= raw.size() || is_space(raw[after]) || raw[after] == ',' || raw[after] == ']');
        if (plain) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            // The digits were read straight from raw, so the scanner has to catch up before it
            // looks for the comma or bracket.
            for (std::size_t i = 0; i < digits; ++i) scan.advance();
        } else {
            // Anything else fails; the element is parsed only to describe it.
            if (!scan.value(1)) return fail(scan.error().value_or("invalid element"));
            std::uint8_t unused = 0;
            // Normally returns the reader's own error for the element, such as 256. If the reader
            // accepts it, the line below still refuses the array.
            TRY(base::json::read_json(parse_checked(raw.substr(start, scan.pos() - start)), unused));
            return fail("invalid byte value");
        }
        scan.skip_space();
        if (scan.at(',')) {
            scan.advance();
            continue;
        }
        if (scan.at(']')) return bytes;
        return fail("expected ',' or ']' in a byte array");
    }
}

// The order decides which error is seen: payload kind, then broken text, then a missing key. An
// optional argument that is absent or null gives an empty ArgValue; a null for a required one goes
// on to its type's reader.
Result<ArgValue> decode_argument(const ScannedArguments& arguments, std::string_view command, const ArgSpec& spec) {
    if (arguments.bytes_payload)
        return fail("command " + std::string(command) + " expected a value for key " + std::string(spec.key) +
                    " but the IPC call used a bytes payload");
    if (arguments.broken) return fail(*arguments.broken);
    const Member* member = arguments.is_object ? arguments.find(spec.key) : nullptr;
    if (member == nullptr) {
        if (spec.optional) return ArgValue();
        return fail("command " + std::string(command) + " missing required key " + std::string(spec.key));
    }
    // Compares raw text, so the string "null", which keeps its quotes there, is not taken for
    // null.
    if (spec.optional && member->raw == "null") return ArgValue();
    return read_value(member->raw, spec.type);
}

// Yields one value per entry of spec.args in the same order, with an empty one for an absent
// optional, so positions match the specification. The first failure ends the decoding and names
// its key and command.
Result<std::vector<ArgValue>> decode_arguments(const ScannedArguments& arguments, const CommandSpec& spec) {
    std::vector<ArgValue> values;
    values.reserve(spec.args.size());
    for (const ArgSpec& arg : spec.args) {
        auto value = decode_argument(arguments, spec.name, arg);
        if (!value)
            return fail("invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) +
                        "`: " + value.error().render());
        values.push_back(std::move(*value));
    }
    return values;
}

}  // namespace app::detail
