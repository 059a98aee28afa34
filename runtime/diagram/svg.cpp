// Reduces model-written SVG markup to a static drawing. The markup may reach the web view through an
// HTML parser (inside or outside <svg>) or an XML parser, which disagree on where comments, CDATA
// sections and raw-text elements end. Tokens therefore end at the earliest point any of them would end
// a construct, removed elements reach the furthest point any of them would, and every "<" that starts
// no token is written as "&lt;", so cutting a piece out can never join two pieces into a new tag.
#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "runtime/diagram/diagram.h"

namespace diagram {

namespace {

enum class Mode { Html, Xml };

enum class TokenKind { Text, BareLt, Comment, Cdata, Declaration, Doctype, Instruction, StartTag, EndTag };

struct Attribute {
    std::size_t begin = 0;  // the white space before the name included
    std::size_t end = 0;
    std::string name;       // local name, ASCII lower case
    std::string_view value;
};

struct Token {
    TokenKind kind = TokenKind::Text;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string name;  // local name of a tag, ASCII lower case
    std::vector<Attribute> attributes;
    bool self_closing = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view prefix) {
    if (s.size() - std::min(pos, s.size()) < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[pos + i]) != prefix[i]) return false;
    }
    return true;
}

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
        if (starts_with_ci(s, i, needle)) return i;
    }
    return std::string_view::npos;
}

// The end of `needle` found from `from`, or the end of the text.
std::size_t end_after(std::string_view s, std::string_view needle, std::size_t from) {
    const std::size_t at = s.find(needle, from);
    return at == std::string_view::npos ? s.size() : at + needle.size();
}

std::string local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return base::text::ascii_lower(name);
}

// An HTML comment also ends abruptly at "<!-->" or "<!--->" and at "--!>"; XML knows only "-->".
std::size_t comment_end(std::string_view s, std::size_t pos, Mode mode) {
    const std::size_t body = pos + 4;
    if (mode == Mode::Xml) return end_after(s, "-->", body);
    if (s.compare(body, 1, ">") == 0) return body + 1;
    if (s.compare(body, 2, "->") == 0) return body + 2;
    return std::min(end_after(s, "-->", body), end_after(s, "--!>", body));
}

// A document type declaration as XML reads it, internal subset with its quoted texts included.
std::size_t doctype_end(std::string_view s, std::size_t pos) {
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = pos + 2; i < s.size(); ++i) {
        const char c = s[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            brackets = std::max(0, brackets - 1);
        } else if (c == '>' && brackets == 0) {
            return i + 1;
        }
    }
    return s.size();
}

// Reads a start or end tag the way an HTML tokenizer does: names end at white space, "/" or ">",
// attribute values may be quoted or bare, and the tag ends at the first ">" outside quotes.
Token read_tag(std::string_view s, std::size_t pos, bool end_tag) {
    Token token{end_tag ? TokenKind::EndTag : TokenKind::StartTag, pos};
    std::size_t i = pos + (end_tag ? 2 : 1);
    const std::size_t name_start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    token.name = local_name(s.substr(name_start, i - name_start));
    while (i < s.size()) {
        const std::size_t attribute_begin = i;
        while (i < s.size() && (is_space(s[i]) || s[i] == '/')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '>') {
            token.self_closing = s[i - 1] == '/';
            token.end = i + 1;
            return token;
        }
        const std::size_t name_begin = i;
        ++i;  // an attribute name may begin with "="
        while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
        Attribute attribute{attribute_begin, i, local_name(s.substr(name_begin, i - name_begin))};
        std::size_t j = i;
        while (j < s.size() && is_space(s[j])) ++j;
        if (j < s.size() && s[j] == '=') {
            ++j;
            while (j < s.size() && is_space(s[j])) ++j;
            if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
                const std::size_t close = s.find(s[j], j + 1);
                const std::size_t value_end = close == std::string_view::npos ? s.size() : close;
                attribute.value = s.substr(j + 1, value_end - j - 1);
                i = std::min(s.size(), value_end + 1);
            } else {
                const std::size_t value_begin = j;
                while (j < s.size() && !is_space(s[j]) && s[j] != '>') ++j;
                attribute.value = s.substr(value_begin, j - value_begin);
                i = j;
            }
        }
        attribute.end = i;
        token.attributes.push_back(std::move(attribute));
    }
    token.end = s.size();  // a tag the text ends inside
    return token;
}

