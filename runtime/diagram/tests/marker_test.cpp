/*
 * Checks how a diagram is taken out of running text: the marker and the object after it are split
 * from the spoken words, a growing text is held back where a marker could be starting, the object
 * is parsed strictly, its anchor is matched to a sentence, and text values are clipped. The table
 * tests walk their own cases and share no state, so cases can be added or moved freely. Absent
 * results are compared as empty optionals, which keeps "nothing found" apart from an empty text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace {

using diagram::Json;

// Spoken text loses trailing white space only when a marker is found; without one the input comes
// back unchanged. The object is found by counting braces outside double-quoted strings, not by
// parsing, so {'k':'}'} ends at its first closing brace and gives {'k':'}. If the braces do not
// close there is no object, but the spoken part is still cut.
TEST(SplitDiagramMarker, CutsSpokenTextAndFirstBalancedObject) {
    struct Case {
        const char* name;
        std::string text;
        std::string spoken;
        std::optional<std::string> object;
    };
    // A backslash inside a string covers the character after it. An escaped quote therefore does
    // not end the string, and a brace behind it is not counted, whereas an escaped backslash uses
    // up its pair and the next quote does end the string.
    const std::vector<Case> cases = {
        {"sentence, line break, marker, blank, object", "The heart pumps blood.\n@@DIAGRAM {\"t\":\"flow\"}",
         "The heart pumps blood.", "{\"t\":\"flow\"}"},
        {"no marker keeps everything", "  Hello there. \n\n", "  Hello there. \n\n", std::nullopt},
        {"marker first", "@@DIAGRAM{\"t\":\"eq\"}", "", "{\"t\":\"eq\"}"},
        {"brace inside a string", "Hi @@DIAGRAM: {\"l\":\"a } b\",\"x\":{\"y\":1}} words after",
         "Hi", "{\"l\":\"a } b\",\"x\":{\"y\":1}}"},
        {"escaped quote stays inside the string", "A @@DIAGRAM {\"l\":\"say \\\"}\\\" now\"} tail", "A",
         "{\"l\":\"say \\\"}\\\" now\"}"},
        {"escaped backslash ends the string", "A @@DIAGRAM {\"l\":\"c:\\\\\"} tail", "A", "{\"l\":\"c:\\\\\"}"},
        {"stream ends inside the object", "Text.\n@@DIAGRAM {\"t\":\"tree\",\"r\":{", "Text.", std::nullopt},
        {"no opening brace", "Text. @@DIAGRAM none here", "Text.", std::nullopt},
        {"two objects: the first wins", "X @@DIAGRAM {\"a\":1} {\"b\":2} @@DIAGRAM {\"c\":3}", "X", "{\"a\":1}"},
        {"single quotes mean nothing", "X @@DIAGRAM {'k':'}'}", "X", "{'k':'}"},
        {"lower-case marker is no marker", "X @@diagram {\"a\":1}", "X @@diagram {\"a\":1}", std::nullopt},
        {"trailing unicode white space trimmed", "Done.\u00a0\u2003\r\n@@DIAGRAM{}", "Done.", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto split = diagram::split_diagram_marker(c.text);
        EXPECT_EQ(split.spoken, c.spoken);
        EXPECT_EQ(split.object, c.object);
    }
}

// The result is the number of leading bytes that can be released, not the number held back. "a @@"
// gives 2, as @@ may still grow into the marker, while "x @@DIAX" gives all 8 because the X rules
// that out. A whole marker is held from its first byte.
TEST(DiagramMarkerHoldback, HoldsBackWhatCouldStartTheMarker) {
    const std::string sentence = "Cells divide.";  // 13 bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {"sentence and five marker bytes", sentence + "@@DIA", 13},
        {"sentence, whole marker and brace", sentence + "@@DIAGRAM{", 13},
        {"sentence and eight marker bytes", sentence + "@@DIAGRA", 13},
        {"sentence alone", sentence, 13},
        {"single at sign", "@", 0},
        {"empty", "", 0},
        {"at sign in the middle", "mail me @ home", 14},
        {"trailing at sign held one byte", "a@", 1},
        {"double at held two", "a @@", 2},
        {"partial that breaks off", "x @@DIAX", 8},
        {"later marker after an earlier partial", "@@D and @@DIAGRAM", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagram::diagram_marker_holdback(c.text), c.expected);
    }
}

// The object must fill the text apart from space, tab, carriage return and line feed; a form feed
// is not JSON white space, so it counts as trailing text. The array row is valid JSON and is
// refused all the same.
TEST(ParseDiagramJson, ReadsExactlyOneValue) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string flow = R"({"t":"flow","s":["a","b"]})";
    const std::vector<Case> cases = {
        {"plain object", flow, true},
        {"white space around", " \t\r\n" + flow + " \n\t\r", true},
        {"text after the object", flow + " ok", false},
        {"second object after", flow + flow, false},
        {"form feed after the object", flow + "\f", false},
        {"single quotes", R"({'t':'flow','s':['a','b']})", false},
        {"unquoted keys", R"({t:"flow",s:["a","b"]})", false},
        {"byte-order mark", "\xEF\xBB\xBF" + flow, false},
        {"invalid UTF-8 in a string", "{\"t\":\"flow\",\"s\":[\"a\xC3\",\"b\"]}", false},
        {"lone surrogate escape", R"({"t":"flow","s":["\ud800","b"]})", false},
        {"number too large for a double", R"({"t":"flow","s":["a","b"],"z":1e400})", false},
        {"comments are not JSON", R"({"t":"flow",/*x*/"s":["a","b"]})", false},
        {"empty", "", false},
        {"array at top level", R"([{"t":"flow","s":["a","b"]}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagram::parse_diagram_json(c.text).has_value(), c.accepted);
    }
}

