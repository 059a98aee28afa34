/*
 * Runs whole marker objects through normalize_diagram_spec and compares the compact text of the
 * spec that comes out. The word under "t" picks the kind, often through an alias, and the result
 * carries the fixed kind name under "type"; the rules of that kind then fill in defaults, clamp or
 * cut values, or refuse the object. The tables are grouped by kind and share one checker. Inputs
 * that are too long or repetitive to write out are built in code, and the circuit test also calls
 * the item normaliser directly to watch its budget.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace {

using diagram::Json;

struct Case {
    const char* name;
    const char* input;
    const char* expected;  // compact text of the result, or nullptr when refused
};

// Both branches rest on how the macros work: the dump in the refusal branch is evaluated only on
// failure, when a spec exists, and ASSERT_TRUE returns before an empty optional is dereferenced. A
// failed ASSERT ends this table but not the test that called it.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = diagram::normalize_diagram_spec(Json::parse(c.input));
        if (c.expected == nullptr) {
            EXPECT_FALSE(spec) << spec->dump();
        } else {
            ASSERT_TRUE(spec);
            EXPECT_EQ(spec->dump(), c.expected);
        }
    }
}

TEST(KindRules, Equation) {
    // The alias that is present first wins even if its value is null, so "tex":null refuses the
    // object although "e" has text. A text of control characters alone counts as blank.
    check_cases({
        {"e alias", R"({"t":"math","e":"E=mc^2"})", R"({"tex":"E=mc^2","type":"equation"})"},
        {"tex null hides e", R"({"t":"eq","tex":null,"e":"x"})", nullptr},
        {"blank tex", R"({"t":"eq","tex":"  "})", nullptr},
        {"tex of control characters only", R"({"t":"eq","tex":"\u0001\u0002"})", nullptr},
    });
}

TEST(KindRules, Chart) {
    // The chart kind comes only from "k" or "kind", compared without regard to case but not
    // trimmed: "PIE" works, " pie" falls back to bar, and "t":"pie" does not make a pie. A "k"
    // that is no text still hides "kind". Only the first twelve values are read, and two must be
    // numbers: in the row with letters just the 1 falls within the twelve, so the 3 and 4 behind
    // them cannot save the chart.
    check_cases({
        {"pie word without k is a bar chart", R"({"t":"pie","v":[1,2]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,2.0]})"},
        {"PIE in capitals", R"({"t":"chart","k":"PIE","v":[1,2]})",
         R"({"kind":"pie","labels":[],"type":"chart","values":[1.0,2.0]})"},
        {"pie after a blank is bar", R"({"t":"chart","k":" pie","v":[1,2]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,2.0]})"},
        {"k not a text", R"({"t":"chart","k":3,"kind":"line","v":[1,2]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,2.0]})"},
        {"negative pie refused", R"({"t":"chart","k":"pie","v":[1,-2]})", nullptr},
        {"negative bar kept", R"({"t":"chart","k":"bar","v":[1,-2]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,-2.0]})"},
        {"too large", R"({"t":"chart","v":[1,1.5e12]})", nullptr},
        {"exactly 1e12", R"({"t":"chart","v":[1,-1e12]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,-1000000000000.0]})"},
        {"twenty values keep twelve",
         R"({"t":"chart","v":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})",
         R"({"kind":"bar","labels":[],"type":"chart","values":[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0]})"},
        {"only one number in the first twelve",
         R"({"t":"chart","v":[1,"a","b","c","d","e","f","g","h","i","j","k",3,4]})", nullptr},
        {"numeric texts count", R"({"t":"chart","v":[" 1.5 ","2e1"],"l":["a",{"l":"b"},3,"c"],"unit":"kg","xlabel":" "})",
         R"({"kind":"bar","labels":["a","b","c"],"type":"chart","unit":"kg","values":[1.5,20.0]})"},
        {"values not an array", R"({"t":"chart","v":"1,2"})", nullptr},
    });
}

TEST(KindRules, Plot) {
    // One valid function or two points are enough for a plot. The cut to three expressions comes
    // before their check, so three bad ones use up the places and the good "2*x+1" is not reached.
    // A range that is reversed or spans 1e6 or more is replaced by -5 to 5, not clamped: 0 to
    // 999999.5 stays, 0 to 1e6 does not.
    check_cases({
        {"kept and dropped expressions", R"j({"t":"plot","fx":["x^2","sin(x)","cosh(x)"]})j",
         R"j({"functions":["x^2","sin(x)"],"points":[],"type":"plot","x":[-5.0,5.0]})j"},
        {"the bound of three applies before the check", R"j({"t":"plot","fx":["SIN(x)","y=x","x²","2*x+1"]})j", nullptr},
        {"upper case, equals and non-ASCII dropped", R"j({"t":"plot","fx":["SIN(x)","y=x","x²"],"pts":[[0,0],[1,1]]})j",
         R"({"functions":[],"points":[[0.0,0.0],[1.0,1.0]],"type":"plot","x":[-5.0,5.0]})"},
        {"linear expression kept", R"({"t":"plot","functions":["2*x+1"]})",
         R"({"functions":["2*x+1"],"points":[],"type":"plot","x":[-5.0,5.0]})"},
        {"three of four", R"({"t":"plot","fx":["x","2*x","3*x","4*x"]})",
         R"({"functions":["x","2*x","3*x"],"points":[],"type":"plot","x":[-5.0,5.0]})"},
        {"no functions and one point", R"({"t":"plot","pts":[[1,2]]})", nullptr},
        {"two points", R"({"t":"plot","pts":[[1,2],[3,4]],"x":[0,10],"ylabel":"v"})",
         R"({"functions":[],"points":[[1.0,2.0],[3.0,4.0]],"type":"plot","x":[0.0,10.0],"ylabel":"v"})"},
        {"reversed range", R"({"t":"plot","fx":["x"],"range":[5,1]})",
         R"({"functions":["x"],"points":[],"type":"plot","x":[-5.0,5.0]})"},
        {"span of 1e6", R"({"t":"plot","fx":["x"],"x":[0,1e6]})",
         R"({"functions":["x"],"points":[],"type":"plot","x":[-5.0,5.0]})"},
        {"span just under 1e6", R"({"t":"plot","fx":["x"],"x":[0,999999.5]})",
         R"({"functions":["x"],"points":[],"type":"plot","x":[0.0,999999.5]})"},
    });
    // The first 60 point entries decide, even when good points follow.
    Json points = Json::array();
    for (int i = 0; i < 60; ++i) points.push_back("bad");
    // Two points alone make a valid plot, as the "two points" row shows, so the refusal below
    // comes from these two standing at places 61 and 62.
    points.push_back(Json::array({1, 2}));
    points.push_back(Json::array({3, 4}));
    EXPECT_FALSE(diagram::normalize_diagram_spec(Json{{"t", "plot"}, {"pts", points}}));
}

TEST(KindRules, Rays) {
    // f loses its sign and is then raised to at least 1, and a missing u is twice the resulting f:
    // 0.2 becomes 1 and gives u 2, not 0.4. The local detector uses 1.6 f instead. A given u is
    // clamped, 5000 to 2000. Blanks and hyphens in the optic become underscores, but a leading
    // blank is not trimmed and makes the optic unknown.
    check_cases({
        {"defaults", R"({"t":"rays","o":"Convex Lens"})", R"({"f":10.0,"optic":"convex_lens","type":"rays","u":20.0})"},
        {"negative f", R"({"t":"rays","o":"concave-mirror","f":-3})",
         R"({"f":3.0,"optic":"concave_mirror","type":"rays","u":6.0})"},
        {"small f", R"({"t":"rays","o":"plane_mirror","f":0.2})",
         R"({"f":1.0,"optic":"plane_mirror","type":"rays","u":2.0})"},
        {"large u", R"({"t":"rays","o":"convex_mirror","u":5000})",
         R"({"f":10.0,"optic":"convex_mirror","type":"rays","u":2000.0})"},
        {"u follows f", R"({"t":"rays","optic":"concave_lens","focal":400})",
         R"({"f":400.0,"optic":"concave_lens","type":"rays","u":800.0})"},
        {"optic not trimmed", R"({"t":"rays","o":" convex lens"})", nullptr},
        {"unknown optic", R"({"t":"rays","o":"prism"})", nullptr},
    });
}

TEST(KindRules, Forces) {
    // The incline is optional, so a word there only drops the field, while a number that is too
    // large is clamped, 95 to 70. The force list is not optional: an empty one refuses the
    // diagram.
    check_cases({
        {"incline clamped, body default", R"({"t":"fbd","f":[{"a":0,"l":"N"}],"incline":95})",
         R"({"body":"Body","forces":[{"angle":0.0,"label":"N"}],"incline":70.0,"type":"forces"})"},
        {"numeric text incline", R"({"t":"forces","b":"Box","forces":[{"a":0,"l":"N"}],"incline":"30"})",
         R"({"body":"Box","forces":[{"angle":0.0,"label":"N"}],"incline":30.0,"type":"forces"})"},
        {"word incline left out", R"({"t":"forces","f":[{"a":0,"l":"N"}],"incline":"steep"})",
         R"({"body":"Body","forces":[{"angle":0.0,"label":"N"}],"type":"forces"})"},
        {"no forces", R"({"t":"forces","f":[]})", nullptr},
    });
}

TEST(KindRules, Template) {
    // Before the lookup the id is trimmed, put in lower case and given underscores, so
    // "Human-Heart" reaches the heart template. An unknown id is not an error but turns into a
    // figure search, with the id as query unless "q" is given: "Solar_System" becomes "solar
    // system". The anchor is written as null when absent. An id that is not a text is refused
    // without such a search.
    check_cases({
        {"alias with hyphen", R"({"t":"tpl","id":"Human-Heart","hl":["aorta"]})",
         R"({"highlight":["aorta"],"id":"heart","type":"template"})"},
        {"labels when present", R"({"t":"template","name":" plant cell ","lb":["wall"]})",
         R"({"highlight":[],"id":"plant_cell","labels":["wall"],"type":"template"})"},
        {"unknown id becomes a figure search", R"({"t":"template","id":"Solar_System","title":"x"})",
         R"({"anchor":null,"query":"solar system","type":"figure"})"},
        {"figure search keeps the anchor and query", R"({"t":"template","id":"lungs","a":"the lungs","q":"human lungs"})",
         R"({"anchor":"the lungs","query":"human lungs","type":"figure"})"},
        {"id not a text", R"({"t":"template","id":7})", nullptr},
    });
}

// The figure search made from an unknown id keeps the whole id as its query, so it is held to the
// size bound of every spec.
TEST(KindRules, TemplateFigureSearchIsSizeBounded) {
    struct Row {
        const char* name;
        std::size_t id_chars;
        bool kept;
    };
    // One id far below the bound and one far above it; the exact limit is not pinned down here.
    for (const Row& row : {Row{"short id", 12, true}, Row{"id of 40000 characters", 40000, false}}) {
        SCOPED_TRACE(row.name);
        // The id consists of one small letter, so neither the change of case nor that of
        // underscores alters it, and the expected query can be put together from the same string.
        const std::string id(row.id_chars, 'q');
        const auto spec = diagram::normalize_diagram_spec(Json{{"t", "template"}, {"id", id}});
        if (row.kept) {
            ASSERT_TRUE(spec);
            EXPECT_EQ(spec->dump(), R"({"anchor":null,"query":")" + id + R"(","type":"figure"})");
        } else {
            EXPECT_FALSE(spec);
        }
    }
}

TEST(KindRules, TablesListsAndGroups) {
    // Bad entries are dropped first and the minimum is checked on what remains. The table loses
    // its short row and survives with one. The matrix needs four good groups among its first four
    // entries: the bare "S" fails, and the fifth entry does not replace it. A flowchart needs two
    // steps and keeps ten, whereas two are too few for a cycle, which keeps eight.
    check_cases({
        {"table", R"({"t":"compare","h":["a","b"],"r":[["1","2"],["x"]]})",
         R"({"cols":["a","b"],"rows":[["1","2"]],"type":"table"})"},
        {"table with one column", R"({"t":"table","cols":["a"],"rows":[["1"]]})", nullptr},
        {"table without rows", R"({"t":"table","cols":["a","b"],"rows":[["1"]]})", nullptr},
        {"cycle of two", R"({"t":"cycle","s":["a","b"]})", nullptr},
        {"flowchart of two", R"({"t":"process","nodes":["a","b"]})", R"({"steps":["a","b"],"type":"flowchart"})"},
        {"cycle of twelve keeps eight", R"({"t":"cycle","s":["1","2","3","4","5","6","7","8","9","10","11","12"]})",
         R"({"steps":["1","2","3","4","5","6","7","8"],"type":"cycle"})"},
        {"flowchart of twelve keeps ten", R"({"t":"flow","s":["1","2","3","4","5","6","7","8","9","10","11","12"]})",
         R"({"steps":["1","2","3","4","5","6","7","8","9","10"],"type":"flowchart"})"},
        {"matrix with three good of four", R"({"t":"swot","q":["S",["W"],["O"],["T"],["X"]]})", nullptr},
        {"venn of one", R"({"t":"venn","s":["A"]})", nullptr},
        {"timeline", R"({"t":"timeline","events":[{"date":"1914","label":"War"},[1918.5,"Peace"]]})",
         R"({"events":[{"date":"1914","label":"War"},{"date":"1918.5","label":"Peace"}],"type":"timeline"})"},
        {"parts with one good", R"({"t":"parts","center":"Cell","parts":["a",3]})", nullptr},
        {"tree without children", R"({"t":"tree","r":{"l":"root"}})", nullptr},
    });
}

TEST(KindRules, FigureModelEconMolecule) {
    // The last row points into a temporary string. That works because the temporary lives until
    // the end of the full expression, which includes the whole check_cases call; moving the rows
    // into a named table would leave the pointer dangling. In a SMILES text outer blanks are
    // trimmed, but an inner blank, a non-ASCII character or a length of 121 refuses it.
    check_cases({
        {"figure", R"({"t":"picture","topic":"volcano"})", R"({"query":"volcano","type":"figure"})"},
        {"figure without query", R"({"t":"image","q":" "})", nullptr},
        {"model3d with topic", R"({"t":"3d","topic":"heart"})", R"({"query":"heart","type":"model3d"})"},
        {"model3d with neither", R"({"t":"model3d","name":"heart"})", nullptr},
        {"econ always kept", R"({"t":"economics","shift":"Supply_Right","ylabel":"P"})",
         R"({"kind":"supply_demand","shift":"supply_right","type":"econ","ylabel":"P"})"},
        {"econ unknown shift ignored", R"({"t":"econ","shift":" demand_left"})",
         R"({"kind":"supply_demand","type":"econ"})"},
        {"molecule trimmed", R"({"t":"mol","smiles":"  C(=O)O[Na+]  "})",
         R"({"smiles":"C(=O)O[Na+]","type":"molecule"})"},
        {"molecule with inner space", R"({"t":"mol","s":"C C"})", nullptr},
        {"molecule non-ASCII", R"({"t":"mol","s":"CÖ"})", nullptr},
        {"molecule too long", (std::string(R"({"t":"mol","s":")") + std::string(121, 'C') + "\"}").c_str(), nullptr},
    });
}

TEST(KindRules, Circuit) {
    // Built in a loop because only the count matters: 15 valid elements go in and 12 come out, so
    // a circuit that is too long is cut, not refused.
    Json fifteen = Json::array();
    for (int i = 0; i < 15; ++i) fifteen.push_back({{"k", "resistor"}});
    const auto spec = diagram::normalize_diagram_spec(Json{{"t", "circuit"}, {"items", fifteen}});
    ASSERT_TRUE(spec);
    EXPECT_EQ((*spec)["items"].size(), 12u);

    // A parallel group needs two usable elements. One with fewer is dropped whole, and its single
    // bulb does not move up into the series. Groups may nest two deep: the pair of diodes at the
    // third level vanishes, while the group around it stays because bulb and switch still make
    // two. The clipped label has 18 characters including the ellipsis.
    check_cases({
        {"battery is a cell, lamp skipped, label clipped",
         R"({"t":"circuit","i":[{"kind":"Battery","l":"Supply voltage source"},{"k":"lamp"},{}]})",
         R"({"items":[{"kind":"cell","label":"Supply voltage so…"}],"type":"circuit"})"},
        {"group of one adds nothing", R"({"t":"circuit","i":[{"k":"bulb"},{"par":[{"k":"bulb"}]}]})",
         R"({"items":[{"kind":"bulb"}],"type":"circuit"})"},
        {"third level of groups dropped",
         R"({"t":"circuit","i":[{"par":[{"k":"cell"},{"par":[{"k":"bulb"},{"par":[{"k":"diode"},{"k":"diode"}]},{"k":"switch"}]}]}]})",
         R"({"items":[{"parallel":[{"kind":"cell"},{"parallel":[{"kind":"bulb"},{"kind":"switch"}]}]}],"type":"circuit"})"},
        {"nothing usable", R"({"t":"circuit","i":[{"k":"lamp"}]})", nullptr},
    });

    // Elements of a group too small to keep still use up the budget.
    std::size_t budget = 2;
    const Json items = Json::parse(R"([{"par":[{"k":"bulb"}]},{"k":"cell"},{"k":"cell"}])");
    // The bulb in the group of one takes the first unit and the first cell the second, so nothing
    // is left for the last cell. If the dropped group gave its unit back, both cells would be
    // kept; if the group itself cost a unit, neither would.
    EXPECT_EQ(diagram::normalize_circuit_items(&items, 0, budget).size(), 1u);
    EXPECT_EQ(budget, 0u);
}

}  // namespace
