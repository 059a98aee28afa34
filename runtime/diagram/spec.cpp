/*
 * Turns a loosely written JSON object into a checked diagram spec, or into none. Normalising
 * resolves the kind word through the alias table, starts a fresh object with the standard type
 * name, adds a clipped anchor and title, lets the rule for that kind work on it, and last checks
 * its size. The input is never changed. The small readers for numbers, pairs and lists answer a
 * missing or mistyped value with none or an empty list, so their callers need not test types
 * first.
 */
#include "runtime/diagram/diagram.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "runtime/diagram/detail/json_text.h"
#include "runtime/diagram/detail/rules.h"

namespace diagram {

namespace {

// Indexed by the numeric value of DiagramKind, so the order must match the enum's. A missing name
// would still compile and leave an empty entry at the end.
constexpr std::array<std::string_view, 21> kind_names{
    "equation", "parts",    "chart", "tree",     "forces",   "plot",      "svg",
    "rays",     "figure",   "mindmap", "econ",   "model3d",  "template",  "table",
    "flowchart", "matrix",  "venn",  "timeline", "molecule", "cycle",     "circuit",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional decimal point, optional exponent: the whole text.
bool is_decimal_literal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together: "5." and ".5" pass, "." does not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // Anything left over fails the test, so "5 cm" and "1,5" are no numbers.
    return i == s.size();
}

std::optional<double> parse_decimal(std::string_view s) {
    // from_chars alone would accept "inf" and "nan" and stop quietly at trailing text. This check
    // also ensures that `s` is not empty before front() is read.
    if (!is_decimal_literal(s)) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A well-formed literal can still be out of range: "1e999" ends here as none.
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::string_view kind_name(DiagramKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

// The comparison is exact, so the word must come trimmed and lower-cased as normalize_diagram_spec
// does it. The first matching alias wins.
std::optional<DiagramKind> kind_from_word(std::string_view word) {
    for (const KindAlias& alias : KIND_ALIASES) {
        if (alias.word == word) return alias.kind;
    }
    return std::nullopt;
}

const Json* first_present_value(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return nullptr;
    for (std::string_view key : keys) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        // The first key that exists decides, even when it holds null: with {"a": null, "anchor":
        // "x"} the keys "a", "anchor" give nullptr. The pointer refers into `object` and lasts
        // only as long as it is unchanged.
        return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
}

// Numbers written as strings count too, so " 2.5 " gives 2.5. Booleans do not.
std::optional<double> finite_number(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        const double number = value->get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        return number;
    }
    if (value->is_string()) return parse_decimal(base::text::trim(value->get_ref<const std::string&>()));
    return std::nullopt;
}

// Entries after the second are ignored, so [1, 2, 3] gives (1, 2). One bad entry of the first two
// loses the pair.
std::optional<std::pair<double, double>> number_pair(const Json* value) {
    if (value == nullptr || !value->is_array() || value->size() < 2) return std::nullopt;
    auto first = finite_number(&(*value)[0]);
    auto second = finite_number(&(*value)[1]);
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

std::vector<std::string> label_list(const Json* value, std::size_t max_labels, std::size_t limit) {
    std::vector<std::string> labels;
    if (value == nullptr || !value->is_array()) return labels;
    for (const Json& entry : *value) {
        // The limit is on labels kept, not on entries read: a rejected entry takes no place, and a
        // later one can fill it.
        if (labels.size() >= max_labels) break;
        if (auto label = normalize_item_label(entry, limit)) labels.push_back(std::move(*label));
    }
    return labels;
}

std::vector<double> number_list(const Json& array, std::size_t count) {
    std::vector<double> numbers;
    if (!array.is_array()) return numbers;
    // Here the limit is on entries read, unlike label_list: [1, "x", 3, 4] with a count of 3 gives
    // 1 and 3. Skipped entries close up, so a position in the result need not match one in the
    // array.
    const std::size_t n = std::min(count, array.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto number = finite_number(&array[i])) numbers.push_back(*number);
    }
    return numbers;
}

std::optional<DiagramSpec> normalize_diagram_spec(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A present "t" decides, even when it is null.
    auto t = value.find("t");
    const Json* kind_value = t != value.end() ? &*t : nullptr;
    if (kind_value == nullptr) {
        auto type = value.find("type");
        if (type != value.end()) kind_value = &*type;
    }
    if (kind_value == nullptr || !kind_value->is_string()) return std::nullopt;
    const std::string_view word = base::text::trim(kind_value->get_ref<const std::string&>());
    if (word.empty()) return std::nullopt;
    const auto kind = kind_from_word(base::text::ascii_lower(word));
    if (!kind) return std::nullopt;

    Json out = Json::object();
    // The standard name replaces whatever alias the input used, so later readers meet one word for
    // each kind.
    out["type"] = kind_name(*kind);
    // Anchor and title are optional: a missing, empty or non-string one is left out and does not
    // reject the spec.
    if (auto anchor = clip_text_value(first_present_value(value, {"a", "anchor"}), 120)) out["anchor"] = *anchor;
    auto title = value.find("title");
    if (auto clipped = clip_text_value(title != value.end() ? &*title : nullptr, 70)) out["title"] = *clipped;

    // A replacement is bounded too: a figure search made from an unknown template id carries the
    // whole id, however long.
    if (detail::apply_kind_rule(*kind, value, out) == detail::RuleOutcome::Rejected) return std::nullopt;
    // The limit is in bytes of the compact text, measured after the rule has run. A spec over it
    // is refused whole, not shortened.
    if (detail::compact_json_text(out).size() > MAX_SPEC_TEXT_BYTES) return std::nullopt;
    return out;
}

}  // namespace diagram
