// The local diagram builder: search text, topic scan, the order of its tests and the cut to two,
// numbered steps and arrow lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtime/diagram/detail/local.h"
#include "runtime/diagram/local.h"

namespace {

using diagram::Json;

// The specs in their stored form: one compact text per spec, keys in byte order.
std::string built(std::string_view page) { return base::json::to_json(diagram::build_local_diagram(page)); }

// The types of the specs, in order, joined by spaces; the template id follows a colon.
std::string kinds(std::string_view page) {
    std::string out;
    for (const Json& spec : diagram::build_local_diagram(page)) {
        // A page without specs gives an empty string, which the rows below use for "no diagram".
        if (!out.empty()) out += ' ';
        out += spec["type"].get<std::string>();
        if (spec.contains("id")) out += ":" + spec["id"].get<std::string>();
    }
    return out;
}

std::vector<std::string> steps(std::string_view text) { return diagram::detail::numbered_steps(text); }

// Only the line feed turns into a space; the tab and the carriage return stay as they are. The
// added leading space lets a search for " eye" find the word at the very start of a page, where
// nothing stands before it.
TEST(LocalSearchText, LowerCasesJoinsLinesAndLeadsWithASpace) {
    EXPECT_EQ(diagram::local_search_text(""), " ");
    EXPECT_EQ(diagram::local_search_text("Eye\nLENS\tX\r\n"), " eye lens\tx\r ");
    // Full case mapping: the dotted capital I becomes two scalars, final sigma is kept.
    EXPECT_EQ(diagram::local_search_text("\u0130 \u039F\u0394\u039F\u03A3"), " i\u0307 \u03BF\u03B4\u03BF\u03C2");
}

// The texts are compared whole, so key order and highlight order both count. Highlights follow the
// topic's own row order and not the page: the animal-cell page names the nucleus last, yet it
// comes first. Distinct rows are counted, not hits: five times nucleus plus cytoplasm makes two
// rows, too few for a cell, while one row is enough for the heart.
TEST(LocalDiagram, ThePartsPageNamesAreHighlightedInRowOrder) {
    struct Row {
        const char* name;
        const char* page;
        const char* expected;
    };
    const Row rows[] = {
        {"heart and aorta", "The heart pumps blood into the aorta.",
         R"([{"highlight":["aorta"],"id":"heart","source":"local","type":"template"}])"},
        {"nothing", "", "[]"},
        {"plain prose", "Once upon a time there was a quiet village.", "[]"},
        {"animal cell, all twelve keywords, eight kept",
         "Peroxisome, nucleolus, cytoplasm and the plasma membrane of the cell; a centriole, the centrosome, a "
         "lysosome, the endoplasmic reticulum, golgi bodies, a ribosome, mitochondria and the nucleus.",
         R"([{"highlight":["nucleus","mitochondrion","ribosomes","golgi_apparatus","rough_er","lysosome",)"
         R"("centrosome","plasma_membrane"],"id":"animal_cell","source":"local","type":"template"}])"},
        {"rows are counted once however often they occur",
         "The nucleus, the nucleus, the nucleus, the nucleus, the nucleus and the cytoplasm of a cell.", "[]"},
        {"atrial matches atria, mitral valve listed once at the earlier row",
         "Cardiac muscle: atrial walls, the mitral or bicuspid valve.",
         R"([{"highlight":["left_atrium","mitral_valve"],"id":"heart","source":"local","type":"template"}])"},
        {"neuron needs two rows", "A neuron has an axon.", "[]"},
        {"neuron with two rows", "A neuron has an axon and dendrites.",
         R"([{"highlight":["dendrites","axon"],"id":"neuron","source":"local","type":"template"}])"},
        {"a gate word is needed", "The aorta and the ventricle.", "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(built(row.page), row.expected);
    }
}

// A topic takes part only when its gate word is on the page, and a later topic needs strictly more
// matching rows to displace an earlier one. Heart with aorta and septum against eye with iris and
// pupil is 2 to 2 and stays heart; adding sclera makes it 2 to 3 and the eye wins.
TEST(LocalDiagram, TheTopicWithMostRowsWinsAndTiesKeepTheEarlierOne) {
    struct Row {
        const char* name;
        const char* page;
        const char* kinds;
    };
    // The gate rows rest on the search text: a line feed before Eye has become a space and so
    // passes, while a tab is kept and fails the gate. Once the gate is passed, one row is enough
    // for the eye, as "Eye: iris." shows.
    const Row rows[] = {
        {"two heart rows, two eye rows: heart comes first", "The heart: aorta, septum. The eye: iris, pupil.",
         "template:heart"},
        {"three eye rows beat two heart rows", "The heart: aorta, septum. The eye: iris, pupil, sclera.",
         "template:eye"},
        {"four animal rows beat three plant rows",
         "A plant cell has a cell wall, a chloroplast and a vacuole; also a nucleus, cytoplasm, a ribosome and "
         "mitochondria.",
         "template:animal_cell"},
        {"Eye as the first word passes the gate", "Eye: iris and pupil.", "template:eye"},
        {"Eye after a line feed passes the gate", "Look.\nEye: iris.", "template:eye"},
        {"grey does not pass the eye gate", "A grey iris and a pupil.", ""},
        {"a tab before eye does not pass the gate", "Look:\teye iris.", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kinds(row.page), row.kinds);
    }
}

// The rows fix the order: template, parts and tree come before the cycle, and the flowchart comes
// before rays, molecule and equation. The cut to two drops the later kinds, so moving a test
// changes which diagrams a crowded page keeps.
TEST(LocalDiagram, TestsRunInOrderAndTheListIsCutToTwo) {
    struct Row {
        const char* name;
        const char* page;
        const char* kinds;
    };
    // A cycle takes its items from numbered steps or from an arrow line. Nine steps are too many
    // for a cycle but within the ten that numbered_steps returns, so "A cycle process" falls
    // through to the flowchart, and without a procedure word nothing is left. A short arrow line
    // does not end the search: A -> B is passed over and the three-item line below it is used.
    const Row rows[] = {
        {"topic and template leave no room for the rest",
         "The liver and the heart: aorta. The water cycle:\nEvaporation -> Condensation -> Precipitation\n"
         "A convex lens forms an image. E = mc\u00B2",
         "template:heart parts"},
        {"two templates fill the list; the cycle is cut", "Liver cells and the blastocyst; the cycle of life.\n"
                                                          "a -> b -> c",
         "parts tree"},
        {"a cycle from numbered steps", "The cell cycle\n1. Grow the cell\n2. Copy the DNA\n3. Divide it",
         "cycle"},
        {"a cycle from the first arrow line of 3 to 8 items",
         "The water cycle.\nA -> B\nEvaporation -> Condensation -> Precipitation",
         "cycle"},
        {"cycle without the leading space is no cycle", "Bicycle parts\nframe -> wheel -> chain", ""},
        {"nine numbered steps, no arrow line: a flowchart, not a cycle",
         "A cycle process\n1. aaaa\n2. bbbb\n3. cccc\n4. dddd\n5. eeee\n6. ffff\n7. gggg\n8. hhhh\n9. iiii",
         "flowchart"},
        {"nine numbered steps without a procedure word: nothing",
         "A cycle\n1. aaaa\n2. bbbb\n3. cccc\n4. dddd\n5. eeee\n6. ffff\n7. gggg\n8. hhhh\n9. iiii", ""},
        {"flowchart then ray diagram",
         "Method\nStep 1: Place the convex lens\nStep 2: Find the image\nStep 3: Measure the focal length",
         "flowchart rays"},
        {"ray, molecule and equation: the equation is not reached",
         "A convex lens forms an image. The compound ethanol; more ethanol.\nE = mc\u00B2", "rays molecule"},
        {"molecule then equation", "The formula of benzene is C6H6.\nv = u + at", "molecule equation"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kinds(row.page), row.kinds);
    }
}

TEST(LocalDiagram, CycleAndFlowchartCarryTheirSteps) {
    EXPECT_EQ(built("The water cycle\nEvaporation \u2192 Condensation \u2192 Precipitation\n"),
              R"([{"source":"local","steps":["Evaporation","Condensation","Precipitation"],"type":"cycle"}])");
    // Numbering styles may change from line to line as long as the numbers run on. The full stop
    // after "Heat the mixture" is dropped, and "Filter it; keep the liquid" ends at the semicolon.
    EXPECT_EQ(built("Procedure\nStep 1: Heat the mixture.\nStep 2 - Filter it; keep the liquid\n3) Let the filtrate cool"),
              R"([{"source":"local","steps":["Heat the mixture","Filter it","Let the filtrate cool"],)"
              R"("type":"flowchart"}])");
}

TEST(LocalDiagram, InvalidUtf8IsReadLossily) {
    // The byte C3 would open a two-byte character, but a space follows, so it alone becomes U+FFFD
    // and the space survives. FF and FE cannot occur in UTF-8 at all and must not hide the heart
    // keywords around them.
    const std::string page = "The heart \xFF\xFE pumps into the aorta.\nStep 1: a\xC3 bcd\nStep 2: efgh\nStep 3: ijkl";
    const auto specs = diagram::build_local_diagram(page);
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[1]["steps"][0], "a\uFFFD bcd");
    // dump() throws on invalid UTF-8 by default, so raw bytes left in a step would make the spec
    // impossible to write out.
    for (const Json& spec : specs) EXPECT_TRUE(diagram::normalize_diagram_spec(spec)) << spec.dump();
}

// The scan waits for one number at a time, starting at 1, and moves on only when a line with that
// number is accepted. If step 1 is refused, as "Step1 Heat it" and the three-byte "1. Mix" are,
// steps 2 and 3 cannot match and the result is empty.
TEST(NumberedSteps, PrefixesNumberingAndCuts) {
    struct Row {
        const char* name;
        const char* text;
        std::vector<std::string> expected;
    };
    // The list is all or nothing: eleven steps give an empty result and not the first ten. The
    // minimum of four bytes is checked before the cut at the semicolon, so ";abcd" is accepted and
    // then becomes an empty step. The limit of sixty counts characters; measured in bytes, the row
    // of two-byte letters would be cut at about half.
    const Row rows[] = {
        {"the three prefixes of the example",
         "Step 1: Heat the mixture.\nStep 2 - Filter it; keep the liquid\n3) Let the filtrate cool",
         {"Heat the mixture", "Filter it", "Let the filtrate cool"}},
        {"parenthesised numbers and upper-case STEP", "(1) Mix well\nSTEP 2: Stir it\n  (3)   Pour it out  \r",
         {"Mix well", "Stir it", "Pour it out"}},
        {"three-byte steps keep the numbering waiting", "1. Mix\n2. Stir\n3. Pour", {}},
        {"a digit after the prefix is no step", "1.5 litres of water\n1. Take water\n2. Boil it\n3. Cool it",
         {"Take water", "Boil it", "Cool it"}},
        {"Step1 does not match", "Step1 Heat it\nStep 2 Boil it\nStep 3 Cool it", {}},
        {"lines between steps are skipped", "Intro text\n1. Alpha one\nnoise\n2. Beta two\n\n3. Gamma three",
         {"Alpha one", "Beta two", "Gamma three"}},
        {"two steps are too few", "1. Alpha one\n2. Beta two", {}},
        {"ten steps are the most",
         "1. aaaa\n2. bbbb\n3. cccc\n4. dddd\n5. eeee\n6. ffff\n7. gggg\n8. hhhh\n9. iiii\n10. jjjj",
         {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjjj"}},
        {"eleven steps give none",
         "1. aaaa\n2. bbbb\n3. cccc\n4. dddd\n5. eeee\n6. ffff\n7. gggg\n8. hhhh\n9. iiii\n10. jjjj\n11. kkkk", {}},
        {"a step cut to nothing still counts", "Step 1: ;abcd\nStep 2: efgh\nStep 3: ijkl", {"", "efgh", "ijkl"}},
        {"sixty characters kept",
         "1. \u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
         "\u00E9\u00E9\u00E9\u00E9 \u00E9\u00E9\u00E9\u00E9XYZ\n2. bbbb\n3. cccc",
         {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
          "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
          "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
          "\u00E9\u00E9\u00E9\u00E9 \u00E9\u00E9\u00E9\u00E9",
          "bbbb", "cccc"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(steps(row.text), row.expected);
    }
}

// The split is at > and at the Unicode arrow; blanks and dashes are then stripped from both ends
// of a piece, which removes what is left of ->. A dash inside stays, so "--a-- >> - > b-c ->"
// gives a and b-c. An over-long piece is dropped whole, not shortened.
TEST(ArrowLineItems, SplitsAtBothArrowsAndDropsLongAndEmptyPieces) {
    struct Row {
        const char* name;
        const char* line;
        std::vector<std::string> expected;
    };
    // A line without an arrow comes back as one item, so a caller has to check the count before
    // treating the items as a chain.
    const Row rows[] = {
        {"two-character arrows leave their dash behind, which goes",
         "Evaporation -> Condensation -> Precipitation -> Collection",
         {"Evaporation", "Condensation", "Precipitation", "Collection"}},
        {"unicode arrows", "Egg\u2192Larva \u2192 Pupa\u2192 Adult", {"Egg", "Larva", "Pupa", "Adult"}},
        {"dashes at both ends and empty pieces", "--a-- >> - > b-c ->", {"a", "b-c"}},
        {"a 40-byte piece is dropped, 39 kept",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa > bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
         {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}},
        {"no arrow: the line is one item", "  just words  ", {"just words"}},
        {"empty line", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(diagram::detail::arrow_line_items(row.line), row.expected);
    }
}

}  // namespace
