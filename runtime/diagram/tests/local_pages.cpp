/*
 * Builds random textbook pages from small fixed word tables and sentence patterns.
 * generated_textbook_page draws how many parts a page has and a shape for each, and the helpers
 * above it fill in the lines. The only state is the generator, which the caller passes by
 * reference and each draw advances. A fixed seed therefore repeats the same run of pages on one
 * standard library, while an added draw, a reordered one or a resized table changes the pages that
 * follow.
 */
#include "runtime/diagram/tests/local_pages.h"

#include <array>
#include <string_view>

namespace diagram::testing {

namespace {

// N comes from the table, so a table can grow without touching a bound here. It must not be empty:
// N - 1 would wrap to the largest size_t. The returned view points at a string literal, so it
// stays valid after the call.
template <std::size_t N>
std::string_view pick(std::mt19937& random, const std::array<std::string_view, N>& words) {
    return words[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

std::size_t between(std::mt19937& random, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

constexpr std::array<std::string_view, 40> keywords{
    "heart",      "cardiac",    "aorta",       "ventricle",  "atrial",       "mitral",     "neuron",
    "axon",       "dendrite",   "synapse",     "Eye",        "cornea",       "retina",     "iris",
    "lens",       "kidney",     "nephron",     "Bowman",     "flower",       "petal",      "sepal",
    "ovary",      "plant cell", "cell wall",   "chloroplast", "vacuole",     "cell",       "nucleus",
    "mitochondria", "ribosome", "golgi",       "insulin",    "receptor",    "membrane",   "lipid",
    "liver",      "glucose",    "blastocyst",  "embryology", "week"};

constexpr std::array<std::string_view, 24> plain_words{
    "the",   "water", "moves",  "through", "each",   "stage", "quickly", "energy", "Großes", "été",
    "plants", "grow", "slowly", "under",   "light",  "with",  "careful", "notes",  "every",  "día",
    "mixture", "warm", "filter", "samples"};

constexpr std::array<std::string_view, 10> connectors{"cycle", "process", "method", "procedure", "steps",
                                                      "structure", "compound", "organic", "formula", "image"};

// Each {} gets its own number, so some patterns give malformed ones: {}.{}.{} can read 12.5.300,
// and eight in a row run together into one long string of digits.
constexpr std::array<std::string_view, 12> optics{
    "A convex lens has a focal length of {} cm.", "A concave lens forms an image.",
    "A concave mirror with focal length {} cm.", "A convex mirror makes a small image.",
    "The object is placed at {} cm.", "The image distance of {} cm is measured.",
    "Focal length -{} cm.", "Placed at .{} m.", "Distance of {}.{}.{} cm.", "An image forms.",
    "A convex lens.", "Focal length {}{}{}{}{}{}{}{} cm."};

constexpr std::array<std::string_view, 14> chemistry{
    "C6H6", "C 2 H 5 O H", "CH3COOH", "C\u2082H\u2084", "ethanol", "benzene", "methane", "acetic acid",
    "glucose", "C6H12O6", "H2SO4", "ethylene", "acetylene", "HCOOH"};

constexpr std::array<std::string_view, 12> equations{
    "E = mc\u00B2",         "F = m \u00D7 a",       "v = u + at",    "Speed = d / t",
    "Density (kg) = m / V", "y = x\u00B3 \u00F7 2", "a = b = c",     "1 + 1 = 2",
    "p = 5%",               "\u03BB = v / f",       "x = 5",         "Speed = distance / time"};

std::string words(std::mt19937& random, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += pick(random, plain_words);
    }
    return out;
}

// Copies the pattern and puts a number from 0 to 900 where {} stands: with 45 drawn, "Placed at
// .{} m." becomes "Placed at .45 m." The extra ++i steps over the closing brace. At the last
// character substr returns a single character, which cannot equal {}, so the scan stays in range.
std::string fill_numbers(std::mt19937& random, std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 2) == "{}") {
            out += std::to_string(between(random, 0, 900));
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Appended piece by piece: g++ 12 warns falsely on chains of `"literal" + std::string` at -O2.
std::string numbered_step_line(std::mt19937& random, std::size_t n) {
    const std::string number = std::to_string(n);
    const std::string text = words(random, between(random, 2, 5));
    std::string line;
    // The numbering style is drawn per line, so one list can mix them. Style 2 adds text after a
    // semicolon, which numbered_steps cuts off: "3) warm light; more" yields "warm light".
    switch (between(random, 0, 3)) {
    case 0: line.append("Step ").append(number).append(": ").append(text).append("."); break;
    case 1: line.append(number).append(". ").append(text); break;
    case 2: line.append(number).append(") ").append(text).append("; more"); break;
    default: line.append("(").append(number).append(") ").append(text); break;
    }
    return line;
}

std::string arrow_line(std::mt19937& random) {
    std::string out;
    const std::size_t items = between(random, 2, 9);
    for (std::size_t i = 0; i < items; ++i) {
        // The arrow is drawn for each gap, so both kinds can meet in one line.
        if (i) out += between(random, 0, 1) ? " -> " : " \u2192 ";
        out += words(random, between(random, 1, 3));
    }
    return out;
}

}  // namespace

std::string generated_textbook_page(std::mt19937& random) {
    std::string page;
    const std::size_t parts = between(random, 1, 8);
    for (std::size_t p = 0; p < parts; ++p) {
        // Values 0 and 1 share a branch, so keyword sentences come up for two draws in eight and
        // the other shapes for one in eight.
        switch (between(random, 0, 7)) {
        case 0:
        case 1:
            for (std::size_t k = between(random, 1, 6); k > 0; --k) page.append(pick(random, keywords)).append(", ");
            page.append(words(random, 4)).append(".\n");
            break;
        case 2: {
            page.append("The ").append(pick(random, connectors)).append(" has these steps:\n");
            // Reaches past both ends of the 3 to 10 steps that numbered_steps returns, so lists
            // that are refused turn up too.
            const std::size_t steps = between(random, 2, 12);
            for (std::size_t n = 1; n <= steps; ++n) page.append(numbered_step_line(random, n)).append("\n");
            break;
        }
        case 3:
            page.append("The ").append(pick(random, connectors)).append(" goes round:\n");
            page.append(arrow_line(random)).append("\n");
            break;
        case 4: page.append(fill_numbers(random, pick(random, optics))).append("\n"); break;
        case 5:
            page.append("The ").append(pick(random, connectors)).append(" of ").append(pick(random, chemistry));
            page.append(" and ").append(pick(random, chemistry)).append(".\n");
            break;
        case 6: page.append(pick(random, equations)).append("\n"); break;
        default: page.append(words(random, between(random, 3, 12))).append(".\n"); break;
        }
    }
    return page;
}

}  // namespace diagram::testing
