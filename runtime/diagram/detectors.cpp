// The last three tests of the local builder: a ray diagram for a lens or mirror page, a molecule for
// a page about one of a few compounds, and the first short equation line of a page.
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "runtime/diagram/detail/local.h"

namespace diagram::detail {

namespace {

// Holds three independent detectors that each turn page text into one JSON spec marked "local", or
// return nothing. The ray detector picks an optic by phrase and reads distances from the numbers
// that follow set phrases. The molecule detector lets formula counts in the squashed page compete
// with name counts in the search text. The equation detector returns the first line that passes a
// chain of shape tests. Matching is case-sensitive against lower-case words, so the search text
// must arrive in lower case.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Resumes after each whole match, so "aa" counts twice in "aaaa". The word must not be empty, or
// the position would never advance.
std::size_t count_non_overlapping(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An ASCII letter, or an alphabetic character from U+00AA on.
bool is_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0xAA && base::text::is_alphabetic(c)); }

template <class Predicate>
bool any_scalar(std::string_view text, Predicate predicate) {
    // The loop has no step of its own: next_scalar moves pos past the character it reads.
    for (std::size_t pos = 0; pos < text.size();) {
        if (predicate(base::text::next_scalar(text, pos))) return true;
    }
    return false;
}

// Digits with at most one point and at least one digit; "5." and ".5" count.
std::optional<double> parse_point_number(std::string_view piece) {
    std::size_t points = 0;
    bool nonzero_before_point = false;
    for (char c : piece) {
        if (c == '.') {
            ++points;
        } else if (points == 0 && c != '0') {
            nonzero_before_point = true;
        }
    }
    // The second test catches both an empty piece and a lone ".", where the size equals the number
    // of points.
    if (points > 1 || piece.size() == points) return std::nullopt;
    double value = 0.0;
    // Fixed format takes no exponent, and from_chars ignores the locale, so the point is the
    // decimal mark everywhere.
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value,
                                              std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
        // Too many digits for a double: huge when a whole part is there, else as good as zero.
        return nonzero_before_point ? std::numeric_limits<double>::infinity() : 0.0;
    }
    // The whole piece must be consumed; a partly read number is refused.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Both bounds are exclusive, so the infinity and the zero that parse_point_number gives for
// extreme input are dropped here and the caller's default applies.
std::optional<double> number_in_range(std::optional<double> value, double upper) {
    if (!value || !(*value > 0.0 && *value < upper)) return std::nullopt;
    return value;
}

// Returns a reference into the constant table, so the caller may keep its address.
const Molecule& molecule_of(std::string_view formula) {
    for (const Molecule& row : MOLECULES) {
        if (row.formula == formula) return row;
    }
    return MOLECULES.front();  // every name row names a formula of the table
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is never scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool passes_equation_tests(std::string_view line) {
    // Sizes here are bytes, not characters: "²" counts as two. The caller passes a trimmed line.
    if (line.size() < 5 || line.size() > 48) return false;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) return false;

    // At most one word may have more than three letters, which turns prose away: "speed = d/t" has
    // one and passes, "Force = mass" has two and fails.
    std::size_t long_words = 0;
    for (std::string_view word : base::text::split_whitespace(line)) {
        std::size_t letters = 0;
        for (std::size_t pos = 0; pos < word.size();) letters += is_letter(base::text::next_scalar(word, pos));
        if (letters > 3) ++long_words;
    }
    if (long_words > 1) return false;

    const std::string_view left = base::text::trim(line.substr(0, equals));
    const std::string_view right = base::text::trim(line.substr(equals + 1));
    // The left side is meant to be a short name or term: up to 12 bytes once trimmed, and neither
    // side may be empty.
    if (left.empty() || left.size() > 12 || right.empty()) return false;

    for (std::size_t pos = 0; pos < line.size();) {
        const char32_t c = base::text::next_scalar(line, pos);
        const bool allowed = is_ascii_letter(c) || base::text::is_ascii_digit(c) ||
                             (c >= 0xAA && base::text::is_alphabetic(c)) ||
                             (c >= 0xB2 && base::text::is_numeric(c)) ||
                             equation_symbols.find(c) != std::u32string_view::npos;
        if (!allowed) return false;
    }

    // "5 = x" fails because its left side has no letter, and "x = -" because its right side has
    // neither letter nor digit.
    return any_scalar(left, is_letter) &&
           any_scalar(right, [](char32_t c) { return is_letter(c) || base::text::is_ascii_digit(c); });
}

}  // namespace

