/*
 * Produces sample marker objects by going round a fixed list of patterns and filling their holes
 * with a number. The number depends on nothing but the position in the sequence, so the same count
 * gives the same texts on each run, and a longer run begins with the texts of a shorter one. Some
 * patterns deliberately mix spellings and value types, such as numbers written as strings.
 */
#include "runtime/diagram/tests/corpus.h"

#include <array>
#include <string_view>

namespace diagram::testing {

namespace {

// One template per kind; NUM is replaced by a number that changes from text to text.
constexpr std::array<std::string_view, 21> templates{
    R"({"t":"eq","a":"the energy of a body NUM","tex":"E = mc^2 + NUM","title":"Mass and energy"})",
    R"({"t":"parts","a":"parts of a cell","c":"Cell NUM","p":["Nucleus",{"l":"Membrane","n":"controls entry"},{"label":"Ribosome","d":"x"},"Cytoplasm"]})",
    R"({"t":"pie","k":"pie","l":["Oxygen","Nitrogen","Argon","Other"],"v":[21,78,0.9,"0.NUM"],"unit":"%"})",
    R"({"t":"tree","a":"kingdoms of life","r":{"l":"Life NUM","c":[{"l":"Bacteria"},{"l":"Archaea"},{"l":"Eukarya","c":[{"l":"Plants"},{"l":"Animals","n":"multicellular"},{"l":"Fungi"}]}]}})",
    R"({"t":"fbd","b":"Block NUM","f":[{"deg":-90,"l":"Weight","m":1.2},{"deg":90,"l":"Normal"},{"a":"180","l":"Friction","m":"0.5"}],"incline":NUM})",
    R"j({"t":"plot","fx":["sin(x)","x^2/NUM","cosh(x)"],"pts":[[0,0],[1,"NUM"],["2",4]],"x":[-NUM,NUM],"xlabel":"x","ylabel":"y"})j",
    R"({"t":"svg","title":"Atom NUM","svg":"```svg\n<svg viewBox='0 0 100 100'><circle cx='50' cy='50' r='NUM' onclick='x()'/><script>alert(1)</script><use href='#a'/></svg>\n```"})",
    R"({"t":"ray","o":"Convex Lens","f":"NUM","u":-30})",
    R"({"t":"image","q":"volcano cross section NUM","a":"a volcano"})",
    R"({"t":"mind_map","r":{"label":"Energy NUM","children":[{"l":"Kinetic"},{"l":"Potential","c":[{"l":"Gravitational"},{"l":"Elastic"}]},{"l":"Thermal"}]}})",
    R"({"t":"supply_demand","shift":"Demand_Right","xlabel":"Quantity NUM","ylabel":"Price"})",
    R"({"t":"3d","id":"heart_NUM","q":"human heart"})",
    R"({"t":"tpl","id":"Human-Eye","hl":["Retina","Lens NUM"],"lb":["Cornea","Iris","Pupil"]})",
    R"({"t":"compare","h":["Feature","Mitosis","Meiosis"],"r":[["Divisions",1,2],["Daughter cells","2","NUM"],["Genetics",null,"varied"]]})",
    R"({"t":"flow","s":["Evaporation NUM","Condensation","Precipitation",{"l":"Collection"}]})",
    R"({"t":"swot","q":[["Strengths",["Cheap","Fast NUM"]],{"title":"Weaknesses","items":["Fragile"]},["Opportunities"],["Threats",["Rivals"]]],"x":"Internal","y":"External"})",
    R"({"t":"venn","s":["Birds NUM",{"l":"Mammals","i":["Bats","Whales"]}],"both":["Warm-blooded","Vertebrates"]})",
    R"({"t":"timeline","ev":[{"d":1914,"l":"War begins"},["1918","Armistice"],{"date":19NUM,"label":"Later"}]})",
    R"({"t":"mol","s":" CNUMHNUMO ","n":"Ethanol"})",
    R"({"t":"cycle","s":["Interphase","Prophase NUM","Metaphase","Anaphase","Telophase"]})",
    R"({"t":"circuit","i":[{"k":"battery","l":"NUMV"},{"k":"switch"},{"par":[{"k":"bulb","l":"L1"},{"k":"resistor","l":"RNUM"}]},{"k":"ammeter"}]})",
};

}  // namespace

// Returns exactly count texts, or an empty vector for zero. The first 21 * 97 = 2037 texts all
// differ; after that the sequence repeats.
std::vector<std::string> sample_marker_objects(std::size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view pattern = templates[i % templates.size()];
        // The number changes once per full round of the patterns and runs from 2 to 98: texts 0 to
        // 20 get 2, text 21 gets 3, and text 2037 is back at 2. It is never 0 or 1, and it has no
        // leading zero, so it stays valid JSON where a pattern uses it as a bare number.
        const std::string number = std::to_string(i / templates.size() % 97 + 2);
        std::string text;
        for (std::size_t at = 0; at < pattern.size();) {
            const std::size_t hole = pattern.find("NUM", at);
            // Copies the piece up to the next hole, or the whole rest when there is none.
            text.append(pattern.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at));
            if (hole == std::string_view::npos) break;
            // All holes of a text get the same number, joined directly to their surroundings: with
            // 2, "CNUMHNUMO" becomes "C2H2O" and 19NUM becomes 192.
            text += number;
            // Skips the three characters of "NUM"; without this the same hole would be found
            // forever.
            at = hole + 3;
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace diagram::testing
