// The ray, molecule and equation detectors and their two helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtime/diagram/detail/local.h"
#include "runtime/diagram/local.h"

namespace {

using diagram::Json;
namespace detail = diagram::detail;

// A refused page and a found spec both become one string, so each table row needs a single
// comparison. That comparison is on exact text: numbers must be written as doubles (15.0, not 15)
// and keys in alphabetical order, or a matching spec still fails.
std::string text_of(const std::optional<Json>& spec) { return spec ? base::json::to_json(*spec) : "none"; }

std::string rays(std::string_view page) { return text_of(detail::detect_ray_diagram(diagram::local_search_text(page))); }
// Both forms of the page go in, the search text first and the page as written second. The ray
// helper passes only the search text and the equation helper only the raw page.
std::string molecule(std::string_view page) {
    return text_of(detail::detect_molecule(diagram::local_search_text(page), page));
}
std::string equation(std::string_view page) { return text_of(detail::detect_equation(page)); }

// The name of an optic is not enough: "A concave mirror shines." gives none, because the page
// mentions neither a focal length nor an image.
TEST(RayDiagram, OpticFocalLengthAndObjectDistance) {
    struct Row {
        const char* name;
        const char* page;
        const char* expected;
    };
    // Without a usable focal length f is 10, and without a usable distance u is 1.6 times f: f 20
    // gives u 32, while 600 is out of range and gives 10 and 16. A distance that is found but out
    // of range also ends at 1.6 f; the later "placed at 30 cm" is not tried.
    const Row rows[] = {
        {"the convex-lens example",
         "A convex lens has a focal length of 15 cm. An object is placed at 30 cm from it.",
         R"({"f":15.0,"optic":"convex_lens","source":"local","type":"rays","u":30.0})"},
        {"focal length out of range, no distance", "A convex lens with a focal length of 600 cm.",
         R"({"f":10.0,"optic":"convex_lens","source":"local","type":"rays","u":16.0})"},
        {"u is 1.6 f", "A convex lens with a focal length of 20 cm.",
         R"({"f":20.0,"optic":"convex_lens","source":"local","type":"rays","u":32.0})"},
        {"image distance of counts, and satisfies the image test", "A concave lens; image distance of 25 cm.",
         R"({"f":10.0,"optic":"concave_lens","source":"local","type":"rays","u":25.0})"},
        {"the number is sought beyond the phrase's words",
         "A convex mirror: the distance of the object is 40 cm; focal length 12.",
         R"({"f":12.0,"optic":"convex_mirror","source":"local","type":"rays","u":40.0})"},
        {"concave mirror without focal or image", "A concave mirror shines.", "none"},
        {"convex lens beats concave mirror", "A concave mirror and a convex lens form an image.",
         R"({"f":10.0,"optic":"convex_lens","source":"local","type":"rays","u":16.0})"},
        {"a minus sign separates", "A concave mirror, focal length -20 cm.",
         R"({"f":20.0,"optic":"concave_mirror","source":"local","type":"rays","u":32.0})"},
        {"point at either end", "Convex lens: focal length .5; placed at 7.",
         R"({"f":0.5,"optic":"convex_lens","source":"local","type":"rays","u":7.0})"},
        {"distance out of range does not fall back to placed at",
         "Convex lens, focal length 10, distance of 0 cm, placed at 30 cm.",
         R"({"f":10.0,"optic":"convex_lens","source":"local","type":"rays","u":16.0})"},
        {"no optic", "A prism splits the image.", "none"},
    };
    for (const Row& row : rows) {
        // The row name is added to any failure message, and EXPECT instead of ASSERT below lets
        // the remaining rows run after a failure.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(rays(row.page), row.expected);
    }
}

// The search starts at the first character of the phrase, not after it, so "x2y" yields 2. A piece
// of digits and points has to parse as a whole: "1.2.3" is skipped rather than read as 1.2, and
// the scan goes on to 4.5.
TEST(NumberAfterPhrase, FirstParsablePieceFromThePhraseOn) {
    struct Row {
        const char* name;
        // Owned text, unlike the pointers in the other tables, because two rows build theirs by
        // concatenation and a pointer into such a temporary would dangle once the table is built.
        std::string text;
        const char* phrase;
        std::optional<double> expected;
    };
    const Row rows[] = {
        {"no phrase", "nothing here 5", "focal", std::nullopt},
        {"lone points and 1.2.3 are passed over", "focal . .. 1.2.3 at 4.5 cm", "focal", 4.5},
        {"trailing point", "focal 5. cm", "focal", 5.0},
        {"numbers before the phrase do not count", "7 cm then focal 8", "focal", 8.0},
        {"the phrase's own digits count", "x2y stuff", "x2y", 2.0},
        {"no number after", "focal length of it", "focal", std::nullopt},
        {"thousands of digits are infinite", "focal 1" + std::string(400, '0'), "focal",
         std::numeric_limits<double>::infinity()},
        {"a long fraction is as good as zero", "focal ." + std::string(400, '0') + "1", "focal", 0.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The comparison is exact. A 1 with 400 zeros exceeds the largest double and arrives as
        // infinity, so a caller has to check the range itself; a 1 after 400 zeros behind the
        // point underflows to 0.0, which is still a number and not nullopt.
        EXPECT_EQ(detail::number_after_phrase(row.text, row.phrase), row.expected);
    }
}

TEST(Molecule, FormulaAndNamePasses) {
    struct Row {
        const char* name;
        const char* page;
        const char* expected;
    };
    // Occurrences are counted: one formula is enough, a name needs two. A name beats the best
    // formula only with a higher count, so 3 against 1 gives ethanol but 2 against 2 stays
    // benzene. Ties do not follow page order: "C2H6 C2H4" gives ethene although C2H6 is written
    // first.
    const Row rows[] = {
        {"ethanol once", "A compound: ethanol.", "none"},
        {"ethanol twice", "A compound: ethanol. More ethanol.",
         R"({"name":"Ethanol","smiles":"CCO","source":"local","type":"molecule"})"},
        {"methane once", "A compound: methane.", "none"},
        {"methane twice, no formula test for ch4", "The compound methane, CH4, or methane.",
         R"({"name":"Methane","smiles":"C","source":"local","type":"molecule"})"},
        {"the benzene formula passes", "The formula of benzene is C6H6",
         R"({"name":"Benzene","smiles":"c1ccccc1","source":"local","type":"molecule"})"},
        {"three names beat one formula", "Organic: C6H6; ethanol, ethanol, ethanol.",
         R"({"name":"Ethanol","smiles":"CCO","source":"local","type":"molecule"})"},
        {"equal counts keep the formula row", "Organic: C6H6 and C6H6; ethanol, ethanol.",
         R"({"name":"Benzene","smiles":"c1ccccc1","source":"local","type":"molecule"})"},
        {"white space inside a formula is removed", "Its structure: C 2 H 5 O H",
         R"({"name":"Ethanol","smiles":"CCO","source":"local","type":"molecule"})"},
        {"subscript two is removed, subscript five is not", "Its structure: C\u2082H\u2085OH", "none"},
        {"no gate word", "C6H6 and benzene, benzene", "none"},
        {"formula tie keeps the earlier row", "Bond: C2H6 C2H4",
         R"({"name":"Ethene","smiles":"C=C","source":"local","type":"molecule"})"},
        {"two names beat one formula of another molecule", "Bond: C2H4; ethanol ethanol",
         R"({"name":"Ethanol","smiles":"CCO","source":"local","type":"molecule"})"},
        {"a later name needs more than the count of the earlier one", "Compound: acetylene acetylene ethene ethene",
         R"({"name":"Ethene","smiles":"C=C","source":"local","type":"molecule"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(molecule(row.page), row.expected);
    }
}

TEST(Molecule, SquashRemovesWhiteSpaceAndSubscriptTwoOnly) {
    EXPECT_EQ(detail::squash_formula_text(" C\u2082 H\u2085\u00A0O\tH\u2003\n"), "CH\u2085OH");
}

TEST(Equation, LineTestsAndTexReplacements) {
    struct Row {
        const char* name;
        const char* page;
        const char* tex;  // nullptr: no equation
    };
    const Row rows[] = {
        {"superscript two", "E = mc\u00B2", "E = mc^2"},
        {"times sign keeps both spaces", "F = m \u00D7 a", "F = m \\times  a"},
        {"division, cube and dot", "y = x\u00B3 \u00F7 2\u00B7b", "y = x^3 \\div  2\\cdot b"},
        {"three long words", "Speed = distance / time", nullptr},
        {"one long word", "Speed = d / t", "Speed = d / t"},
        {"too short", "x=5", nullptr},
        {"five bytes", "x = 5", "x = 5"},
        {"no letter on the left", "1 + 1 = 2", nullptr},
        {"two equals signs", "a = b = c", nullptr},
        {"left side of 12 bytes", "Density (kg) = m / V", "Density (kg) = m / V"},
        {"left side of 14 bytes", "Density (g/cm) = m / V", nullptr},
        {"percent sign", "p = 5%", nullptr},
        {"degree sign", "t = 30\u00B0", nullptr},
        {"greek and root", "\u03BB = \u221A(\u03C0\u03B8)", "\u03BB = \u221A(\u03C0\u03B8)"},
        {"49 bytes", "y = a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a", nullptr},
        {"48 bytes", "y = a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+aa+a", "y = a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+aa+a"},
        {"right side without a letter or digit", "ab = ()", nullptr},
        {"the first passing line, trimmed", "Speed = distance / time\n  v = u + at \r\nF = ma", "v = u + at"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The tex goes through the serialiser so that its backslashes are escaped as in the real
        // result; pasting it in raw would make the rows with \times or \cdot fail.
        const std::string expected =
            row.tex ? R"({"source":"local","tex":)" + base::json::to_json(std::string(row.tex)) + R"(,"type":"equation"})"
                    : "none";
        EXPECT_EQ(equation(row.page), expected);
    }
}

}  // namespace