// Puts a flowchart spec `levels` containers deep: the spec at level 1, then arrays around it.
std::string nested_spec(std::size_t levels) {
    std::string text = R"({"t":"flow","s":["a","b"],"deep":)";
    // The object itself is level 1, so 127 levels take 126 arrays. levels must be at least 1, or
    // the subtraction wraps round to a huge count.
    const std::size_t arrays = levels - 1;
    text += std::string(arrays, '[') + std::string(arrays, ']') + "}";
    return text;
}

TEST(ParseDiagramJson, NestingOf127IsReadAnd128IsRefused) {
    EXPECT_TRUE(diagram::parse_diagram_json(nested_spec(127)).has_value());
    EXPECT_FALSE(diagram::parse_diagram_json(nested_spec(128)).has_value());
}

// A parser that called itself for each level without a limit could crash the test program here
// instead of returning nothing.
TEST(ParseDiagramJson, HugeNestingIsRefusedWithoutExhaustingTheStack) {
    EXPECT_FALSE(diagram::parse_diagram_json(std::string(100000, '[')).has_value());
    EXPECT_FALSE(diagram::parse_diagram_json(std::string(100000, '[') + std::string(100000, ']')).has_value());
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(diagram::parse_diagram_json(objects).has_value());
}

TEST(ParseDiagramJson, DuplicateKeysKeepTheLast) {
    const auto spec = diagram::parse_diagram_json(R"({"t":"eq","tex":"a","tex":"b"})");
    ASSERT_TRUE(spec);
    EXPECT_EQ((*spec)["tex"], "b");
}

// The score is the share of the anchor's words found in the sentence, with words shorter than
// three bytes left out. "DNA is a polymer" leaves DNA and polymer, so one hit is 1/2 and passes;
// "the left ventricle" with only "the" found is 1/3 and fails. As length is in bytes, the two
// Cyrillic letters of "мы" take four and count.
TEST(MatchAnchorSentence, PicksTheEarliestBestSentenceAtHalfOrMore) {
    struct Case {
        const char* name;
        std::vector<std::string> sentences;
        std::optional<std::string> anchor;
        std::optional<std::size_t> expected;
    };
    const std::vector<std::string> heart = {"Blood enters the atria.", "The left ventricle pumps blood to the body."};
    const std::vector<Case> cases = {
        {"left ventricle", heart, "the left ventricle", 1},
        {"one third is not enough", {"The atria fill first."}, "the left ventricle", std::nullopt},
        {"half is enough", {"Genes are made of DNA."}, "DNA is a polymer", 0},
        {"ties go to the earliest", {"Plants grow.", "Plants grow tall."}, "plants grow", 0},
        {"short words only", {"It is so."}, "it is a of", std::nullopt},
        {"punctuation only", {"Yes."}, "... !!", std::nullopt},
        {"no anchor", heart, std::nullopt, std::nullopt},
        {"no sentences", {}, "left ventricle", std::nullopt},
        {"upper-case sentence", {"THE LEFT VENTRICLE."}, "left ventricle", 0},
        {"words compare after lower-casing only", {"DIE STRASSE IST LANG."}, "Straße Weg", std::nullopt},
        {"two-letter word of two-byte letters counts", {"Это мы."}, "мы", 0},
        {"a single three-byte character counts", {"水 is water"}, "水", 0},
        {"repeated anchor words count twice", {"cell wall", "membrane"}, "cell cell membrane", 0},
        {"digits are word characters", {"In 1914 the war began."}, "1914 war", 0},
        {"share zero never wins", {"nothing here"}, "left ventricle", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> anchor;
        // The view borrows the string held in the case, which outlives the call.
        if (c.anchor) anchor = *c.anchor;
        EXPECT_EQ(diagram::match_anchor_sentence(c.sentences, anchor), c.expected);
    }
}

// Controls are removed before the length check, so they do not use up the limit. A text over the
// limit keeps limit - 1 characters plus the ellipsis: "Mitochondria" at 5 becomes "Mito…", five in
// all. Values that are not strings give nothing; they are not converted.
TEST(ClipTextValue, TrimsDropsControlsAndShortens) {
    struct Case {
        const char* name;
        Json value;
        std::size_t limit;
        std::optional<std::string> expected;
    };
    // The literal "\x04" "cd" is split because c and d are hex digits and would otherwise be read
    // as part of the escape.
    const std::vector<Case> cases = {
        {"over-long text", "  Mitochondria  ", 5, "Mito\u2026"},
        {"fits exactly", "Cell", 5, "Cell"},
        {"limit equals length", "Cells", 5, "Cells"},
        {"blanks only", " \t \u3000", 5, std::nullopt},
        {"number", 42, 5, std::nullopt},
        {"null", nullptr, 5, std::nullopt},
        {"array", Json::array({"a"}), 5, std::nullopt},
        {"tab inside removed", "A\tB", 5, "AB"},
        {"C1 control removed", "A\u0085B\u007fC", 5, "ABC"},
        {"counts scalar values", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u2026"},
        {"emoji are one character each", "\U0001F600\U0001F600\U0001F600", 3, "\U0001F600\U0001F600\U0001F600"},
        {"control characters only", "\x01\x02", 5, std::nullopt},
        {"controls do not count towards the limit", "ab\x01\x02\x03\x04" "cd", 4, "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagram::clip_text_value(&c.value, c.limit), c.expected);
    }
    EXPECT_EQ(diagram::clip_text_value(nullptr, 5), std::nullopt);
}

}  // namespace
