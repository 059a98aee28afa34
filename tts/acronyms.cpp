// Letter-by-letter readings for the notation normaliser: technical acronyms and chemical formulas.
#include <array>

#include "base/text.h"
#include "tts/detail/speech_notation.h"
#include "tts/detail/strings.h"

namespace tts::detail {
namespace {

// Indexed by a letter's distance from A, so the order must stay alphabetical.
constexpr std::array<std::string_view, 26> letter_names = {
    "ay", "bee", "see", "dee", "ee",  "eff", "gee", "aitch", "eye", "jay",        "kay", "ell", "em",
    "en", "oh",  "pee", "cue", "ar",  "ess", "tee", "you",   "vee", "double you", "ex",  "why", "zee"};

constexpr std::array<std::string_view, 10> digit_words = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

// Matched whole and case-sensitively before any spelling out, so "mRNA" gets its own reading.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> acronym_exceptions = {{
    {"SQL", "ess cue ell"},
    {"RNAi", "ar en ay interference"},
    {"mRNA", "messenger ar en ay"},
    {"tRNA", "transfer ar en ay"},
    {"rRNA", "ribosomal ar en ay"},
    {"JSON", "jay son"},
}};

// Every symbol with a space on each side, so a lookup of " X " tests exact membership.
constexpr std::string_view element_symbols =
    " H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr Rb Sr Y"
    " Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re"
    " Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt Ds Rg"
    " Cn Nh Fl Mc Lv Ts Og ";

bool is_element(std::string_view symbol) {
    std::string key = " " + std::string(symbol) + " ";
    return element_symbols.find(key) != std::string_view::npos;
}

// The digit value of an ASCII or subscript digit, or -1.
int digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'\u2080' && c <= U'\u2089') return static_cast<int>(c - U'\u2080');
    return -1;
}

}  // namespace

// Gives one entry per Unicode scalar, and an empty one for anything but an ASCII letter, so entry
// i belongs to scalar i. The loop has no increment of its own and relies on `next_scalar` to
// advance `pos`.
std::vector<std::string> spoken_letters(std::string_view word) {
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < word.size();) {
        char32_t c = base::text::next_scalar(word, pos);
        if (c >= U'A' && c <= U'Z') names.emplace_back(letter_names[c - U'A']);
        else if (c >= U'a' && c <= U'z') names.emplace_back(letter_names[c - U'a']);
        else names.emplace_back();
    }
    return names;
}

// The exceptions win; everything else is spelled out, so "DNA" becomes "dee en ay".
std::string read_acronym(std::string_view match) {
    for (const auto& [acronym, reading] : acronym_exceptions)
        if (match == acronym) return std::string(reading);
    return join_with_spaces(spoken_letters(match));
}

// Reads a formula only when the whole match parses as element symbols with optional digits;
// otherwise the match comes back unchanged. "H2O" yields the parts "aitch", "two", "oh" with two
// elements and a digit, so it reads "aitch two oh".
std::string read_chemical_formula(std::string_view match) {
    std::u32string chars = base::text::to_utf32(match);
    std::vector<std::string> parts;
    int elements = 0;
    bool has_digit = false;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] < U'A' || chars[i] > U'Z') return std::string(match);
        std::string symbol(1, static_cast<char>(chars[i]));
        // A lowercase letter always joins the capital before it: "Co" is one symbol, "CO" is two.
        // There is no retry with the capital alone, so "Hx" rejects the whole match.
        if (i + 1 < chars.size() && chars[i + 1] >= U'a' && chars[i + 1] <= U'z')
            symbol += static_cast<char>(chars[i + 1]);
        if (!is_element(symbol)) return std::string(match);
        parts.push_back(join_with_spaces(spoken_letters(symbol)));
        // The symbol is one or two ASCII letters, so its byte size equals the number of scalars to
        // skip.
        i += symbol.size();
        // Digits are read one at a time, not as a number: the 12 in "C6H12O6" becomes "one two".
        for (; i < chars.size() && digit_value(chars[i]) >= 0; ++i) {
            parts.emplace_back(digit_words[static_cast<std::size_t>(digit_value(chars[i]))]);
            has_digit = true;
        }
        ++elements;
    }
    // Both conditions keep ordinary text out: "CO" has no digit and "O2" has one element, so both
    // stay as written. Repeated symbols count each time.
    if (elements >= 2 && has_digit) return join_with_spaces(parts);
    return std::string(match);
}

}  // namespace tts::detail