Token read_token(std::string_view s, std::size_t pos, Mode mode) {
    if (s[pos] != '<') {
        const std::size_t next = s.find('<', pos);
        return {TokenKind::Text, pos, next == std::string_view::npos ? s.size() : next};
    }
    const char next = pos + 1 < s.size() ? s[pos + 1] : '\0';
    if (is_ascii_letter(next) || next == '_' || next == ':') return read_tag(s, pos, false);
    if (next == '/' && pos + 2 < s.size() && (is_ascii_letter(s[pos + 2]) || s[pos + 2] == '_' || s[pos + 2] == ':')) {
        Token token = read_tag(s, pos, true);
        token.attributes.clear();
        if (mode == Mode::Html) token.end = end_after(s, ">", pos);  // end tags end at the first ">"
        return token;
    }
    if (s.compare(pos, 4, "<!--") == 0) return {TokenKind::Comment, pos, comment_end(s, pos, mode)};
    if (s.compare(pos, 9, "<![CDATA[") == 0) {
        // Outside foreign content HTML reads this as a comment that ends at the first ">".
        return {TokenKind::Cdata, pos, end_after(s, mode == Mode::Xml ? "]]>" : ">", pos + 9)};
    }
    if (starts_with_ci(s, pos, "<!doctype")) return {TokenKind::Doctype, pos, std::max(doctype_end(s, pos), end_after(s, ">", pos))};
    if (next == '!') return {TokenKind::Declaration, pos, end_after(s, ">", pos + 2)};
    if (next == '?') return {TokenKind::Instruction, pos, end_after(s, mode == Mode::Xml ? "?>" : ">", pos + 2)};
    return {TokenKind::BareLt, pos, pos + 1};
}

// Where an element that starts with `start` ends, counting nested elements of the same name. Each
// byte scanned takes one from `budget`; an empty budget ends the scan at the end of the text.
std::size_t element_end(std::string_view s, const Token& start, Mode mode, std::size_t& budget) {
    if (start.self_closing && mode == Mode::Xml) return start.end;
    std::size_t depth = 1;
    for (std::size_t pos = start.end; pos < s.size();) {
        const Token token = read_token(s, pos, mode);
        if (token.name == start.name) {
            if (token.kind == TokenKind::StartTag && !token.self_closing) ++depth;
            if (token.kind == TokenKind::EndTag && --depth == 0) return token.end;
        }
        const std::size_t step = std::max(token.end, pos + 1) - pos;
        if (step >= budget) {
            budget = 0;
            return s.size();
        }
        budget -= step;
        pos += step;
    }
    return s.size();
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    base::text::append_utf8(out, static_cast<char32_t>(code));
}

// Character references undone as a browser would, for the checks only. Named references beyond the
// basic few are left in place, and the caller treats a leftover "&name" as suspect.
std::string decode_references(std::string_view s) {
    static constexpr std::array<std::pair<std::string_view, char>, 9> named{{{"amp", '&'},
                                                                            {"lt", '<'},
                                                                            {"gt", '>'},
                                                                            {"quot", '"'},
                                                                            {"apos", '\''},
                                                                            {"lpar", '('},
                                                                            {"rpar", ')'},
                                                                            {"colon", ':'},
                                                                            {"num", '#'}}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '#') {
            std::size_t j = i + 2;
            const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            std::uint32_t code = 0;
            const std::size_t digits_start = j;
            for (; j < s.size(); ++j) {
                const char c = lower(s[j]);
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                if (digit < 0) break;
                code = std::min<std::uint32_t>(0x110000, code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit));
            }
            if (j > digits_start) {
                append_utf8(out, code);
                i = j < s.size() && s[j] == ';' ? j + 1 : j;
                continue;
            }
        } else {
            bool matched = false;
            for (const auto& [name, c] : named) {
                if (starts_with_ci(s, i + 1, name) && s.compare(i + 1 + name.size(), 1, ";") == 0) {
                    out += c;
                    i += name.size() + 2;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += s[i++];
    }
    return out;
}

int hex_value(char c) {
    c = lower(c);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// CSS escapes undone ("\75 rl(" is "url("), ASCII lower-cased.
std::string decode_css(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += lower(s[i++]);
            continue;
        }
        ++i;
        if (hex_value(s[i]) >= 0) {
            std::uint32_t code = 0;
            for (int n = 0; n < 6 && i < s.size() && hex_value(s[i]) >= 0; ++n, ++i) {
                code = code * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
            }
            if (i < s.size() && is_space(s[i])) ++i;
            std::string decoded;
            append_utf8(decoded, code);
            out += base::text::ascii_lower(decoded);
        } else if (s[i] == '\n' || s[i] == '\f') {
            ++i;
        } else {
            out += lower(s[i++]);
        }
    }
    return out;
}

