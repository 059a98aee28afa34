// Over thousands of generated textbook pages: never more than two diagrams, and every one of them
// survives the normaliser, so what the page scan stores can always be listed.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "runtime/diagram/local.h"
#include "runtime/diagram/tests/local_pages.h"

namespace {

TEST(LocalDiagramProperty, AtMostTwoDiagramsAndEachNormalises) {
    std::mt19937 random(20240611);
    std::set<std::string> kinds;
    for (int i = 0; i < 4000; ++i) {
        const std::string page = diagram::testing::generated_textbook_page(random);
        const auto specs = diagram::build_local_diagram(page);
        ASSERT_LE(specs.size(), 2u) << page;
        for (const diagram::Json& spec : specs) {
            ASSERT_EQ(spec.value("source", ""), "local") << page;
            ASSERT_TRUE(diagram::normalize_diagram_spec(spec)) << "page:\n" << page << "\nspec: " << spec.dump();
            kinds.insert(spec["type"].get<std::string>());
        }
    }
    // The pages reach every kind the builder makes, so the property covers them all.
    EXPECT_EQ(kinds, (std::set<std::string>{"cycle", "equation", "flowchart", "molecule", "parts", "rays", "template",
                                            "tree"}));
}

}  // namespace