std::optional<double> number_after_phrase(std::string_view text, std::string_view phrase) {
    const std::size_t at = text.find(phrase);
    if (at == std::string_view::npos) return std::nullopt;
    // The tail runs to the end of the text, so the number may stand far behind the phrase. Signs
    // and units are not read: "focal length -15 cm" gives 15.
    const std::string_view tail = text.substr(at);
    std::size_t start = 0;
    while (start < tail.size()) {
        std::size_t end = start;
        while (end < tail.size() && ((tail[end] >= '0' && tail[end] <= '9') || tail[end] == '.')) ++end;
        if (end > start) {
            // An unreadable run, such as a full stop or "1.2.3", is passed over and the search
            // goes on to the next one.
            if (auto value = parse_point_number(tail.substr(start, end - start))) return value;
        }
        // The character at end is known to be neither digit nor point, so it can be skipped too.
        start = end + 1;
    }
    return std::nullopt;
}

std::string squash_formula_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = base::text::next_scalar(text, pos);
        if (base::text::is_white_space(c) || c == U'\u2082') continue;
        // Copies the character's original bytes; case is left to the caller.
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::optional<Json> detect_ray_diagram(std::string_view search_text) {
    std::string_view optic;
    // The first phrase found in this order wins, so a page naming both a convex lens and a concave
    // mirror gets the lens.
    if (contains(search_text, "convex lens")) {
        optic = "convex_lens";
    } else if (contains(search_text, "concave lens")) {
        optic = "concave_lens";
    } else if (contains(search_text, "concave mirror")) {
        optic = "concave_mirror";
    } else if (contains(search_text, "convex mirror")) {
        optic = "convex_mirror";
    } else {
        return std::nullopt;
    }
    if (!contains(search_text, "focal") && !contains(search_text, "image")) return std::nullopt;

    const double f = number_in_range(number_after_phrase(search_text, "focal length"), 500.0).value_or(10.0);
    std::optional<double> u = number_after_phrase(search_text, "distance of");
    // The second phrase is tried only when the first yields no number at all; a number out of
    // range does not lead here but to the default below.
    if (!u) u = number_after_phrase(search_text, "placed at");
    // The default scales with f: a focal length of 20 and no distance give 32, and with neither
    // number f is 10 and u is 16.
    const double object_distance = number_in_range(u, 2000.0).value_or(1.6 * f);
    return Json{{"f", f}, {"optic", optic}, {"source", "local"}, {"type", "rays"}, {"u", object_distance}};
}

std::optional<Json> detect_molecule(std::string_view search_text, std::string_view page_text) {
    static constexpr std::array<std::string_view, 6> gates{"bond", "formula", "structure", "molecule", "compound",
                                                           "organic"};
    if (std::none_of(gates.begin(), gates.end(), [&](std::string_view gate) { return contains(search_text, gate); }))
        return std::nullopt;
    const std::string squashed = base::text::ascii_lower(squash_formula_text(page_text));

    const Molecule* best = nullptr;
    std::size_t best_count = 0;
    for (const Molecule& row : MOLECULES) {
        // Skips "ch4", the one formula under four bytes, so methane can be chosen only by its
        // name.
        if (row.formula.size() < 4) continue;
        const std::size_t count = count_non_overlapping(squashed, row.formula);
        // Strictly greater, so the earlier row keeps a tie; a single occurrence is enough for a
        // formula.
        if (count > best_count) {
            best = &row;
            best_count = count;
        }
    }
    for (const MoleculeName& name : MOLECULE_NAMES) {
        const std::size_t count = count_non_overlapping(search_text, name.name);
        // A name needs two mentions and must beat the best count so far: "glucose" twice loses to
        // "c6h6" found twice, but wins at three. Synonyms are counted apart, not added up.
        if (count >= 2 && (best == nullptr || count > best_count)) {
            best = &molecule_of(name.formula);
            best_count = count;
        }
    }
    if (best == nullptr) return std::nullopt;
    return Json{{"name", best->name}, {"smiles", best->smiles}, {"source", "local"}, {"type", "molecule"}};
}

std::optional<Json> detect_equation(std::string_view page_text) {
    std::size_t start = 0;
    // The last line needs no line break: end is then the text size, and start moves one past it,
    // which ends the loop.
    while (start <= page_text.size()) {
        const std::size_t end = std::min(page_text.find('\n', start), page_text.size());
        const std::string_view line = base::text::trim(page_text.substr(start, end - start));
        if (passes_equation_tests(line)) {
            // Rewritten only after the tests, which measure the line as it stands on the page. "E
            // = mc²" becomes "E = mc^2".
            std::string tex(line);
            tex = replace_all(std::move(tex), "\u00B2", "^2");
            tex = replace_all(std::move(tex), "\u00B3", "^3");
            // The trailing space keeps the command apart from a following letter: "a×b" becomes
            // "a\times b".
            tex = replace_all(std::move(tex), "\u00D7", "\\times ");
            tex = replace_all(std::move(tex), "\u00F7", "\\div ");
            tex = replace_all(std::move(tex), "\u00B7", "\\cdot ");
            return Json{{"source", "local"}, {"tex", std::move(tex)}, {"type", "equation"}};
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace diagram::detail