// Whether style text loads anything from outside the drawing: an @import, or a url( whose target
// does not begin with "#".
bool css_reaches_outside(std::string_view style) {
    std::string text = decode_references(style);
    for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
        if (at + 1 < text.size() && is_ascii_letter(text[at + 1])) return true;  // a reference we cannot vouch for
    }
    const std::string css = decode_css(text);
    if (css.find("@import") != std::string::npos) return true;
    for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 1)) {
        std::size_t i = at + 4;
        for (;;) {
            while (i < css.size() && is_space(css[i])) ++i;
            if (css.compare(i, 2, "/*") != 0) break;
            i = end_after(css, "*/", i + 2);
        }
        if (i < css.size() && (css[i] == '"' || css[i] == '\'')) ++i;
        if (i >= css.size() || css[i] != '#') return true;
    }
    return false;
}

bool is_link_or_handler_name(std::string_view name) { return name == "href" || name.starts_with("on"); }

// Attributes whose value names something to load, run or go to. Markup before <svg> reaches an
// HTML parser as HTML, so the HTML ones count too ("srcdoc" runs a whole page).
bool refers_outside(std::string_view name) {
    static constexpr std::array<std::string_view, 20> names{
        "href",     "src",        "srcset",   "srcdoc",  "data",    "action", "formaction",
        "poster",   "background", "lowsrc",   "dynsrc",  "longdesc", "cite",  "codebase",
        "archive",  "classid",    "manifest", "ping",    "icon",    "usemap"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool removes_attribute(const Attribute& attribute) {
    if (attribute.name.starts_with("on")) return true;
    if (refers_outside(attribute.name)) return !attribute.value.starts_with('#');
    if (attribute.name == "style") return css_reaches_outside(attribute.value);
    return attribute.name == "http-equiv";  // a refresh would take the whole view elsewhere
}

// <set> and <animate> can write a link or a handler into another element.
bool animates_link_or_handler(const Token& tag) {
    for (const Attribute& attribute : tag.attributes) {
        if (attribute.name != "attributename") continue;
        const std::string target = decode_references(attribute.value);
        std::string_view trimmed = target;
        while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
        if (is_link_or_handler_name(local_name(trimmed))) return true;
    }
    return false;
}

// Elements whose content an HTML parser outside <svg> reads as plain text up to "</name".
bool is_raw_text_element(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names{"style",   "title",    "textarea", "xmp",      "iframe",
                                                           "noembed", "noframes", "noscript", "plaintext"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends text with every "<" written as "&lt;".
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else out += c;
    }
}

void append_tag(std::string& out, std::string_view s, const Token& tag) {
    out += '<';
    std::size_t pos = tag.begin + 1;
    for (const Attribute& attribute : tag.attributes) {
        append_escaped(out, s.substr(pos, attribute.begin - pos));
        if (!removes_attribute(attribute)) append_escaped(out, s.substr(attribute.begin, attribute.end - attribute.begin));
        pos = attribute.end;
    }
    append_escaped(out, s.substr(pos, tag.end - pos));
}

// The style text of a region as an XML reader builds it: comments, instructions and tags left out,
// CDATA sections taken as text.
std::string xml_style_text(std::string_view region) {
    std::string text;
    for (std::size_t pos = 0; pos < region.size();) {
        const Token token = read_token(region, pos, Mode::Xml);
        if (token.kind == TokenKind::Text) {
            text.append(region.substr(token.begin, token.end - token.begin));
        } else if (token.kind == TokenKind::Cdata) {
            const std::size_t body = token.begin + 9;
            std::string_view inner = region.substr(body, token.end - body);
            if (inner.ends_with("]]>")) inner.remove_suffix(3);
            text.append(inner);
        }
        pos = std::max(token.end, pos + 1);
    }
    return text;
}

bool style_element_reaches_outside(std::string_view region) {
    return css_reaches_outside(region) || css_reaches_outside(xml_style_text(region));
}

class Reducer {
public:
    explicit Reducer(std::string_view markup) : m_s(markup) { m_out.reserve(markup.size()); }

    std::optional<std::string> run() {
        while (m_pos < m_s.size() && m_budget > 0) step();
        if (m_budget == 0) return std::nullopt;
        return std::move(m_out);
    }

private:
    // Elements are looked ahead of to find their ends, which thousands of unclosed elements could
    // make quadratic: past this much look-ahead the markup counts as unusable.
    static constexpr std::size_t look_ahead_budget = std::size_t{4} << 20;

    // The furthest point that any reader takes the element to.
    std::size_t furthest_element_end(const Token& start) {
        return std::max(element_end(m_s, start, Mode::Html, m_budget), element_end(m_s, start, Mode::Xml, m_budget));
    }

    bool style_reaches_outside(std::string_view region) {
        m_budget -= std::min(m_budget, 2 * region.size());
        return style_element_reaches_outside(region);
    }

    void step() {
        Token token = read_token(m_s, m_pos, Mode::Html);
        if (token.end > m_raw_text_end) {
            // An HTML parser leaves the raw text here, so no token may reach across this point; half
            // a tag is dropped rather than joined to what follows.
            if (token.kind == TokenKind::StartTag || token.kind == TokenKind::EndTag) token.kind = TokenKind::Doctype;
            token.end = m_raw_text_end;
        }
        switch (token.kind) {
        case TokenKind::Text:
        case TokenKind::Comment:
        case TokenKind::Cdata:
        case TokenKind::Declaration:
        case TokenKind::Instruction:
            m_out.append(m_s.substr(token.begin, token.end - token.begin));
            break;
        case TokenKind::EndTag:
            m_out += '<';
            append_escaped(m_out, m_s.substr(token.begin + 1, token.end - token.begin - 1));
            break;
        case TokenKind::BareLt:
            m_out += "&lt;";
            break;
        case TokenKind::Doctype:
            break;  // an internal subset can declare entities that expand into markup
        case TokenKind::StartTag:
            start_tag(token);
            return;
        }
        advance(token.end);
    }

    void start_tag(const Token& tag) {
        // Without its start tag no reader takes the content for script or style, so a self-closed
        // tag goes alone; an open one takes its content along so that no code is shown as text.
        bool removed = tag.name == "script" || tag.name == "foreignobject" ||
                       ((tag.name == "set" || tag.name == "animate") && animates_link_or_handler(tag));
        std::size_t end = tag.self_closing ? tag.end : 0;
        if (!removed && tag.name == "style") {
            const std::size_t region_end = furthest_element_end(tag);
            removed = style_reaches_outside(m_s.substr(tag.end, region_end - tag.end));
            if (!tag.self_closing) end = region_end;
        }
        if (removed) {
            advance(tag.self_closing ? tag.end : std::max(end, furthest_element_end(tag)));
            return;
        }
        append_tag(m_out, m_s, tag);
        if (m_raw_text_end == std::string_view::npos && is_raw_text_element(tag.name)) {
            m_raw_text_name = tag.name;
            m_raw_text_end = next_raw_text_end(tag.end);
        }
        advance(tag.end);
    }

    std::size_t next_raw_text_end(std::size_t from) {
        if (m_raw_text_name == "plaintext") return std::string_view::npos;
        // Searches only move forward, so one answer per name serves every search up to it.
        for (RawTextSearch& search : m_searches) {
            if (search.name != m_raw_text_name || from < search.from) continue;
            if (search.found == std::string_view::npos || search.found >= from) return search.found;
            search = {m_raw_text_name, from, find_ci(m_s, "</" + m_raw_text_name, from)};
            return search.found;
        }
        m_searches.push_back({m_raw_text_name, from, find_ci(m_s, "</" + m_raw_text_name, from)});
        return m_searches.back().found;
    }

    void advance(std::size_t to) {
        m_pos = std::min(std::max(to, m_pos + 1), std::max(m_raw_text_end, m_pos + 1));
        if (m_pos != m_raw_text_end) return;
        // At "</name": the raw text ends only where the name is followed by a delimiter.
        const std::size_t after = m_pos + 2 + m_raw_text_name.size();
        if (after >= m_s.size() || is_space(m_s[after]) || m_s[after] == '/' || m_s[after] == '>') {
            m_raw_text_end = std::string_view::npos;
        } else {
            m_raw_text_end = next_raw_text_end(m_pos + 2);
        }
    }

    std::string_view m_s;
    std::string m_out;
    std::size_t m_pos = 0;
    std::string m_raw_text_name;
    std::size_t m_raw_text_end = std::string_view::npos;  // where an HTML parser may leave raw text
    struct RawTextSearch {
        std::string name;
        std::size_t from = 0;
        std::size_t found = std::string_view::npos;
    };
    std::vector<RawTextSearch> m_searches;
    std::size_t m_budget = look_ahead_budget;
};

}  // namespace

std::optional<std::string> reduce_svg_markup(std::string_view markup) { return Reducer(markup).run(); }

}  // namespace diagram
