/*
 * Pins down how a loosely written spec becomes its stored form, or is refused with an empty
 * optional. The input may use short keys, aliases and mixed case; the result carries the full kind
 * name under type and keeps only the keys that are known. Most checks parse a JSON text, normalise
 * it and compare either the type or the whole compact text, where key order and number format
 * count too. The last test feeds results back in, since a stored spec has to pass the same
 * function unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace {

using diagram::Json;

// Json::parse throws on malformed text, so a typo in a test input shows up as an exception and not
// as a refused spec.
std::optional<Json> normalize(const char* text) { return diagram::normalize_diagram_spec(Json::parse(text)); }

std::string compact(const Json& value) { return value.dump(); }

// The word is trimmed and folded to lower case for ASCII only, but blanks inside it are kept, so "
// MindMap " is known and "mind map" is not. If t is present it decides alone: a null or numeric t
// refuses the spec even when type holds a good word.
TEST(NormalizeDiagramSpec, ResolvesKindWords) {
    struct Case {
        const char* name;
        const char* input;
        std::optional<std::string> type;
    };
    const std::vector<Case> cases = {
        {"Flow in any case", R"({"t":"Flow","s":["a","b"]})", "flowchart"},
        {"MindMap with spaces", R"({"t":" MindMap ","r":{"l":"x","c":["y",{"l":"z"}]}})", "mindmap"},
        {"mind map with a space", R"({"t":"mind map","r":{"l":"x","c":[{"l":"z"}]}})", std::nullopt},
        {"line chart with a space", R"({"t":"line chart","v":[1,2]})", std::nullopt},
        {"line_chart", R"({"t":"line_chart","v":[1,2]})", "chart"},
        {"type alone", R"({"type":"tree","r":{"l":"x","c":[{"l":"z"}]}})", "tree"},
        {"t null beside type", R"({"t":null,"type":"tree","r":{"l":"x","c":[{"l":"z"}]}})", std::nullopt},
        {"t wins over type", R"({"t":"eq","type":"tree","tex":"x"})", "equation"},
        {"t not a text", R"({"t":3,"tex":"x"})", std::nullopt},
        {"blank t", R"({"t":"  ","tex":"x"})", std::nullopt},
        {"unknown word", R"({"t":"diagram","tex":"x"})", std::nullopt},
        {"non-ASCII upper case is not folded", R"({"t":"EQUATİON","tex":"x"})", std::nullopt},
        {"3d", R"({"t":"3D","q":"heart"})", "model3d"},
        {"2x2", R"({"t":"2X2","q":[["a"],["b"],["c"],["d"]]})", "matrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = normalize(c.input);
        ASSERT_EQ(spec.has_value(), c.type.has_value());
        if (spec) {
            EXPECT_EQ((*spec)["type"], *c.type);
        }
    }
}

TEST(NormalizeDiagramSpec, EveryAliasNamesItsKind) {
    for (const auto& alias : diagram::KIND_ALIASES) {
        SCOPED_TRACE(std::string(alias.word));
        EXPECT_EQ(diagram::kind_from_word(alias.word), alias.kind);
    }
    // The loop relies on the kinds being numbered from 0 without gaps and on Circuit being the
    // last; a kind added after it needs a new bound here. Each kind's own name must be an accepted
    // word, because stored specs carry that name and are read again.
    for (int k = 0; k <= static_cast<int>(diagram::DiagramKind::Circuit); ++k) {
        const auto kind = static_cast<diagram::DiagramKind>(k);
        EXPECT_EQ(diagram::kind_from_word(diagram::kind_name(kind)), kind);
    }
}

// The short key wins by being present, not by having a usable value: "a":null hides
// "anchor":"heart", and the result has no anchor.
TEST(NormalizeDiagramSpec, CommonKeys) {
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a null hides anchor", R"({"t":"eq","tex":"x","a":null,"anchor":"heart"})", R"({"tex":"x","type":"equation"})"},
        {"a wins over anchor", R"({"t":"eq","tex":"x","a":"one","anchor":"two"})",
         R"({"anchor":"one","tex":"x","type":"equation"})"},
        {"anchor alone", R"({"t":"eq","tex":"x","anchor":" two "})", R"({"anchor":"two","tex":"x","type":"equation"})"},
        {"unknown keys dropped", R"({"t":"eq","tex":"x","source":"local","extra":[1],"type":"eq"})",
         R"({"tex":"x","type":"equation"})"},
        {"name is no title outside svg", R"({"t":"eq","tex":"x","name":"N"})", R"({"tex":"x","type":"equation"})"},
        {"title kept", R"({"t":"eq","tex":"x","title":" T "})", R"({"tex":"x","title":"T","type":"equation"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = normalize(c.input);
        ASSERT_TRUE(spec);
        EXPECT_EQ(compact(*spec), c.expected);
    }
}

TEST(NormalizeDiagramSpec, ClipsTitleAndAnchor) {
    Json input = {{"t", "eq"}, {"tex", "x"}, {"title", std::string(100, 'T')}, {"a", std::string(130, 'a')}};
    const auto spec = diagram::normalize_diagram_spec(input);
    ASSERT_TRUE(spec);
    // The ellipsis counts towards the limit: 69 letters plus one make 70 for the title, and 119
    // plus one make 120 for the anchor.
    EXPECT_EQ((*spec)["title"], std::string(69, 'T') + "\u2026");
    EXPECT_EQ((*spec)["anchor"], std::string(119, 'a') + "\u2026");
}

TEST(NormalizeDiagramSpec, RefusesWhatIsNotAnObject) {
    for (const char* text : {R"([{"t":"eq","tex":"x"}])", R"("eq")", "42", "null", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(normalize(text));
    }
}

TEST(NormalizeDiagramSpec, NeverChangesItsInput) {
    const Json input = Json::parse(R"({"t":"template","id":"unknown thing","a":"x","hl":["a"]})");
    const Json copy = input;
    ASSERT_TRUE(diagram::normalize_diagram_spec(input));
    EXPECT_EQ(input, copy);
}

// An svg spec whose compact text is exactly `bytes` long.
Json svg_spec_of_size(std::size_t bytes) {
    // Normalises an empty frame first to learn what the keys and quotes cost, then pads with bytes
    // - base letters x, each one byte in the output. bytes must not be below that base size, or
    // the unsigned subtraction wraps.
    const std::string frame = "<svg></svg>";
    Json input = {{"t", "svg"}, {"svg", frame}};
    const std::size_t base = compact(*diagram::normalize_diagram_spec(input)).size();
    input["svg"] = "<svg>" + std::string(bytes - base, 'x') + "</svg>";
    return input;
}

TEST(NormalizeDiagramSpec, SizeLimitIsOnTheCompactText) {
    const auto exact = diagram::normalize_diagram_spec(svg_spec_of_size(32000));
    ASSERT_TRUE(exact);
    EXPECT_EQ(compact(*exact).size(), 32000u);
    EXPECT_FALSE(diagram::normalize_diagram_spec(svg_spec_of_size(32001)));

    // Escapes count as written: 16000 line feeds take 32000 bytes.
    Json escaped = {{"t", "svg"}, {"svg", "<svg>" + std::string(16000, '\n') + "</svg>"}};
    // Counted unescaped, this text would be little more than 16000 bytes and would pass; it is
    // refused only because each line feed is written as two characters.
    EXPECT_FALSE(diagram::normalize_diagram_spec(escaped));
}

// The first pass turns short keys and aliases into the stored ones, and the second must accept
// those and change nothing. A new kind or key needs an input here, or a stored name that the
// normaliser cannot read back goes unnoticed.
TEST(NormalizeDiagramSpec, StoredSpecsNormaliseToThemselves) {
    const std::vector<const char*> inputs = {
        R"({"t":"chart","k":"pie","l":["a","b"],"v":[1,2],"unit":"kg","a":"x","title":"T"})",
        R"({"t":"tree","r":{"l":"root","n":"note","c":[{"l":"a"},{"l":"b","c":[{"name":"c"}]}]}})",
        R"({"t":"forces","f":[{"deg":-90,"l":"W","m":5}],"incline":30})",
        R"({"t":"plot","fx":["x^2"],"pts":[[1,2],["3","4"]],"x":[0,10],"xlabel":"t"})",
        R"({"t":"rays","o":"Convex Lens"})",
        R"({"t":"econ","shift":"DEMAND_LEFT","xlabel":"Q"})",
        R"({"t":"template","id":"Human-Heart","hl":["aorta"],"lb":["x"]})",
        R"({"t":"table","h":["a","b"],"r":[[1,null]]})",
        R"({"t":"cycle","s":["a","b","c"]})",
        R"({"t":"matrix","q":[["a",["x"]],["b"],["c"],["d"]],"x":"X"})",
        R"({"t":"venn","s":["A",{"l":"B","i":["x"]}],"common":["y"]})",
        R"({"t":"timeline","ev":[{"d":1914,"l":"War"},["1918","Peace"]]})",
        R"({"t":"molecule","s":" CCO ","n":"Ethanol"})",
        R"({"t":"circuit","i":[{"k":"battery"},{"par":[{"k":"bulb","l":"L1"},{"k":"bulb"}]}]})",
        R"({"t":"parts","c":"Cell","p":["wall",{"l":"nucleus","n":"control"}]})",
        R"({"t":"model3d","topic":"heart"})",
        R"({"t":"svg","svg":"<svg><rect/></svg>","name":"Box"})",
        R"({"t":"figure","q":"volcano"})",
    };
    for (const char* text : inputs) {
        SCOPED_TRACE(text);
        const auto first = normalize(text);
        ASSERT_TRUE(first);
        const auto second = diagram::normalize_diagram_spec(*first);
        ASSERT_TRUE(second);
        // Comparing text is stricter than comparing Json values, where 1 and 1.0 are equal.
        EXPECT_EQ(compact(*second), compact(*first));
    }
}

}  // namespace
