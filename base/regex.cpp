// Wraps PCRE2's 8-bit interface: a pattern is compiled once into a shared, immutable block, and
// each search goes through find, which turns PCRE2's offsets into a RegexMatch of byte ranges.
// find_all repeats find along the subject; split and the replace-all methods walk its list, taking
// the text between matches unchanged. A match borrows both the subject and the compiled code, so
// both must outlive its use. The macro must stand before pcre2.h, which uses it to choose the
// function names without a width suffix.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace base {

struct Regex::Code {
    // Owned here and freed when the last Regex copy sharing this block goes away; freeing null
    // does nothing.
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int error) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

uint32_t options_for(RegexFlags flags) {
    // On for all patterns: matching goes by code point, so "." takes both bytes of "é" and not
    // just the first.
    uint32_t opts = PCRE2_UTF | PCRE2_UCP;
    auto has = [&](RegexFlags f) { return (static_cast<unsigned>(flags) & static_cast<unsigned>(f)) != 0; };
    if (has(RegexFlags::CaseInsensitive)) opts |= PCRE2_CASELESS;
    if (has(RegexFlags::Multiline)) opts |= PCRE2_MULTILINE;
    if (has(RegexFlags::DotAll)) opts |= PCRE2_DOTALL;
    if (has(RegexFlags::Extended)) opts |= PCRE2_EXTENDED;
    return opts;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Bytes to step over the scalar at `pos`, read from its lead byte: 0xC3 gives 2, 0xE2 gives 3. The
// result is capped at the bytes left. At the end of the subject it is 1, which moves find_all's
// position past the end and so stops its loop.
std::size_t utf8_len_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 1;
    auto c = static_cast<unsigned char>(s[pos]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(len, s.size() - pos);
}

}  // namespace

std::string_view RegexMatch::str(std::size_t group) const {
    if (!has(group)) return {};
    return subject.substr(groups[group].start, groups[group].end - groups[group].start);
}

std::string_view RegexMatch::named(std::string_view name) const {
    if (!code) return {};
    // The name is copied because PCRE2 wants a terminated string, which a view does not promise. A
    // negative answer, as for an unknown name, reads as empty text.
    int n = pcre2_substring_number_from_name(static_cast<const pcre2_code*>(code),
                                             reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
    if (n < 0) return {};
    return str(static_cast<std::size_t>(n));
}

Result<Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options_for(flags), &error, &offset, nullptr);
    if (!code)
        return Error("The pattern could not be compiled.",
                     {pcre2_message(error) + " at offset " + std::to_string(offset)});
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort; the interpreter serves without it
    Regex r;
    // Filled while still writable; m_code then holds it as const for all copies.
    auto holder = std::make_shared<Code>();
    holder->code = code;
    r.m_code = std::move(holder);
    return r;
}

Regex::Regex(std::string_view pattern, RegexFlags flags) {
    auto r = compile(pattern, flags);
    if (!r) {
        // The precision limits the output to the view's own bytes, as no NUL need follow them.
        std::fprintf(stderr, "bad built-in pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                     r.error().render().c_str());
        std::abort();
    }
    *this = std::move(*r);
}

std::size_t Regex::group_count() const {
    uint32_t count = 0;
    pcre2_pattern_info(m_code->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

int Regex::group_index(std::string_view name) const {
    return pcre2_substring_number_from_name(m_code->code, reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
}

// Passes the whole subject with an offset, not a cut-off tail: lookbehind and ^ still see the text
// before `start`, and the offsets found count from the subject's first byte.
std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
    // `start` equal to the size goes on, because an empty match can lie at the very end.
    if (start > subject.size()) return std::nullopt;
    // Match data is written during a match, so each call makes its own and threads can share one
    // Regex.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(m_code->code, nullptr));
    // Data outside our control may hold invalid UTF-8: PCRE2 then reports an error, read as "no match".
    int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                         data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    RegexMatch m;
    m.subject = subject;
    m.code = m_code->code;
    // One slot for the whole match and one for each group in the pattern, so a group that took no
    // part still has an entry, left at npos.
    std::size_t groups = group_count() + 1;
    m.groups.resize(groups);
    for (std::size_t i = 0; i < groups && i < pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.groups[i].start = ov[2 * i];
        m.groups[i].end = ov[2 * i + 1];
    }
    return m;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

// For "a*" on "baac" this yields 0-0, 1-3 and 4-4: the empty match at 3 touches the end of "aa"
// and is dropped, and the search resumes at 4.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    // npos equals no real offset, so an empty match at 0 is kept.
    std::size_t last_end = std::string_view::npos;
    while (pos <= subject.size()) {
        auto m = find(subject, pos);
        if (!m) break;
        if (m->start() == m->end() && m->end() == last_end) {
            // An empty match right after the previous match: step one scalar and try again.
            pos = m->start() + utf8_len_at(subject, m->start());
            if (m->start() >= subject.size()) break;
            continue;
        }
        last_end = m->end();
        pos = m->end() == m->start() ? m->end() + utf8_len_at(subject, m->end()) : m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

// A name without braces runs as far as name characters go: "$10" is group 10 and "$1a" is the name
// "1a", so group 1 followed by "0" needs "${1}0". A "$" at the end, before an unclosed brace or
// before a character that cannot start a name is copied as it stands.
void Regex::expand(const RegexMatch& m, std::string_view rep, std::string& out) const {
    auto is_name_char = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    for (std::size_t i = 0; i < rep.size(); ++i) {
        char c = rep[i];
        if (c != '$' || i + 1 >= rep.size()) {
            out.push_back(c);
            continue;
        }
        if (rep[i + 1] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        std::string_view name;
        std::size_t next = i + 1;
        if (rep[next] == '{') {
            std::size_t close = rep.find('}', next);
            if (close == std::string_view::npos) {
                out.push_back(c);
                continue;
            }
            name = rep.substr(next + 1, close - next - 1);
            next = close + 1;
        } else {
            std::size_t end = next;
            while (end < rep.size() && is_name_char(rep[end])) ++end;
            if (end == next) {
                out.push_back(c);
                continue;
            }
            name = rep.substr(next, end - next);
            next = end;
        }
        bool numeric = !name.empty();
        for (char d : name) numeric = numeric && d >= '0' && d <= '9';
        if (numeric) {
            std::size_t index = std::stoul(std::string(name));
            out.append(m.str(index));
        } else {
            out.append(m.named(name));
        }
        // `next` is the first byte after the reference; the loop's own increment lands on it.
        i = next - 1;
    }
}

std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<std::string(const RegexMatch&)>& rewrite) const {
    std::string out;
    // End of the last match handled. Matches come in order without overlap, so each start is at or
    // after it and the subtraction cannot wrap.
    std::size_t copied = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(copied, m.start() - copied));
        out += rewrite(m);
        copied = m.end();
    }
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    return replace_all_with(subject, [&](const RegexMatch& m) {
        std::string piece;
        expand(m, replacement, piece);
        return piece;
    });
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
    auto m = find(subject);
    if (!m) return std::string(subject);
    std::string out(subject.substr(0, m->start()));
    expand(*m, replacement, out);
    out.append(subject.substr(m->end()));
    return out;
}

// The pieces are views into the subject, which must outlive them. Empty pieces are kept: "a,b,"
// split at "," gives "a", "b" and "". Without a match the whole subject is the one piece.
std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> out;
    std::size_t copied = 0;
    for (const auto& m : find_all(subject)) {
        out.push_back(subject.substr(copied, m.start() - copied));
        copied = m.end();
    }
    out.push_back(subject.substr(copied));
    return out;
}

}  // namespace base
