// regex.h: PCRE2 patterns with UTF and UCP, compiled once and matched from any thread.
// Under UCP, \w \d \s and POSIX classes are Unicode-aware: write [A-Za-z0-9] where ASCII is meant.
// Debian 12's PCRE2 (10.42) leaves combining marks out of \w: write [\w\p{M}] where they belong to a word.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

struct RegexMatch {
    // Byte ranges into the subject; group 0 is the whole match. An unset group has start == npos.
    struct Group {
        std::size_t start = std::string_view::npos;
        std::size_t end = std::string_view::npos;
        bool matched() const { return start != std::string_view::npos; }
    };
    std::string_view subject;
    std::vector<Group> groups;

    std::size_t start() const { return groups[0].start; }
    std::size_t end() const { return groups[0].end; }
    std::string_view str(std::size_t group = 0) const;
    std::string_view named(std::string_view name) const;
    bool has(std::size_t group) const { return group < groups.size() && groups[group].matched(); }

    const void* code = nullptr;  // for name lookup
};

enum class RegexFlags : unsigned {
    None = 0,
    CaseInsensitive = 1,
    Multiline = 2,
    DotAll = 4,
    Extended = 8,
};
constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
    return static_cast<RegexFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

class Regex {
public:
    // For patterns fixed in the source: a bad pattern is a bug and aborts with its message.
    explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::None);
    // For patterns built at run time.
    static Result<Regex> compile(std::string_view pattern, RegexFlags flags = RegexFlags::None);

    bool is_match(std::string_view subject) const;
    std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
    // Non-overlapping matches, left to right; an empty match advances by one scalar.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // `$1`, `${1}`, `$name`, `${name}` insert groups (unknown or unset ones insert nothing); `$$` is `$`.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    std::string replace_first(std::string_view subject, std::string_view replacement) const;
    std::string replace_all_with(std::string_view subject,
                                 const std::function<std::string(const RegexMatch&)>& rewrite) const;
    std::vector<std::string_view> split(std::string_view subject) const;
    std::size_t group_count() const;
    int group_index(std::string_view name) const;  // -1 when absent

private:
    Regex() = default;
    struct Code;
    std::shared_ptr<const Code> m_code;  // immutable after compile; shared by copies
    void expand(const RegexMatch& m, std::string_view replacement, std::string& out) const;
};

}  // namespace base
