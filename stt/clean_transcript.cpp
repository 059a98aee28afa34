/*
 * Replaces misheard technical terms in a transcript, word by word, from a fixed table, and joins
 * the words with single spaces. A match anywhere also capitalises the start of the text; without
 * one, only the whitespace changes.
 */
#include <string>
#include <utility>

#include "base/text.h"
#include "stt/stt.h"

namespace stt {
namespace {

namespace text = base::text;

// Heard form, and the written form (empty: keep the word as spoken, but count it as a correction).
constexpr std::pair<std::string_view, std::string_view> corrections[] = {
    {"eigen", "eigen"},
    {"ntropy", "entropy"},
    {"dadgram", "diagram"},
    {"daigram", "diagram"},
    {"diagarm", "diagram"},
    {"diagrum", "diagram"},
    {"diogram", "diagram"},
    {"dyagram", "diagram"},
    {"nthalpy", "enthalpy"},
    {"entropy", "entropy"},
    {"diagrams", "diagrams"},
    {"enthalpy", "enthalpy"},
    {"logrithm", "logarithm"},
    {"logarithm", "logarithm"},
    {"shrodinger", "Schrödinger"},
    {"heisenburg", "Heisenberg"},
    {"lagrangian", "Lagrangian"},
    {"lagrangean", "Lagrangian"},
    {"eigenvalue", ""},
    {"eigenstate", ""},
    {"asymptotic", "asymptotic"},
    {"asimptotic", "asymptotic"},
    {"schrodinger", "Schrödinger"},
    {"shroedinger", "Schrödinger"},
    {"hamiltonian", "Hamiltonian"},
    {"hamiltonean", "Hamiltonian"},
    {"eigenvector", ""},
    {"schrodingers", "Schrödinger"},
    {"entanglement", "entanglement"},
    {"stoichometry", "stoichiometry"},
    {"stoykiometry", "stoichiometry"},
    {"polymorphism", "polymorphism"},
    {"superposition", "superposition"},
    {"stoichiometry", "stoichiometry"},
    {"polymorphisum", "polymorphism"},
};

// U+00AA is the first letter beyond ASCII, so lower code points are settled without a Unicode
// lookup.
bool is_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xAA && text::is_alphabetic(c));
}

bool is_lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && text::is_lowercase(c)); }

// Returns true when the word was corrected (possibly to itself).
bool correct_word(std::string& word) {
    // The core runs from the first letter to the end of the last one. In "(daigram)," it is bytes
    // 1 to 8, so the result is "(diagram),". Anything between letters, such as an apostrophe,
    // stays in the core.
    std::size_t core_start = std::string::npos, core_end = 0;
    for (std::size_t pos = 0; pos < word.size();) {
        // next_scalar moves pos past the character, so its start has to be saved first.
        std::size_t here = pos;
        if (is_letter(text::next_scalar(word, pos))) {
            if (core_start == std::string::npos) core_start = here;
            core_end = pos;
        }
    }
    if (core_start == std::string::npos) return false;
    // Only ASCII capitals are folded, and the whole core must match: "eigenvalues" does not match
    // "eigenvalue".
    std::string core = text::ascii_lower(std::string_view(word).substr(core_start, core_end - core_start));
    for (const auto& [heard, written] : corrections) {
        if (core != heard) continue;
        // The replacement brings its own case, so "Daigram" becomes "diagram"; an empty written
        // form leaves the word's case alone.
        if (!written.empty()) word = word.substr(0, core_start) + std::string(written) + word.substr(core_end);
        return true;
    }
    return false;
}

}  // namespace

std::string clean_transcript(std::string_view input) {
    std::string out;
    bool corrected = false;
    for (std::string_view piece : text::split_whitespace(input)) {
        std::string word(piece);
        // The call stands on the left of || so that later words are still corrected after the
        // first match.
        corrected = correct_word(word) || corrected;
        if (!out.empty()) out += ' ';
        out += word;
    }
    // Restores a capital the table may have removed, and adds one when the match came later: "the
    // ntropy" becomes "The entropy".
    if (corrected && !out.empty()) {
        std::size_t pos = 0;
        // pos ends after the first character, so a letter of several bytes is raised as a whole. A
        // leading digit or bracket is left alone.
        if (is_lower_letter(text::next_scalar(out, pos))) out = text::to_upper(out.substr(0, pos)) + out.substr(pos);
    }
    return out;
}

}  // namespace stt
