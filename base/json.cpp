/*
 * Turns values into JSON text, and JSON text into a tree of Nodes from which typed values are
 * read. The write functions append to the caller's string; parse_text and from_value both yield
 * Nodes, so the readers work alike on parsed text and on nlohmann values. A syntax error does not
 * discard the tree: the parser stops and leaves a Broken node with the message at the end of the
 * container it was in. Readers walk in text order, so a wrong type or duplicate key earlier in the
 * text is reported ahead of that syntax error.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {

// ---- Writing ----------------------------------------------------------------------------------

namespace {

// Whether any of eight bytes is other than plain ASCII written as it stands: a control character, a
// quote, a backslash or a byte of a longer UTF-8 sequence. Long texts (page scripts, data URLs) are
// mostly plain, so they are passed over eight bytes at a time.
bool has_byte_to_look_at(const char* at) {
    // The caller must have eight readable bytes at this address. Multiplying a byte value by ones
    // repeats it in all eight bytes of the word.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::uint64_t word;
    // Copied rather than read through a cast pointer, since the text may start at any alignment.
    // Byte order does not matter, as the answer is only whether some byte matched.
    std::memcpy(&word, at, sizeof word);
    // A byte is zero in `x` exactly where it matched; (x - ones) & ~x & highs finds zero bytes.
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // The subtraction sets a byte's high bit when it was below 0x20, as 0x1f - 0x20 gives 0xff,
    // while 0x41 - 0x20 gives 0x21. A borrow can wrongly mark the next byte, but only after a byte
    // that truly matched, so the yes or no stays right.
    const std::uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
    // The xor turns a byte equal to the quote or backslash into zero, which has_zero then finds.
    // The last term catches bytes of 0x80 and above.
    return (below_space | has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones)) | (word & highs)) != 0;
}

// Writes the text quoted and escaped, checking its UTF-8 on the way; false, with `out` part
// written, at the first ill-formed byte.
bool write_well_formed(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD as the text may hold it
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        // Only the read position moves here; run stays behind, so long plain stretches are copied
        // by one append later. The last bytes, fewer than eight, go through the single-byte path
        // below.
        if (i + 8 <= s.size() && !has_byte_to_look_at(s.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t next = i;
            // A real U+FFFD in the text decodes to the same scalar as an ill-formed sequence, so
            // the bytes consumed are compared with its encoding to tell the two apart.
            if (text::next_scalar(s, next) == text::replacement_char && s.substr(i, next - i) != replacement)
                return false;
            i = next;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Copies the plain bytes that wait before this one, then starts the next run after it. For
        // a"b the first append gives a, the escape follows, and b is left for the append after the
        // loop.
        out.append(s.substr(run, i - run));
        run = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    out += '"';
    return true;
}

}  // namespace

// Appends to whatever out already holds, which is why a failed attempt is cut back to start and
// not to empty. The text must not be a view into out, whose buffer may move as it grows.
void write_string(std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    if (write_well_formed(out, s)) return;
    // Ill-formed bytes: the text is written again as decoded, each bad sequence as U+FFFD.
    out.resize(start);
    (void)write_well_formed(out, text::decode_utf8_lossy(s));
}

void write_int(std::string& out, std::int64_t v) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

void write_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

namespace {

// Lays out the shortest digits that to_chars gave in scientific form. Plain notation while the point
// sits within 16 places of the digits' start (and no further than 5 zeros after it), an exponent
// otherwise, as other JSON writers do.
std::string lay_out_shortest(std::string_view sci) {
    // Worked cases: 1.5e+00 has digits 15 and point 1 and gives 1.5; 1e+02 has point 3 and gives
    // 100.0; 1.25e-03 has point -2 and gives 0.00125; 1e+16 has point 17 and gives 1e16.
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Scientific form carries an exponent even when it is zero, so the search finds one. The input
    // must be finite, which format_shortest sees to.
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a leading minus but not a plus, so the plus has to go first.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // The digits end at or before the point, so zeros fill the gap. The closing .0 keeps the
    // number a Float when parse_number reads it back; without it 100 would return as an integer.
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // Undoes the shift made when point was computed, as the first digit stands before the
        // decimal point here.
        out += std::to_string(point - 1);
    }
    return out;
}

// to_chars picks the shortest digits that read back to the same value of the type; only their
// layout is ours.
template <class Float>
std::string format_shortest(Float v) {
    // JSON has no notation for infinities or NaN, so they become null and do not read back as
    // numbers.
    if (!std::isfinite(v)) return "null";
    // Negative zero compares equal to zero, so its sign has to be asked for separately to survive.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[40];
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    return lay_out_shortest(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

std::string format_double(double v) { return format_shortest(v); }

// Formats at float precision instead of widening first: 0.1f gives 0.1, whereas the same value as
// a double would need 0.10000000149011612.
std::string format_float(float v) { return format_shortest(v); }

void write_double(std::string& out, double v) { out += format_double(v); }

void write_float(std::string& out, float v) { out += format_float(v); }

// Appends the value in compact form, without spaces or line breaks, and recurses for the items of
// arrays and objects.
void write_json(std::string& out, const nlohmann::json& v) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
        case Type::null:
        case Type::discarded: out += "null"; return;
        case Type::boolean: write_json(out, v.get<bool>()); return;
        case Type::number_integer: write_int(out, v.get<std::int64_t>()); return;
        case Type::number_unsigned: write_uint(out, v.get<std::uint64_t>()); return;
        case Type::number_float: write_double(out, v.get<double>()); return;
        case Type::string: write_string(out, v.get_ref<const std::string&>()); return;
        // JSON has no binary type, so the bytes are written as an array of numbers: the bytes 1
        // and 255 give [1,255]. convert maps binary values to the same shape.
        case Type::binary: {
            out += '[';
            bool first = true;
            for (std::uint8_t byte : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                write_uint(out, byte);
            }
            out += ']';
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                write_json(out, item);
            }
            out += ']';
            return;
        }
        case Type::object: {
            // The object is a std::map keyed by std::string, whose order compares bytes as unsigned.
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_json(out, item);
            }
            out += '}';
            return;
        }
    }
}

// ---- Nodes ------------------------------------------------------------------------------------

namespace {

// serde-style nesting limit: the 128th nested array or object fails.
constexpr int max_depth = 127;
constexpr std::string_view depth_error = "recursion limit exceeded";
// Positions saturate: no text we read has four billion lines.
constexpr std::size_t max_position = std::numeric_limits<std::uint32_t>::max();

// Copies one value and what it holds into out. depth counts the containers around the value, so a
// container stands at depth + 1: with 127 around it the next one is refused, while a scalar there
// is still accepted. No position is set, since the value did not come from text. On failure out is
// left half filled.
Result<void> convert(const nlohmann::json& v, Node& out, int depth) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
        case Type::null:
        case Type::discarded: out.kind = Node::Kind::Null; break;
        case Type::boolean:
            out.kind = Node::Kind::Bool;
            out.boolean = v.get<bool>();
            break;
        case Type::number_integer:
            out.kind = Node::Kind::Int;
            out.int_value = v.get<std::int64_t>();
            break;
        case Type::number_unsigned:
            out.kind = Node::Kind::UInt;
            out.uint_value = v.get<std::uint64_t>();
            break;
        case Type::number_float:
            out.kind = Node::Kind::Float;
            out.float_value = v.get<double>();
            break;
        case Type::string:
            out.kind = Node::Kind::String;
            out.text = v.get_ref<const std::string&>();
            break;
        case Type::binary:
            // The bytes count as a nesting level, just like the array they turn into.
            if (depth + 1 > max_depth) return fail(std::string(depth_error));
            out.kind = Node::Kind::Array;
            for (std::uint8_t byte : v.get_binary()) {
                Node item;
                item.kind = Node::Kind::UInt;
                item.uint_value = byte;
                out.items.push_back(std::move(item));
            }
            break;
        case Type::array:
            if (depth + 1 > max_depth) return fail(std::string(depth_error));
            out.kind = Node::Kind::Array;
            out.items.reserve(v.size());
            for (const auto& item : v) {
                // The slot is made first and filled in place, so nested items are not built apart
                // and then moved in.
                out.items.emplace_back();
                TRY(convert(item, out.items.back(), depth + 1));
            }
            break;
        case Type::object:
            if (depth + 1 > max_depth) return fail(std::string(depth_error));
            out.kind = Node::Kind::Object;
            out.items.reserve(v.size());
            out.keys.reserve(v.size());
            for (const auto& [key, item] : v.items()) {
                // Keys and items grow together, so that keys[i] names items[i]; read_struct relies
                // on this pairing.
                out.keys.push_back(key);
                out.items.emplace_back();
                TRY(convert(item, out.items.back(), depth + 1));
            }
            break;
    }
    return ok();
}

}  // namespace

// Starts at depth 0 with no container around the root. A failure returns the error alone, and the
// half-filled tree is dropped.
Result<Node> from_value(const nlohmann::json& value) {
    Node root;
    TRY(convert(value, root, 0));
    return root;
}

// Finds the node where a syntax error stopped the parser, or null if the text under this node was
// read whole. Parsing ends at the first error, so the Broken node can only sit in the last item of
// each level. In the tree for [1,[2,x the walk goes from the root to the inner array to its last
// item.
const Node* find_broken(const Node& node) {
    const Node* at = &node;
    while (at->kind != Node::Kind::Broken) {
        // TooDeep is walked as well, because skip_too_deep hangs its Broken node there as an item.
        if ((at->kind != Node::Kind::Array && at->kind != Node::Kind::Object && at->kind != Node::Kind::TooDeep) ||
            at->items.empty())
            return nullptr;
        at = &at->items.back();
    }
    return at;
}

// Returns the first node, in text order, that is Broken or was skipped for its depth. A skipped
// value may stand anywhere, so all items are searched and not just the last, as find_broken does.
const Node* find_unreadable(const Node& node) {
    // The recursion is bounded: a tree holds at most 127 levels of containers, the deeper ones are TooDeep.
    if (node.kind == Node::Kind::Broken || node.kind == Node::Kind::TooDeep) return &node;
    if (node.kind != Node::Kind::Array && node.kind != Node::Kind::Object) return nullptr;
    for (const Node& item : node.items)
        if (const Node* bad = find_unreadable(item)) return bad;
    return nullptr;
}

// Looks at this node alone. An array whose last item is Broken passes here, and the error comes
// out when that item is read.
Result<void> check_readable(const Node& node) {
    if (node.kind == Node::Kind::Broken || node.kind == Node::Kind::TooDeep) return fail(node.text);
    return ok();
}

std::string at_position(std::string message, const Node& node) {
    if (node.end.line == 0) return message;
    message += " at line ";
    message += std::to_string(node.end.line);
    message += " column ";
    message += std::to_string(node.end.column);
    return message;
}

// ---- Text parser ------------------------------------------------------------------------------

namespace {

// Recursive descent over one text, with the read position, line count and last string error shared
// by all methods. The position only moves forward, so an object serves for a single run. The text
// is held as a view and must outlive the parser, but the tree owns copies of its strings.
class Parser {
public:
    Parser(std::string_view text, TextMode mode) : m_text(text), m_records(mode == TextMode::Records) {}

    ParsedText run() {
        ParsedText parsed;
        // Trailing text is looked for only after a whole value. It is reported beside the tree and
        // not as a Broken node, so the root stays readable; if the value itself failed, its Broken
        // node already carries the error.
        if (parse_value(parsed.root, 0)) {
            skip_white_space();
            if (m_pos < m_text.size()) parsed.trailing_error = located("trailing characters");
        }
        return parsed;
    }

private:
    // Each parse_* fills `out`; on a syntax error it leaves a Broken node where it stopped and
    // answers false so every caller stops too.
    bool parse_value(Node& out, int depth) {
        const bool parsed = parse_any(out, depth);
        // A value cut short by a syntax error ends where reading stopped.
        if (m_records) out.end = here();
        return parsed;
    }

    // Chooses the reader by the first byte after white space. The end position is left to
    // parse_value, which sets it afterwards because broken and skip_too_deep replace the whole
    // node.
    bool parse_any(Node& out, int depth) {
        skip_white_space();
        if (m_pos >= m_text.size()) return broken(out, "EOF while parsing a value");
        switch (m_text[m_pos]) {
            case 'n': return parse_literal(out, "null", Node::Kind::Null, false);
            case 't': return parse_literal(out, "true", Node::Kind::Bool, true);
            case 'f': return parse_literal(out, "false", Node::Kind::Bool, false);
            case '"':
                out.kind = Node::Kind::String;
                // A failed string may have filled part of out.text; broken resets the node, so
                // none of it remains.
                return parse_string(out.text) || broken(out, m_error);
            case '[': return parse_array(out, depth + 1);
            case '{': return parse_object(out, depth + 1);
            default:
                if (m_text[m_pos] == '-' || is_digit(m_text[m_pos])) return parse_number(out);
                return broken(out, "expected value");
        }
    }

    // Advances byte by byte so that an error points at the first wrong one: nul! fails at column
    // 4. What follows the word is not checked here, so in nullx the caller meets the x.
    bool parse_literal(Node& out, std::string_view word, Node::Kind kind, bool value) {
        for (char c : word) {
            if (m_pos >= m_text.size()) return broken(out, "EOF while parsing a value");
            if (m_text[m_pos] != c) return broken(out, "expected ident");
            ++m_pos;
        }
        out.kind = kind;
        out.boolean = value;
        return true;
    }

    // Walks the JSON number grammar first and converts afterwards, because from_chars is more
    // lenient and would take forms such as 1. that JSON forbids. The caller guarantees a minus or
    // a digit at the read position.
    bool parse_number(Node& out) {
        const std::size_t start = m_pos;
        const bool negative = m_text[m_pos] == '-';
        if (negative) ++m_pos;
        if (m_pos >= m_text.size()) return broken(out, "EOF while parsing a value");
        // A zero must stand alone before a point or exponent: 0, 0.5 and 0e1 pass, 01 does not.
        if (m_text[m_pos] == '0') {
            ++m_pos;
            if (m_pos < m_text.size() && is_digit(m_text[m_pos])) return broken(out, "invalid number");
        } else if (is_digit(m_text[m_pos])) {
            while (m_pos < m_text.size() && is_digit(m_text[m_pos])) ++m_pos;
        } else {
            return broken(out, "invalid number");
        }
        bool is_float = false;
        if (m_pos < m_text.size() && m_text[m_pos] == '.') {
            is_float = true;
            ++m_pos;
            if (m_pos >= m_text.size() || !is_digit(m_text[m_pos])) return broken(out, "invalid number");
            while (m_pos < m_text.size() && is_digit(m_text[m_pos])) ++m_pos;
        }
        // An exponent makes the number a Float even when its value is whole, so 1e2 is not
        // accepted where an integer is wanted.
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            is_float = true;
            ++m_pos;
            if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
            if (m_pos >= m_text.size() || !is_digit(m_text[m_pos])) return broken(out, "invalid number");
            while (m_pos < m_text.size() && is_digit(m_text[m_pos])) ++m_pos;
        }
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        // A token with a minus becomes Int, one without becomes UInt, so 5 is UInt and -5 is Int.
        // 18446744073709551616, one above the largest 64-bit value, fails here and goes on to the
        // double below.
        if (!is_float) {
            // Integers that overflow 64 bits are read as doubles, like other JSON readers do.
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    out.kind = Node::Kind::Int;
                    out.int_value = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    out.kind = Node::Kind::UInt;
                    out.uint_value = v;
                    return true;
                }
            }
        }
        double v = 0;
        auto [ptr, ec] = std::from_chars(first, last, v);
        // from_chars gives the same error for too large and too small and leaves v untouched, so
        // the direction has to be worked out from the token: 1e400 is refused and 1e-400 becomes
        // zero.
        if (ec == std::errc::result_out_of_range) {
            // Too small reads as zero, as other JSON readers do; too large is refused.
            if (is_overflow(std::string_view(first, static_cast<std::size_t>(last - first))))
                return broken(out, "number out of range");
            out.kind = Node::Kind::Float;
            // Keeps the sign of a value that vanished, so -1e-400 reads as -0.0.
            out.float_value = negative ? -0.0 : 0.0;
            return true;
        }
        if (ec != std::errc{} || ptr != last) return broken(out, "invalid number");
        out.kind = Node::Kind::Float;
        out.float_value = v;
        return true;
    }

    // Reads a string token into `out`; on failure m_error holds the text.
    bool parse_string(std::string& out) {
        // Expects the read position on the opening quote and leaves it after the closing one. The
        // decoded text is appended, so the caller must pass an empty string.
        ++m_pos;  // opening quote
        while (true) {
            // Plain bytes are gathered and copied in one append; the loop stops at a quote, a
            // backslash, a control byte or the start of a longer UTF-8 sequence.
            const std::size_t run = m_pos;
            while (m_pos < m_text.size()) {
                const auto c = static_cast<unsigned char>(m_text[m_pos]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++m_pos;
            }
            out.append(m_text.substr(run, m_pos - run));
            if (m_pos >= m_text.size()) return error("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t next = m_pos;
                const char32_t scalar = text::next_scalar(m_text, next);
                const std::size_t len = next - m_pos;
                // As in write_well_formed, the bytes decide whether this is a real U+FFFD or an
                // ill-formed sequence. Here the ill-formed one is refused and not replaced.
                if (scalar == text::replacement_char &&
                    m_text.substr(m_pos, len) != std::string_view("\xEF\xBF\xBD"))
                    return error("invalid UTF-8 in a string");
                out.append(m_text.substr(m_pos, len));
                m_pos = next;
                continue;
            }
            // Backslash.
            ++m_pos;
            if (m_pos >= m_text.size()) return error("EOF while parsing a string");
            const char e = m_text[m_pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t unit = 0;
                    if (!parse_hex4(unit)) return false;
                    // A trailing surrogate is valid only straight after a leading one, where the
                    // branch below consumes it, so meeting one here is an error.
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone trailing surrogate in hex escape");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // Near the end of the text the view is simply shorter and does not compare
                        // equal, so a cut-off pair is refused as well.
                        if (m_text.substr(m_pos, 2) != "\\u") return error("lone leading surrogate in hex escape");
                        m_pos += 2;
                        char32_t low = 0;
                        if (!parse_hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::append_utf8(out, unit);
                    break;
                }
                default: return error("invalid escape");
            }
        }
    }

    // Reads four hex digits of either case. Each digit shifts the earlier ones left by four bits,
    // so unit must come in as zero: 0041 passes through 4 and ends at 0x41.
    bool parse_hex4(char32_t& unit) {
        for (int i = 0; i < 4; ++i) {
            if (m_pos >= m_text.size()) return error("EOF while parsing a string");
            const char c = m_text[m_pos++];
            int digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return error("invalid escape");
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // Expects the read position on the bracket. depth already counts this array, so the outermost
    // one has depth 1.
    bool parse_array(Node& out, int depth) {
        // In Records mode the value is stepped over and reading goes on behind it; otherwise the
        // depth limit ends the parse like a syntax error.
        if (depth > max_depth) return m_records ? skip_too_deep(out) : broken(out, depth_error);
        ++m_pos;
        out.kind = Node::Kind::Array;
        skip_white_space();
        // The empty array is settled before the loop, because inside the loop a value must follow.
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        while (true) {
            // The item joins the array before it is parsed, so that a failure inside it stays
            // reachable as the last item for find_broken.
            out.items.emplace_back();
            if (!parse_value(out.items.back(), depth)) return false;
            skip_white_space();
            // The item before this point is complete and stays readable; the failure becomes an
            // extra item after it. In [1 2 the array ends up holding 1 and a Broken node.
            if (m_pos >= m_text.size()) return broken(append(out), "EOF while parsing a list");
            const char c = m_text[m_pos];
            if (c == ']') {
                ++m_pos;
                return true;
            }
            if (c != ',') return broken(append(out), "expected `,` or `]`");
            ++m_pos;
            skip_white_space();
            // Checked here so that [1,] is named a trailing comma; parse_value would only report
            // that it expected a value.
            if (m_pos < m_text.size() && m_text[m_pos] == ']') return broken(append(out), "trailing comma");
        }
    }

    // Failures are placed by how far the member got: before its key is whole, broken_key adds a
    // member with a placeholder key; after that, the member's own value becomes Broken.
    bool parse_object(Node& out, int depth) {
        if (depth > max_depth) return m_records ? skip_too_deep(out) : broken(out, depth_error);
        ++m_pos;
        out.kind = Node::Kind::Object;
        skip_white_space();
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        while (true) {
            skip_white_space();
            if (m_pos >= m_text.size()) return broken_key(out, "EOF while parsing an object");
            if (m_text[m_pos] != '"') return broken_key(out, "key must be a string");
            std::string key;
            if (!parse_string(key)) return broken_key(out, m_error);
            // Keys are stored as they come, repeats included. read_struct refuses a repeated key
            // that belongs to a field.
            out.keys.push_back(std::move(key));
            out.items.emplace_back();
            skip_white_space();
            // The key is known by now, so the error sits under it and read_struct looks the key up
            // before it meets the failure.
            if (m_pos >= m_text.size()) return broken(out.items.back(), "EOF while parsing an object");
            if (m_text[m_pos] != ':') return broken(out.items.back(), "expected `:`");
            ++m_pos;
            if (!parse_value(out.items.back(), depth)) return false;
            skip_white_space();
            if (m_pos >= m_text.size()) return broken_key(out, "EOF while parsing an object");
            const char c = m_text[m_pos];
            if (c == '}') {
                ++m_pos;
                return true;
            }
            if (c != ',') return broken_key(out, "expected `,` or `}`");
            ++m_pos;
            skip_white_space();
            if (m_pos < m_text.size() && m_text[m_pos] == '}') return broken_key(out, "trailing comma");
        }
    }

    // Reads the array or object at m_pos with a stack of its own instead of recursion, checking its
    // syntax and keeping nothing of it: `out` becomes TooDeep, with a Broken item if the text fails.
    bool skip_too_deep(Node& out) {
        out = Node{};
        out.kind = Node::Kind::TooDeep;
        // Taken before the read position moves, so the message points at the opening bracket of
        // the value that went too deep.
        out.text = located(depth_error);
        std::string closers;  // the closing bracket of each level still open
        std::string scratch;
        // True while a value must come next, false while a comma or closer must. For [[1],2]
        // closers grows to two levels, the 1 turns the flag off, the first closer pops one level,
        // the comma turns the flag on for 2, and the last closer empties the stack and ends the
        // loop.
        bool value_next = true;
        while (true) {
            skip_white_space();
            if (value_next) {
                if (m_pos >= m_text.size()) return broken(append(out), "EOF while parsing a value");
                const char c = m_text[m_pos];
                if (c != '[' && c != '{') {
                    Node scalar;
                    // Brackets are dealt with below, so parse_any sees only scalars here and its
                    // depth argument has no effect. The scalar is checked in full and then
                    // dropped, unless it failed and is kept as the Broken item.
                    if (!parse_any(scalar, 0)) {
                        out.items.push_back(std::move(scalar));
                        return false;
                    }
                    value_next = false;
                    continue;
                }
                ++m_pos;
                closers += c == '[' ? ']' : '}';
                skip_white_space();
                if (m_pos < m_text.size() && m_text[m_pos] == closers.back()) {
                    value_next = false;  // empty: the closer is taken below
                    continue;
                }
                // An object needs its first key and colon before the value that the flag still
                // asks for.
                if (c == '{' && !skip_key(out, scratch)) return false;
                continue;
            }
            // The stack cannot be empty here: the method is entered on an opening bracket, and
            // popping the last level returns at once.
            const bool in_list = closers.back() == ']';
            if (m_pos >= m_text.size())
                return broken(append(out), in_list ? "EOF while parsing a list" : "EOF while parsing an object");
            const char c = m_text[m_pos];
            if (c == closers.back()) {
                ++m_pos;
                closers.pop_back();
                if (closers.empty()) return true;
                continue;
            }
            if (c != ',') return broken(append(out), in_list ? "expected `,` or `]`" : "expected `,` or `}`");
            ++m_pos;
            skip_white_space();
            if (m_pos < m_text.size() && m_text[m_pos] == closers.back()) return broken(append(out), "trailing comma");
            if (!in_list && !skip_key(out, scratch)) return false;
            value_next = true;
        }
    }

    // A member's key and colon inside a skipped object.
    bool skip_key(Node& out, std::string& scratch) {
        skip_white_space();
        if (m_pos >= m_text.size()) return broken(append(out), "EOF while parsing an object");
        if (m_text[m_pos] != '"') return broken(append(out), "key must be a string");
        // parse_string appends, so without this the keys of the whole skipped value would pile up
        // in one string.
        scratch.clear();
        if (!parse_string(scratch)) return broken(append(out), m_error);
        skip_white_space();
        if (m_pos >= m_text.size()) return broken(append(out), "EOF while parsing an object");
        if (m_text[m_pos] != ':') return broken(append(out), "expected `:`");
        ++m_pos;
        return true;
    }

    // The reference lasts only until the container's next append, which may move the items.
    Node& append(Node& container) {
        container.items.emplace_back();
        return container.items.back();
    }

    // Replaces whatever the node held with the message and its position. It returns false so that
    // callers can fail and stop in a single return statement.
    bool broken(Node& out, std::string_view message) {
        out = Node{};
        out.kind = Node::Kind::Broken;
        out.text = located(message);
        return false;
    }

    bool broken_key(Node& object, std::string_view message) {
        // Adds a placeholder key so that keys and items stay the same length even for a member
        // whose key never came.
        object.keys.emplace_back();
        Node& slot = append(object);
        broken(slot, message);
        // Set after the call to broken, which resets the node and would clear the flag.
        slot.broken_key = true;
        return false;
    }

    // Keeps the message without a position; broken adds it right after, while the read position
    // still stands where the string failed.
    bool error(std::string_view message) {
        m_error = std::string(message);
        return false;
    }

    // The byte where reading stopped. Line feeds only ever stand in white space (a string refuses
    // them raw), so counting them there keeps the line exact.
    Position here() const {
        // Columns count bytes from 1, so a character of three bytes moves the column by three.
        // With a line starting at offset 10 and reading stopped at 12, the column is 3.
        const std::size_t column = std::min(m_pos, m_text.size()) - m_line_start + 1;
        return {static_cast<std::uint32_t>(std::min<std::size_t>(m_line, max_position)),
                static_cast<std::uint32_t>(std::min<std::size_t>(column, max_position))};
    }

    std::string located(std::string_view message) const {
        const Position at = here();
        return std::string(message) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    }

    void skip_white_space() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\n') {
                ++m_line;
                // The next line begins after the line feed. A carriage return is passed over as
                // plain space, so a CR LF pair counts as one line.
                m_line_start = m_pos + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++m_pos;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Whether a number token that a double cannot hold is too large (rather than too small): its
    // first significant digit stands at a positive decimal place.
    static bool is_overflow(std::string_view number) {
        // Adds the decimal place of the first non-zero digit to the exponent. 1e400 gives 1 + 400,
        // which is positive and too large; 0.001e-400 gives -2 - 400, which is negative and too
        // small.
        const auto e = number.find_first_of("eE");
        std::string_view mantissa = number.substr(0, e);
        long long place = 0;  // decimal place of the first significant digit, 1 = units
        const auto point = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, point);
        // Leading zeros are skipped: in 123 the first digit stands at place 3, as the hundreds.
        const auto first_whole = whole.find_first_of("123456789");
        if (first_whole != std::string_view::npos) {
            place = static_cast<long long>(whole.size() - first_whole);
        } else if (point != std::string_view::npos) {
            const auto first_fraction = mantissa.find_first_of("123456789", point);
            // A mantissa of zeros alone is zero whatever its exponent, so it cannot overflow.
            if (first_fraction == std::string_view::npos) return false;
            // Counts the zeros after the point as negative places: 0.05 gives -1 and 0.5 gives 0.
            place = -static_cast<long long>(first_fraction - point - 1);
        }
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            const bool minus = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
            // The cap keeps a very long exponent from overflowing the integer while its sign and
            // rough size still decide the result.
            for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
            if (minus) exponent = -exponent;
        }
        // Only tokens that from_chars found out of range come here, so the sum lies well away from
        // zero and its sign is enough.
        return place + exponent > 0;
    }

    std::string_view m_text;
    const bool m_records;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;  // offset of the current line's first byte
    // Holds the last failure of parse_string or parse_hex4, and means something only straight
    // after one of them returned false.
    std::string m_error;
};

}  // namespace

ParsedText parse_text(std::string_view text, TextMode mode) { return Parser(text, mode).run(); }

// ---- Readers ----------------------------------------------------------------------------------

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Int: return "integer `" + std::to_string(node.int_value) + "`";
        case Node::Kind::UInt: return "integer `" + std::to_string(node.uint_value) + "`";
        case Node::Kind::Float: return "floating point `" + format_double(node.float_value) + "`";
        case Node::Kind::String: {
            // Written quoted and escaped, so a line feed or quote inside the value cannot break up
            // the error message.
            std::string out = "string ";
            write_string(out, node.text);
            return out;
        }
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
        case Node::Kind::Broken:
        case Node::Kind::TooDeep: return node.text;
    }
    return {};
}

Error invalid_type(const Node& found, std::string_view expected) {
    return fail(at_position("invalid type: " + describe(found) + ", expected " + std::string(expected), found));
}

namespace {

Result<void> check_broken(const Node& node) { return check_readable(node); }

// For a number of the right kind that does not fit the type, such as 300 read as u8. Other kinds
// of value go to invalid_type.
Error invalid_integer(const Node& found, std::string_view type) {
    return fail(at_position("invalid value: " + describe(found) + ", expected " + std::string(type), found));
}

// Accepts both integer kinds and checks the range before converting; out is left alone on failure.
// Floats are refused even when whole, and so are integers too long for 64 bits, which the parser
// turned into Floats.
template <class T>
Result<void> read_integer(const Node& node, T& out, std::string_view type) {
    TRY(check_broken(node));
    if (node.kind == Node::Kind::Int) {
        const std::int64_t v = node.int_value;
        // For unsigned types the minimum is 0, so negative values fail the first test. The v > 0
        // guard matters for signed types: -1 cast to unsigned would be the largest 64-bit value
        // and be refused.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return invalid_integer(node, type);
        out = static_cast<T>(v);
        return ok();
    }
    if (node.kind == Node::Kind::UInt) {
        // The comparison is made in 64 unsigned bits, which hold the maximum of each type read
        // here.
        if (node.uint_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return invalid_integer(node, type);
        out = static_cast<T>(node.uint_value);
        return ok();
    }
    return invalid_type(node, type);
}

}  // namespace

// Nothing is converted between kinds: a number or null is refused here and not turned into text.
Result<void> read_json(const Node& node, std::string& out) {
    TRY(check_broken(node));
    if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
    out = node.text;
    return ok();
}

Result<void> read_json(const Node& node, bool& out) {
    TRY(check_broken(node));
    if (node.kind != Node::Kind::Bool) return invalid_type(node, "a boolean");
    out = node.boolean;
    return ok();
}

Result<void> read_json(const Node& node, std::int64_t& out) { return read_integer(node, out, "i64"); }
Result<void> read_json(const Node& node, std::uint64_t& out) { return read_integer(node, out, "u64"); }
Result<void> read_json(const Node& node, std::uint32_t& out) { return read_integer(node, out, "u32"); }
Result<void> read_json(const Node& node, std::uint8_t& out) { return read_integer(node, out, "u8"); }

// Checks the kind of the node alone. A failure inside the array shows when the caller reads its
// items.
Result<void> expect_array(const Node& node) {
    TRY(check_broken(node));
    if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
    return ok();
}

// Fills fields from an object by key or from an array by position, so the order of the list
// matters for arrays. It stops at the first failure, and fields read before that keep their new
// values.
Result<void> read_struct(const Node& node, std::string_view name, std::initializer_list<Field> fields) {
    TRY(check_broken(node));
    const std::string struct_name = "struct " + std::string(name);
    const std::size_t count = fields.size();
    const Field* field_at = fields.begin();

    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(count, false);
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            const Node& value = node.items[i];
            // Tested before the lookup, since the key stored for such a member is a placeholder
            // and must not be matched with a field.
            if (value.kind == Node::Kind::Broken && value.broken_key) return fail(value.text);
            std::size_t index = 0;
            while (index < count && field_at[index].key != node.keys[i]) ++index;
            // An unknown value that was skipped for its depth does not fail the struct as long as
            // its syntax held, because find_broken looks only for Broken nodes.
            if (index == count) {
                // An unknown key: its value is skipped unlooked, but a text that fails inside it still fails.
                if (const Node* bad = find_broken(value)) return fail(bad->text);
                continue;
            }
            // Comes before the value is read, so a repeated key is reported even if its second
            // value would fail too.
            if (seen[index]) return fail(at_position("duplicate field `" + node.keys[i] + "`", value));
            TRY(field_at[index].read(value));
            seen[index] = true;
        }
        // Runs only once all members have passed, so errors in the members come first. With
        // several required fields absent, the first in the list is named.
        for (std::size_t index = 0; index < count; ++index) {
            if (!seen[index] && field_at[index].presence == Presence::Required)
                return fail(at_position("missing field `" + std::string(field_at[index].key) + "`", node));
        }
        return ok();
    }

    if (node.kind == Node::Kind::Array) {
        for (std::size_t index = 0; index < count; ++index) {
            if (index < node.items.size()) {
                TRY(field_at[index].read(node.items[index]));
            } else if (field_at[index].presence != Presence::Default) {
                return fail(at_position("invalid length " + std::to_string(index) + ", expected " + struct_name +
                                            " with " + std::to_string(count) + (count == 1 ? " element" : " elements"),
                                        node));
            }
        }
        if (node.items.size() > count) {
            // Surplus elements may exist only because the text broke off there, in which case the
            // syntax error is reported and not the length.
            if (const Node* bad = find_broken(node)) return fail(bad->text);
            return fail(at_position(
                "invalid length " + std::to_string(node.items.size()) + ", expected fewer elements in array", node));
        }
        return ok();
    }

    return invalid_type(node, struct_name);
}

}  // namespace base::json
