// The notation normaliser: a fixed, ordered list of rewrites; each sees the output of the one before,
// so the order is part of the behaviour. Also the detector that marks notation audio.
#include "tts/text_front_end.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "tts/detail/speech_notation.h"
#include "tts/detail/strings.h"

namespace tts {
namespace {

// Patterns are constants; a failure here is a bug in this file.
base::Regex notation_pattern(std::string_view pattern) {
    auto compiled = base::Regex::compile(pattern);
    if (!compiled) {
        std::fputs("valid speech notation pattern\n", stderr);
        // There is no fallback: a bad pattern stops the process the first time patterns() is
        // called.
        std::abort();
    }
    return std::move(*compiled);
}

// The rewrites refer to capture groups by number, as $1 and $2 or str(1), so a group added to or
// removed from a pattern must be matched in normalize_speech_notation.
struct NotationPatterns {
    // The match takes in the first letter of the title, so that letter is captured and put back:
    // "1.2.3 Methods" becomes "Methods".
    base::Regex heading_three_levels = notation_pattern(R"(^\s*\d+(?:\.\d+){2,}\.?\s+([A-Za-z]))");
    base::Regex heading_two_levels_point = notation_pattern(R"(^\s*\d+\.\d+\.\s+([A-Za-z]))");
    // Without a point after the number, a capitalised word of three or more letters must follow:
    // "3.2 Energy" loses its number, while "3.2 kg" keeps it.
    base::Regex heading_two_levels_title = notation_pattern(R"(^\s*\d+\.\d+\.?\s+([A-Z][a-z]{2,}\b))");
    // The closing \b keeps RNA from matching inside RNAi, so a short entry may stand before a
    // longer one.
    base::Regex acronym = notation_pattern(
        R"(\b(?:DNA|RNA|ATP|ADP|NADH|PCR|RNAi|mRNA|tRNA|rRNA|MRI|ECG|EKG|EEG|ICU|CPR|CT|GDP|CEO|CFO|LLC|PDF|USB|CPU|GPU|RAM|HTTP|HTTPS|URL|API|SQL|HTML|CSS|JSON|TCP|UDP|DNS|SSH|OOP|BFS|DFS|BST|AVL|IDE|CLI|SDK|LLM|NLP|CNN|RNN)\b)");
    base::Regex e_notation = notation_pattern(R"(\b([0-9]+(?:\.[0-9]+)?)[eE]([+-]?[0-9]+)\b)");
    base::Regex big_o = notation_pattern(R"(\bO\(\s*(1|n\^2|n²|n\s*log\s*n|log\s*n|n)\s*\))");
    base::Regex latex_fraction = notation_pattern(R"(\\frac\s*\{([^{}]+)\}\s*\{([^{}]+)\})");
    base::Regex latex_sqrt = notation_pattern(R"(\\sqrt\s*\{([^{}]+)\})");
    base::Regex mass_energy = notation_pattern(R"(\bmc(?:²|\^\{?2\}?))");
    base::Regex definite_integral = notation_pattern(R"(\\int_\{([^{}]+)\}\^\{([^{}]+)\})");
    base::Regex braced_subscript = notation_pattern(R"(([A-Za-z])_\{([^{}]+)\})");
    base::Regex single_subscript = notation_pattern(R"(([A-Za-z])_([A-Za-z0-9]))");
    base::Regex braced_exponent = notation_pattern(R"(\^\{([^{}]+)\})");
    base::Regex superscript_run = notation_pattern(R"(([⁻⁰¹²³⁴⁵⁶⁷⁸⁹]+))");
    base::Regex bare_exponent = notation_pattern(R"(\^\{?(-?[0-9]+)\}?)");
    base::Regex digit_fraction = notation_pattern(R"(([0-9₀-₉]+)\s*/\s*([0-9₀-₉]+))");
    // The \b on both sides limits this to single letters: "m/s" is read as a division, "and/or" is
    // left alone.
    base::Regex letter_fraction = notation_pattern(R"(\b([A-Za-z])\s*/\s*([A-Za-z])\b)");
    base::Regex spaced_minus = notation_pattern(R"(\s+[-−]\s+)");
    // The character before the minus is captured because the match consumes it. A letter or digit
    // there rules the match out, so "covid-19" and "3-4" stay as they are.
    base::Regex negative_number = notation_pattern(R"((^|[^A-Za-z0-9])-([0-9]))");
    base::Regex product = notation_pattern(R"(([A-Za-z0-9])\s*\*\s*([A-Za-z0-9]))");
    // [[:alnum:]] would be Unicode here; the rule means ASCII letters and digits.
    base::Regex root_sign = notation_pattern(R"(√\s*([A-Za-z0-9.]+))");
    // Needs a leading capital and at least one digit: "H2O" matches, "NaCl" does not.
    base::Regex chemical_formula = notation_pattern(R"(\b[A-Z][A-Za-z0-9₀-₉]*[0-9₀-₉][A-Za-z0-9₀-₉]*\b)");
    base::Regex micro_prefix = notation_pattern(R"(μ([A-Za-z]))");
    // Narrower than the rewrites: a text whose only notation is "²", "=", "+" or "%" is not
    // marked, although normalize_speech_notation would change it.
    base::Regex detector = notation_pattern(
        R"((^\s*\d+\.\d+)|[\^_\\⁻⁰¹⁴⁵⁶⁷⁸⁹<>μ]|(\s[-−]\s)|(-\d)|([0-9][eE][+-]?[0-9])|([A-Za-z0-9]\s*[/\*]\s*[A-Za-z0-9]))");
};

// Built once, on first use, by whichever thread gets there first; read-only afterwards.
const NotationPatterns& patterns() {
    static const NotationPatterns compiled;
    return compiled;
}

// Keys are replaced in this order as plain substrings, so a key that begins a longer one must come
// after it. The padding keeps words apart: "a=b" becomes "a equals b". The count must equal the
// rows, because a spare slot would hold an empty key and replace_every would not finish on it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 66> symbol_words = {{
    {"\\alpha", " alpha "},
    {"\\beta", " beta "},
    {"\\gamma", " gamma "},
    {"\\sigma", " sigma "},
    {"\\mu", " mu "},
    {"\\rho", " rho "},
    {"\\phi", " phi "},
    {"\\psi", " psi "},
    {"\\omega", " omega "},
    {"\\Delta", " delta "},
    {"\\partial", " partial derivative "},
    {"\\infty", " infinity "},
    {"\\pi", " pi "},
    {"\\theta", " theta "},
    {"\\lambda", " lambda "},
    {"\\times", " times "},
    {"\\cdot", " times "},
    {"\\div", " divided by "},
    {"\\pm", " plus or minus "},
    {"\\leq", " less than or equal to "},
    {"\\geq", " greater than or equal to "},
    {"\u03C0", " pi "},
    {"\u03B8", " theta "},
    {"\u03BB", " lambda "},
    {"\u03B1", " alpha "},
    {"\u03B2", " beta "},
    {"\u03B3", " gamma "},
    {"\u0394", " delta "},
    {"\u03B5", " epsilon "},
    {"\u03BC", " mu "},
    {"\u03C1", " rho "},
    {"\u03C3", " sigma "},
    {"\u03C4", " tau "},
    {"\u03C6", " phi "},
    {"\u03C8", " psi "},
    {"\u03C9", " omega "},
    {"\u03A9", " ohm "},
    {"\u210F", " h bar "},
    {"\u00C5", " angstrom "},
    {"\u226A", " much less than "},
    {"\u226B", " much greater than "},
    {"\u221D", " is proportional to "},
    {"\u2207", " del "},
    {"\u21CC", " is in equilibrium with "},
    {"\u27F6", " yields "},
    {"\u27F9", " yields "},
    {"\u00B1", " plus or minus "},
    {"\u2264", " less than or equal to "},
    {"\u2265", " greater than or equal to "},
    {"\u2260", " not equal to "},
    {"<", " less than "},
    {">", " greater than "},
    {"\u2248", " approximately equals "},
    {"\u00D7", " times "},
    {"\u00F7", " divided by "},
    {"\u2212", " minus "},
    {"\u2192", " gives "},
    {"\u221E", " infinity "},
    {"\u222B", " integral of "},
    {"\u2211", " sum of "},
    {"\u2202", " partial derivative "},
    {"\u00A7", " section "},
    {"\u00B0", " degrees "},
    {"=", " equals "},
    {"+", " plus "},
    {"%", " percent "},
}};

