// The six hand-written templates, byte for byte, and the five tests that choose them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "runtime/diagram/local.h"

namespace {

using diagram::Json;

// These constants are compared as text, not as parsed JSON, so spacing and key order matter: no
// blanks between tokens, and the keys of each object in alphabetical order. The adjacent literals
// join into one line, so a piece must end exactly where the next begins, commas included.
constexpr const char* insulin_receptor =
    R"({"center":"Insulin Receptor","parts":[{"label":"Alpha subunits","note":"Extracellular hormone binding"},)"
    R"({"label":"Beta subunits","note":"Transmembrane tyrosine kinase"},)"
    R"({"label":"IRS-1 / IRS-2","note":"Primary docking substrates"},)"
    R"({"label":"PI3 Kinase","note":"Lipid kinase activation"},)"
    R"({"label":"Akt / PKB","note":"Promotes GLUT4 translocation"}],"source":"local","type":"parts"})";
constexpr const char* plasma_membrane =
    R"({"center":"Plasma Membrane","parts":[{"label":"Phospholipid bilayer","note":"Hydrophilic heads & lipid tails"},)"
    R"({"label":"Transmembrane protein","note":"Channels & receptor gates"},)"
    R"({"label":"Peripheral protein","note":"Intracellular surface signaling"},)"
    R"({"label":"Glycoprotein","note":"Cell recognition & adhesion"},)"
    R"({"label":"Cholesterol","note":"Modulates membrane fluidity"}],"source":"local","type":"parts"})";
// The first piece needs the j delimiter because its text holds a closing parenthesis followed by a
// quote, after "Fed State", which would end a plain raw string there.
constexpr const char* liver_fed_state =
    R"j({"center":"Liver (Fed State)","parts":[{"label":"Hepatocytes","note":"Primary metabolic cells"},)j"
    R"({"label":"Glucose uptake","note":"Low-affinity GLUT transporter"},)"
    R"({"label":"Glycogen synthesis","note":"Glucose storage in liver"},)"
    R"({"label":"Amino acid uptake","note":"Protein synthesis & deamination"},)"
    R"({"label":"Fatty acid synthesis","note":"Converts excess carbons"}],"source":"local","type":"parts"})";
constexpr const char* liver =
    R"({"center":"Liver","parts":[{"label":"Hepatocytes","note":"Primary metabolic cells"},)"
    R"({"label":"Portal vein","note":"Nutrient-rich GI inflow"},)"
    R"({"label":"Hepatic artery","note":"Oxygenated blood supply"},)"
    R"({"label":"Bile duct","note":"Transports bile to gallbladder"},)"
    R"({"label":"Sinusoids","note":"Fenestrated capillary beds"},)"
    R"({"label":"Central vein","note":"Drains to IVC"}],"source":"local","type":"parts"})";
constexpr const char* cornea =
    R"({"center":"Cornea","parts":[{"label":"Epithelium","note":"Outer protective barrier"},)"
    R"({"label":"Bowman layer","note":"Acellular collagen zone"},{"label":"Stroma","note":"90% transparent thickness"},)"
    R"({"label":"Descemet","note":"Endothelial basement layer"},)"
    R"({"label":"Endothelium","note":"Pumps fluid for clarity"}],"source":"local","type":"parts"})";
// The one template of type "tree": parts nest under "root" through "children" instead of standing
// in a flat "parts" list around a "center".
constexpr const char* blastocyst =
    R"({"root":{"children":[{"children":[{"label":"Epiblast","note":"Forms amniotic cavity"},)"
    R"({"label":"Hypoblast","note":"Forms primary yolk sac"}],"label":"Inner cell mass","note":"Embryoblast"},)"
    R"({"children":[{"label":"Cytotrophoblast","note":"Inner mononucleated layer"},)"
    R"({"label":"Syncytiotrophoblast","note":"Outer invasive multinucleated layer"}],)"
    R"("label":"Outer cell mass","note":"Trophoblast"}],"label":"Blastocyst"},"source":"local","type":"tree"})";

// The templates a page text chooses, each as its stored text, one per line.
std::string chosen(std::string_view page) {
    std::string out;
    // The page goes through local_search_text first, as the template builder is given search text
    // and not the raw page. A page that chooses nothing gives an empty string, which the rows
    // expecting "" rely on.
    for (const Json& spec : diagram::build_template_diagram(diagram::local_search_text(page))) {
        out += base::json::to_json(spec);
        out += '\n';
    }
    return out;
}

std::string lines(std::initializer_list<const char*> texts) {
    std::string out;
    // The std::string conversion is needed: adding a character to a const char* would move the
    // pointer instead of appending.
    for (const char* text : texts) out += std::string(text) + '\n';
    return out;
}

// Each page must choose its template and no other, since a second one would add a line and break
// the equality.
TEST(TemplateDiagram, EachTemplateIsWrittenExactly) {
    struct Row {
        const char* page;
        const char* expected;
    };
    const Row rows[] = {
        {"The insulin receptor", insulin_receptor}, {"A phospholipid bilayer", plasma_membrane},
        {"The liver after a meal: glucose", liver_fed_state}, {"The liver", liver},
        {"The cornea", cornea},                        {"The blastocyst", blastocyst},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        EXPECT_EQ(chosen(row.page), lines({row.expected}));
    }
}

TEST(TemplateDiagram, KeywordRulesChooseTheTemplates) {
    struct Row {
        const char* name;
        const char* page;
        std::string expected;
    };
    // Several rows pin matches inside longer words: "excellent" counts as the cell that insulin
    // needs, and "federal" as the fed that turns the liver template into the fed-state one. A
    // change to whole-word matching would break them. Others are near misses, where one keyword
    // without its companion chooses nothing, such as "Insulin" or "A bilayer". The last page names
    // its subjects in the reverse of the expected order, so the order of the output comes from the
    // tests and not from the page.
    const Row rows[] = {
        {"empty", "", ""},
        {"no keyword", "A chapter on trade winds.", ""},
        {"insulin alone", "Insulin", ""},
        {"insulin with cells", "Insulin acts on cells", lines({insulin_receptor})},
        {"insulin inside excellent", "Insulin is excellent", lines({insulin_receptor})},
        {"insulated wire with beta", "An insulated wire, beta version", lines({insulin_receptor})},
        {"insan and rec apart", "insan ... record", lines({insulin_receptor})},
        {"membrane without a companion word", "The membrane of a drum", ""},
        {"bilayer alone", "A bilayer", ""},
        {"phospholipid bilayer", "Phospholipid bilayer", lines({plasma_membrane})},
        {"membrane with a channel", "A membrane channel", lines({plasma_membrane})},
        {"hepatic alone", "Hepatic cells", lines({liver})},
        {"liver with amino acid", "Liver and amino acid uptake", lines({liver_fed_state})},
        {"liver with federal", "The federal liver study", lines({liver_fed_state})},
        {"embryology alone", "Embryology", ""},
        {"embryology with week", "Embryology, week two", lines({blastocyst})},
        {"embryology with cell mass", "Embryology: the inner cell mass", lines({blastocyst})},
        {"trophoblast alone", "The trophoblast", lines({blastocyst})},
        {"all five in test order",
         "The blastocyst, the cornea, the liver, a membrane of lipid and the insulin receptor",
         lines({insulin_receptor, plasma_membrane, liver, cornea, blastocyst})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chosen(row.page), row.expected);
    }
}

TEST(TemplateDiagram, NormalisationKeepsEveryTemplateWhole) {
    const auto all = diagram::build_template_diagram(
        diagram::local_search_text("blastocyst cornea hepatic bilayer lipid insulin receptor"));
    // Five, not six, because the two liver templates share one test and a page gets one of them.
    // The check also keeps the loop below from passing on an empty list.
    ASSERT_EQ(all.size(), 5u);
    // Taken by copy, because the list is const and the loop removes a key from each spec.
    for (Json spec : all) {
        SCOPED_TRACE(spec.dump());
        const auto normalised = diagram::normalize_diagram_spec(spec);
        ASSERT_TRUE(normalised);
        // Normalisation gets the spec with its "source" and returns it without, so the key is
        // removed only afterwards, for the comparison. All other keys must come back unchanged.
        spec.erase("source");
        EXPECT_EQ(*normalised, spec);
    }
}

}  // namespace
