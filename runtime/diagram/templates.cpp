// The hand-written topic templates and the keyword tests that choose them.
#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "runtime/diagram/local.h"

namespace diagram {

namespace {

// Both views point at string literals here, which live as long as the program. Text built at run
// time would have to stay alive until noted() has put it into a Json value.
struct NotedPart {
    std::string_view label;
    std::string_view note;
};

// Compares exact bytes, with no case folding, and also finds a word inside a longer one: "lipid"
// is found in "phospholipid".
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Stops at the first word found; an empty list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return contains(text, word); });
}

// The JSON library turns a list of pairs that each start with a string into an object, so this
// yields an object with two keys, not nested arrays.
Json noted(std::string_view label, std::string_view note) { return Json{{"label", label}, {"note", note}}; }

// The parts array keeps the order of the list, and its length is free: liver() passes six parts,
// the other callers five.
Json parts_template(std::string_view center, std::initializer_list<NotedPart> parts) {
    Json items = Json::array();
    for (const NotedPart& part : parts) items.push_back(noted(part.label, part.note));
    return Json{{"center", center}, {"parts", std::move(items)}, {"source", "local"}, {"type", "parts"}};
}

Json insulin_receptor() {
    return parts_template("Insulin Receptor", {{"Alpha subunits", "Extracellular hormone binding"},
                                               {"Beta subunits", "Transmembrane tyrosine kinase"},
                                               {"IRS-1 / IRS-2", "Primary docking substrates"},
                                               {"PI3 Kinase", "Lipid kinase activation"},
                                               {"Akt / PKB", "Promotes GLUT4 translocation"}});
}

Json plasma_membrane() {
    return parts_template("Plasma Membrane", {{"Phospholipid bilayer", "Hydrophilic heads & lipid tails"},
                                              {"Transmembrane protein", "Channels & receptor gates"},
                                              {"Peripheral protein", "Intracellular surface signaling"},
                                              {"Glycoprotein", "Cell recognition & adhesion"},
                                              {"Cholesterol", "Modulates membrane fluidity"}});
}

// Shares its "Hepatocytes" entry word for word with liver(), so a change of that wording belongs
// in both.
Json liver_fed_state() {
    return parts_template("Liver (Fed State)", {{"Hepatocytes", "Primary metabolic cells"},
                                                {"Glucose uptake", "Low-affinity GLUT transporter"},
                                                {"Glycogen synthesis", "Glucose storage in liver"},
                                                {"Amino acid uptake", "Protein synthesis & deamination"},
                                                {"Fatty acid synthesis", "Converts excess carbons"}});
}

Json liver() {
    return parts_template("Liver", {{"Hepatocytes", "Primary metabolic cells"},
                                    {"Portal vein", "Nutrient-rich GI inflow"},
                                    {"Hepatic artery", "Oxygenated blood supply"},
                                    {"Bile duct", "Transports bile to gallbladder"},
                                    {"Sinusoids", "Fenestrated capillary beds"},
                                    {"Central vein", "Drains to IVC"}});
}

Json cornea() {
    return parts_template("Cornea", {{"Epithelium", "Outer protective barrier"},
                                     {"Bowman layer", "Acellular collagen zone"},
                                     {"Stroma", "90% transparent thickness"},
                                     {"Descemet", "Endothelial basement layer"},
                                     {"Endothelium", "Pumps fluid for clarity"}});
}

// Built from the leaves up, since this shape nests: two masses under the root, two layers under
// each mass. It therefore carries "root" and the type "tree" instead of "center" and "parts".
Json blastocyst() {
    Json inner = noted("Inner cell mass", "Embryoblast");
    // Indexing with a key that is not there yet adds it, which turns the plain noted() object into
    // a branch.
    inner["children"] = Json::array({noted("Epiblast", "Forms amniotic cavity"),
                                     noted("Hypoblast", "Forms primary yolk sac")});
    Json outer = noted("Outer cell mass", "Trophoblast");
    outer["children"] = Json::array({noted("Cytotrophoblast", "Inner mononucleated layer"),
                                     noted("Syncytiotrophoblast", "Outer invasive multinucleated layer")});
    Json root = Json{{"label", "Blastocyst"}};
    // inner and outer are moved into the array and must not be read after this.
    root["children"] = Json::array({std::move(inner), std::move(outer)});
    return Json{{"root", std::move(root)}, {"source", "local"}, {"type", "tree"}};
}

}  // namespace

// Expects lower-case text, because the keywords are lower case and nothing is folded here. The
// tests are independent, so one text can yield several diagrams, in the order of the tests:
// "insulin transport across the cell membrane" gives the insulin receptor, then the plasma
// membrane. The result is empty when no test matches.
std::vector<Json> build_template_diagram(std::string_view search_text) {
    const std::string_view s = search_text;
    std::vector<Json> specs;
    // Beyond the direct phrases, a hormone word needs a second word for context: "insulin" alone
    // selects nothing, "insulin and the cell" does.
    if (contains(s, "insulin receptor") || contains(s, "insan rec") || (contains(s, "insan") && contains(s, "rec")) ||
        (contains_any(s, {"insulin", "insu", "insan"}) &&
         contains_any(s, {"receptor", "tyrosine", "irs", "beta", "recg", "cell"}))) {
        specs.push_back(insulin_receptor());
    }
    // Needs a word from both lists: "lipid bilayer" passes, "membrane" alone does not.
    if (contains_any(s, {"membrane", "bilayer"}) && contains_any(s, {"lipid", "phospholipid", "channel", "transport"})) {
        specs.push_back(plasma_membrane());
    }
    if (contains_any(s, {"liver", "hepatic"})) {
        // Gives one liver diagram, never both: "liver glucose" picks the fed state, "hepatic
        // artery" the general one.
        specs.push_back(contains_any(s, {"fed", "glucose", "amino acid"}) ? liver_fed_state() : liver());
    }
    if (contains(s, "cornea")) specs.push_back(cornea());
    // "embryology" counts only together with "week" or "cell mass", while "trophoblast" is enough
    // alone and also matches inside "syncytiotrophoblast".
    if (contains(s, "blastocyst") || (contains(s, "embryology") && contains_any(s, {"week", "cell mass"})) ||
        contains(s, "trophoblast")) {
        specs.push_back(blastocyst());
    }
    return specs;
}

}  // namespace diagram