// Most rules find nothing in most sentences: skip the copy then.
void rewrite(std::string& text, const base::Regex& rule, std::string_view replacement) {
    if (rule.is_match(text)) text = rule.replace_all(text, replacement);
}

void rewrite_with(std::string& text, const base::Regex& rule,
                  const std::function<std::string(const base::RegexMatch&)>& reading) {
    if (rule.is_match(text)) text = rule.replace_all_with(text, reading);
}

// The text must be exactly "2" or "3" for the short forms; "-2" and "12" take the general one. The
// outer spaces separate the words from what touched the exponent.
std::string exponent_words(std::string_view exponent) {
    if (exponent == "2") return " squared ";
    if (exponent == "3") return " cubed ";
    return " to the power of " + std::string(exponent) + " ";
}

// Superscript 1, 2 and 3 lie outside the consecutive block that starts at 4, so they are mapped
// one by one. In the block the offset gives the digit: U+2075 is '4' + 1, or '5'. "⁻³" becomes
// "minus 3".
std::string superscript_to_plain(std::string_view run) {
    std::string out;
    for (std::size_t pos = 0; pos < run.size();) {
        char32_t c = base::text::next_scalar(run, pos);
        if (c == U'\u207B') out += "minus ";
        else if (c == U'\u2070') out += '0';
        else if (c == U'\u00B9') out += '1';
        else if (c == U'\u00B2') out += '2';
        else if (c == U'\u00B3') out += '3';
        else if (c >= U'\u2074' && c <= U'\u2079') out += static_cast<char>('4' + (c - U'\u2074'));
    }
    return out;
}

