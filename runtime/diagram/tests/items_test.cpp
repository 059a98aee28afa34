/*
 * Checks the functions that normalise one element of a diagram, such as a tree node, point, event,
 * table row, group or force, before it becomes part of a whole spec. Most tests hand a table of
 * JSON texts to a shared checker, which parses each input, calls the normaliser and compares the
 * compact output, or expects a refusal. The tree normaliser also takes a node budget by reference,
 * shared by the whole recursion, so each root needs a fresh one. The rest call a helper directly,
 * where the result is not an optional JSON value or the input is easier to build in code.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace {

using diagram::Json;

struct Case {
    const char* name;
    const char* input;
    const char* expected;  // compact text, or nullptr when refused
};

// Taking a std::function lets the tables run free functions as well as wrappers that bind extra
// arguments, such as the tree budget or the column list.
void check_cases(const std::function<std::optional<Json>(const Json&)>& normalise, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto item = normalise(Json::parse(c.input));
        if (c.expected == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when the
            // item holds a value, so the dereference does not touch an empty optional.
            EXPECT_FALSE(item) << item->dump();
        } else {
            // ASSERT leaves this function before the dereference below. The rest of this table is
            // then skipped, but the calling test carries on with its next statement.
            ASSERT_TRUE(item);
            EXPECT_EQ(item->dump(), c.expected);
        }
    }
}

std::optional<Json> tree(const Json& value) {
    // A new budget for each call keeps one table row from using up the nodes of the next. It has
    // to be a named variable because the normaliser counts it down in place.
    std::size_t budget = 30;
    return diagram::normalize_tree_node(value, 0, budget);
}

TEST(TreeNode, LabelsChildrenAndDepth) {
    // The cap of eight applies to the entries read, not to those kept: with a bad first entry,
    // seven children remain and "9" is still lost. Labels 0 to 4 survive in the deep chain and 5
    // is cut. A child without a label takes its descendants with it; they do not move up to the
    // parent.
    check_cases(tree, {
        {"name alone", R"({"name":"Root","n":"note"})", R"({"label":"Root","note":"note"})"},
        {"null l hides label", R"({"l":null,"label":"Root"})", nullptr},
        {"children object", R"({"l":"R","c":{"l":"x"}})", R"({"label":"R"})"},
        {"children text", R"({"l":"R","children":"x"})", R"({"label":"R"})"},
        {"empty children", R"({"l":"R","c":[]})", R"({"label":"R"})"},
        {"unlabelled child dropped with its subtree", R"({"l":"R","c":[{"c":[{"l":"deep"}]},{"l":"b"}]})",
         R"({"children":[{"label":"b"}],"label":"R"})"},
        {"nine children keep eight",
         R"({"l":"R","c":[{"l":"1"},{"l":"2"},{"l":"3"},{"l":"4"},{"l":"5"},{"l":"6"},{"l":"7"},{"l":"8"},{"l":"9"}]})",
         R"({"children":[{"label":"1"},{"label":"2"},{"label":"3"},{"label":"4"},{"label":"5"},{"label":"6"},{"label":"7"},{"label":"8"}],"label":"R"})"},
        {"rejected child counts against eight",
         R"({"l":"R","c":[1,{"l":"2"},{"l":"3"},{"l":"4"},{"l":"5"},{"l":"6"},{"l":"7"},{"l":"8"},{"l":"9"}]})",
         R"({"children":[{"label":"2"},{"label":"3"},{"label":"4"},{"label":"5"},{"label":"6"},{"label":"7"},{"label":"8"}],"label":"R"})"},
        {"sixth level dropped", R"({"l":"0","c":[{"l":"1","c":[{"l":"2","c":[{"l":"3","c":[{"l":"4","c":[{"l":"5"}]}]}]}]}]})",
         R"({"children":[{"children":[{"children":[{"children":[{"label":"4"}],"label":"3"}],"label":"2"}],"label":"1"}],"label":"0"})"},
        {"not an object", R"("Root")", nullptr},
    });
}

TEST(TreeNode, BudgetIsSpentInPreOrder) {
    // 40 nodes, numbered in pre-order: a root, 3 children, 8 grandchildren each, one leaf under each of the first 4.
    Json root = {{"l", "n0"}};
    // Each node takes its number before its descendants are made, so the labels follow pre-order.
    // Every child of the root covers 13 numbers (itself, 8 grandchildren, 4 leaves), which gives 1
    // + 3 * 13 = 40.
    int next = 1;
    Json children = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json child = {{"l", "n" + std::to_string(next++)}};
        Json grandchildren = Json::array();
        for (int j = 0; j < 8; ++j) {
            Json grandchild = {{"l", "n" + std::to_string(next++)}};
            if (j < 4) {
                Json leaves = Json::array();
                for (int k = 0; k < 1; ++k) leaves.push_back({{"l", "n" + std::to_string(next++)}});
                grandchild["c"] = leaves;
            }
            // push_back stores a copy, so "c" has to be filled in before this point; a later
            // change to grandchild would not reach the tree.
            grandchildren.push_back(grandchild);
        }
        child["c"] = grandchildren;
        children.push_back(child);
    }
    root["c"] = children;
    ASSERT_EQ(next, 40);

    std::size_t budget = 30;
    const auto node = diagram::normalize_tree_node(root, 0, budget);
    ASSERT_TRUE(node);
    // All 30 units are spent. The cut falls inside the third child: n27, its first grandchild n28
    // and the leaf n29 are the last nodes kept. A breadth-first spend would leave gaps in the
    // numbering.
    EXPECT_EQ(budget, 0u);
    // Pre-order of what was kept is n0 .. n29: labels were numbered in pre-order.
    std::vector<std::string> order;
    // A std::function, because the lambda calls itself through the captured name. The contains
    // test is needed since operator[] on a const object must not be used with a missing key.
    std::function<void(const Json&)> walk = [&](const Json& n) {
        order.push_back(n["label"]);
        if (n.contains("children")) {
            for (const Json& c : n["children"]) walk(c);
        }
    };
    walk(*node);
    ASSERT_EQ(order.size(), 30u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], "n" + std::to_string(i));
}

TEST(ItemLabel, TextsAndObjects) {
    struct LabelCase {
        const char* name;
        const char* input;
        // This normaliser returns plain text instead of JSON, so the test has its own case type
        // and loop.
        std::optional<std::string> expected;
    };
    const std::vector<LabelCase> cases = {
        {"text", R"(" a ")", "a"},
        {"object l", R"({"l":"x","text":"y"})", "x"},
        {"object text", R"({"text":"y"})", "y"},
        {"object label number", R"({"label":3})", std::nullopt},
        {"number", "3", std::nullopt},
        {"array", R"(["x"])", std::nullopt},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagram::normalize_item_label(Json::parse(c.input), 10), c.expected);
    }
}

TEST(Point, TwoUsableNumbers) {
    // Numeric texts are trimmed and may have a sign or a bare point, but must be finite decimals:
    // hex, "inf" and 1e400, which overflows a double, refuse the point. A third number is ignored
    // rather than refused.
    check_cases(diagram::normalize_point, {
        {"two numbers", "[1,2]", "[1.0,2.0]"},
        {"numeric texts", R"([" 1.5 ","2e3"])", "[1.5,2000.0]"},
        {"signed and bare point", R"(["+1.","-.5"])", "[1.0,-0.5]"},
        {"three numbers", "[1,2,3]", "[1.0,2.0]"},
        {"one number", "[1]", nullptr},
        {"number and word", R"([1,"two"])", nullptr},
        {"number and null", "[1,null]", nullptr},
        {"object", R"({"x":1,"y":2})", nullptr},
        {"hex text", R"(["0x10",1])", nullptr},
        {"infinity text", R"(["inf",1])", nullptr},
        {"overflowing text", R"(["1e400",1])", nullptr},
    });
}

TEST(TimelineEvent, DatesAndLabels) {
    // The array form is positional, date first. A long date is cut to 24 characters including the
    // ellipsis: 23 of the text and then the mark.
    check_cases(diagram::normalize_timeline_event, {
        {"number date", R"({"d":1914,"l":"War"})", R"({"date":"1914","label":"War"})"},
        {"fraction date", R"({"date":1914.5,"label":"War"})", R"({"date":"1914.5","label":"War"})"},
        {"array form", R"(["1914","War"])", R"({"date":"1914","label":"War"})"},
        {"boolean date", R"({"d":true,"l":"War"})", nullptr},
        {"no label", R"({"d":"1914"})", nullptr},
        {"array of one", R"(["1914"])", nullptr},
        {"long date", R"({"d":"The first of January, nineteen fourteen","l":"x"})",
         R"({"date":"The first of January, n…","label":"x"})"},
        {"text", R"("1914 War")", nullptr},
    });
}

TEST(StringList, OneCellPerColumn) {
    const std::vector<std::string> columns = {"a", "b", "c"};
    auto row = [&](const Json& value) { return diagram::normalize_string_list(value, columns); };
    const std::string seventy(70, 'x');
    // A row is neither padded nor cut to fit: with three columns, two or four cells refuse it. A
    // null or blank cell becomes empty text, which keeps the later cells under their columns.
    check_cases(row, {
        {"three cells", R"(["1","2","3"])", R"(["1","2","3"])"},
        {"two cells", R"(["1","2"])", nullptr},
        {"four cells", R"(["1","2","3","4"])", nullptr},
        {"null, number, blank", R"([null,12.5," "])", R"(["","12.5",""])"},
        {"integer and boolean", R"([12,true,{"k":"v"}])", R"(["12","true","{\"k\":\"v\"}"])"},
        {"long array cell cut without ellipsis",
         R"([["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"b","c"])",
         R"(["[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","b","c"])"},
        {"not an array", R"("1,2,3")", nullptr},
    });
    const auto clipped = row(Json::array({seventy, "b", "c"}));
    ASSERT_TRUE(clipped);
    // 59 characters plus the ellipsis make 60.
    EXPECT_EQ((*clipped)[0], std::string(59, 'x') + "\u2026");
    const std::vector<std::string> one = {"a"};
    // The cell count matches here, yet the row is refused: one column is too few.
    EXPECT_FALSE(diagram::normalize_string_list(Json::array({"1"}), one));
}

TEST(Groups, TitledAndLabelled) {
    check_cases(diagram::normalize_titled_group, {
        {"number skipped among items", R"({"l":"S","items":["a",3,"b"]})", R"({"items":["a","b"],"title":"S"})"},
        {"items capped at five", R"(["S",["1","2","3","4","5","6"]])", R"({"items":["1","2","3","4","5"],"title":"S"})"},
        {"array of one", R"(["S"])", R"({"items":[],"title":"S"})"},
        {"bare string", R"("S")", nullptr},
        {"no title", R"({"items":["a"]})", nullptr},
    });
    // Unlike a titled group, a labelled group may be a bare string, which becomes the label with
    // an empty item list.
    check_cases(diagram::normalize_labelled_group, {
        {"bare string", R"("Mammals")", R"({"items":[],"label":"Mammals"})"},
        {"object", R"({"label":"A","i":["x",{"text":"y"}]})", R"({"items":["x","y"],"label":"A"})"},
        {"array", R"(["A",["x"]])", R"({"items":["x"],"label":"A"})"},
        {"number", "3", nullptr},
    });
}

TEST(NotedItem, LabelAndNote) {
    check_cases(diagram::normalize_noted_item, {
        {"detail under d dropped", R"({"l":"Nucleus","d":"controls"})", R"({"label":"Nucleus"})"},
        {"label and note", R"({"label":"Nucleus","note":"controls"})", R"({"label":"Nucleus","note":"controls"})"},
        {"text", R"("Wall")", R"({"label":"Wall"})"},
        {"array", R"(["Wall"])", nullptr},
        {"blank text", R"("  ")", nullptr},
    });
}

TEST(Force, AngleAndSize) {
    // Angles wrap into 0 up to but not including 360: -90 gives 270, 450 gives 90 and 360 gives 0.
    // Sizes are clamped instead, 5 to 1.6 and 0.1 to 0.3. An unusable size is just left out, while
    // an unusable angle refuses the force.
    check_cases(diagram::normalize_force, {
        {"negative angle and large size", R"({"deg":-90,"l":"W","m":5})", R"({"angle":270.0,"label":"W","size":1.6})"},
        {"text angle, no size", R"({"angle":"30","l":"N"})", R"({"angle":30.0,"label":"N"})"},
        {"word angle", R"({"a":"up","l":"N"})", nullptr},
        {"word size", R"({"a":0,"l":"N","size":"big"})", R"({"angle":0.0,"label":"N"})"},
        {"small size", R"({"a":450,"l":"N","mag":0.1})", R"({"angle":90.0,"label":"N","size":0.3})"},
        {"full turn", R"({"a":360,"l":"N"})", R"({"angle":0.0,"label":"N"})"},
        {"no label", R"({"a":0})", nullptr},
        {"not an object", "[0,\"N\"]", nullptr},
    });
}

TEST(Helpers, AliasLookupAndNumbers) {
    const Json object = Json::parse(R"({"a":null,"b":1,"c":2})");
    // The first alias that is present decides even when its value is null, so "b" is not
    // consulted. This is the rule behind the "null l hides label" row of the tree test.
    EXPECT_EQ(diagram::first_present_value(object, {"a", "b"}), nullptr);
    // The order of the alias list counts, not that of the object: "x" is missing and "c" comes
    // before "b".
    EXPECT_EQ(*diagram::first_present_value(object, {"x", "c", "b"}), 2);
    EXPECT_EQ(diagram::first_present_value(Json::array(), {"a"}), nullptr);

    const Json mixed = Json::parse(R"([1,"x"," 2 ",null,3,4])");
    // The bound of 4 counts entries read: 1, "x", " 2 " and null are looked at, two of them are
    // numbers, and the 3 and 4 behind them are not reached.
    EXPECT_EQ(diagram::number_list(mixed, 4), (std::vector<double>{1.0, 2.0}));
    // Here the bound of 1 counts labels kept: the number in front of "x" is skipped without using
    // it up.
    EXPECT_EQ(diagram::label_list(&mixed, 1, 5), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(diagram::label_list(nullptr, 3, 5).empty());
}

}  // namespace