// The pattern admits just these few forms but lets the spacing vary, so the logarithms are told
// apart by how they begin. What reaches the last line is "n log n".
std::string read_big_o(const base::RegexMatch& m) {
    std::string_view inner = base::text::trim(m.str(1));
    if (inner == "1") return "big oh of one";
    if (inner == "n") return "big oh of en";
    if (inner == "n^2" || inner == "n²") return "big oh of en squared";
    if (inner.starts_with("log")) return "big oh of log en";
    return "big oh of en log en";
}

}  // namespace

// LaTeX and multi-character forms are rewritten while their braces, carets and signs are still
// there; the single-symbol table comes last because it would consume characters that earlier
// patterns look for.
std::string normalize_speech_notation(std::string_view input) {
    const NotationPatterns& p = patterns();
    std::string text(input);

    rewrite(text, p.heading_three_levels, "$1");
    rewrite(text, p.heading_two_levels_point, "$1");
    rewrite(text, p.heading_two_levels_title, "$1");
    rewrite_with(text, p.acronym, [](const base::RegexMatch& m) { return detail::read_acronym(m.str()); });
    // "1e-9" leaves "1 times ten to the power of -9" here; the negative_number rule further down
    // turns "-9" into "minus 9".
    rewrite(text, p.e_notation, "$1 times ten to the power of $2");
    rewrite_with(text, p.big_o, read_big_o);
    // An argument cannot hold braces, so each round resolves the innermost level: four levels deep.
    for (int round = 0; round < 4; ++round) {
        // Round brackets replace the braces so that an enclosing command can match next time. In
        // \frac{\sqrt{x}}{2} the first round resolves just the root, and the second finds two
        // brace-free arguments.
        rewrite(text, p.latex_fraction, " ( $1 ) divided by ( $2 ) ");
        rewrite(text, p.latex_sqrt, " square root of $1 ");
    }
    // Must precede the exponent rules, which would consume the "²" or "^2" this pattern needs.
    rewrite(text, p.mass_energy, "em see squared");
    // Must precede braced_subscript, which would take "t_{0}" out of "\int_{0}" and leave the
    // integral unrecognised.
    rewrite(text, p.definite_integral, " integral from $1 to $2 of ");
    rewrite(text, p.braced_subscript, "$1 sub $2");
    rewrite(text, p.single_subscript, "$1 sub $2");
    // Takes exponents of more than digits: "x^{n+1}" gives "to the power of n+1", and the symbol
    // table later reads the "+" as "plus".
    rewrite_with(text, p.braced_exponent, [](const base::RegexMatch& m) { return exponent_words(m.str(1)); });
    rewrite_with(text, p.superscript_run,
                 [](const base::RegexMatch& m) { return exponent_words(superscript_to_plain(m.str(1))); });
    rewrite_with(text, p.bare_exponent, [](const base::RegexMatch& m) { return exponent_words(m.str(1)); });
    rewrite(text, p.digit_fraction, "$1 divided by $2");
    rewrite(text, p.letter_fraction, "$1 divided by $2");
    rewrite(text, p.spaced_minus, " minus ");
    // Also picks up the minus signs that e_notation and the exponent rules left in front of
    // digits, so it has to follow them.
    rewrite(text, p.negative_number, "$1 minus $2");
    // Matches do not overlap: the first round takes every other operator of a chain, the second the rest.
    for (int round = 0; round < 2; ++round) rewrite(text, p.product, "$1 times $2");
    rewrite(text, p.root_sign, " square root of $1 ");
    rewrite_with(text, p.chemical_formula,
                 [](const base::RegexMatch& m) { return detail::read_chemical_formula(m.str()); });
    // Must run before the table, which would turn the prefix in "5 μm" into "mu".
    rewrite(text, p.micro_prefix, " micro $1");
    // The inserted words hold just letters and spaces, so no later key matches inside them. The
    // added spaces are not collapsed here.
    for (const auto& [from, to] : symbol_words)
        if (text.find(from) != std::string::npos) text = detail::replace_every(text, from, to);
    return text;
}

bool needs_speech_notation(std::string_view text) { return patterns().detector.is_match(text); }

}  // namespace tts
