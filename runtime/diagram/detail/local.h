// local.h (detail): the tables and steps of the local diagram builder, shared by its .cpp files and
// its tests.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/diagram/diagram.h"

namespace diagram::detail {

// ---- Structure topics ----

struct KeywordRow {
    std::string_view keyword;  // sought in the search text
    std::string_view part;     // the id put into "highlight"
};

struct StructureTopic {
    std::string_view id;
    std::span<const std::string_view> gates;  // the search text must hold one of them
    std::size_t minimum_rows;                 // matched keyword rows needed
    std::span<const KeywordRow> rows;         // in highlight order
};

inline constexpr std::array<std::string_view, 2> heart_gates{"heart", "cardiac"};
inline constexpr std::array<KeywordRow, 14> heart_rows{{
    {"atrium", "right_atrium"},
    {"atria", "left_atrium"},
    {"ventricle", "left_ventricle"},
    {"aorta", "aorta"},
    {"vena cava", "superior_vena_cava"},
    {"pulmonary arter", "pulmonary_artery"},
    {"pulmonary vein", "pulmonary_veins"},
    {"tricuspid", "tricuspid_valve"},
    {"bicuspid", "mitral_valve"},
    {"mitral", "mitral_valve"},
    {"semilunar", "aortic_valve"},
    {"septum", "septum"},
    {"chordae", "chordae_tendineae"},
    {"pericardi", "pericardium"},
}};

inline constexpr std::array<std::string_view, 2> neuron_gates{"neuron", "nerve cell"};
inline constexpr std::array<KeywordRow, 9> neuron_rows{{
    {"dendrite", "dendrites"},
    {"axon", "axon"},
    {"myelin", "myelin_sheath"},
    {"ranvier", "node_of_ranvier"},
    {"synap", "synapse"},
    {"cyton", "cell_body"},
    {"cell body", "cell_body"},
    {"schwann", "myelin_sheath"},
    {"axon terminal", "axon_terminal"},
}};

inline constexpr std::array<std::string_view, 4> eye_gates{" eye", "cornea", "retina", "vision"};
inline constexpr std::array<KeywordRow, 13> eye_rows{{
    {"cornea", "cornea"},
    {"retina", "retina"},
    {"iris", "iris"},
    {"pupil", "pupil"},
    {"lens", "lens"},
    {"sclera", "sclera"},
    {"choroid", "choroid"},
    {"optic nerve", "optic_nerve"},
    {"fovea", "fovea"},
    {"ciliary", "ciliary_body"},
    {"aqueous", "aqueous_humour"},
    {"vitreous", "vitreous_humour"},
    {"blind spot", "optic_disc"},
}};

inline constexpr std::array<std::string_view, 3> nephron_gates{"nephron", "kidney", "renal"};
inline constexpr std::array<KeywordRow, 10> nephron_rows{{
    {"nephron", "glomerulus"},
    {"glomerul", "glomerulus"},
    {"bowman", "bowmans_capsule"},
    {"henle", "loop_of_henle"},
    {"proximal convoluted", "proximal_tubule"},
    {"distal convoluted", "distal_tubule"},
    {"collecting duct", "collecting_duct"},
    {"afferent arteriole", "afferent_arteriole"},
    {"efferent arteriole", "efferent_arteriole"},
    {"vasa recta", "peritubular_capillaries"},
}};

inline constexpr std::array<std::string_view, 1> flower_gates{"flower"};
inline constexpr std::array<KeywordRow, 14> flower_rows{{
    {"stamen", "anther"},
    {"anther", "anther"},
    {"filament", "filament"},
    {"stigma", "stigma"},
    {"style", "style"},
    {"ovary", "ovary"},
    {"ovule", "ovules"},
    {"petal", "petal"},
    {"sepal", "sepal"},
    {"pedicel", "pedicel"},
    {"thalamus", "receptacle"},
    {"receptacle", "receptacle"},
    {"carpel", "ovary"},
    {"pistil", "stigma"},
}};

inline constexpr std::array<std::string_view, 2> plant_cell_gates{"plant cell", "cell wall"};
inline constexpr std::array<KeywordRow, 6> plant_cell_rows{{
    {"cell wall", "cell_wall"},
    {"chloroplast", "chloroplast"},
    {"vacuole", "vacuole"},
    {"tonoplast", "tonoplast"},
    {"plasmodesmata", "plasmodesmata"},
    {"plastid", "chloroplast"},
}};

inline constexpr std::array<std::string_view, 1> animal_cell_gates{"cell"};
inline constexpr std::array<KeywordRow, 12> animal_cell_rows{{
    {"nucleus", "nucleus"},
    {"mitochondri", "mitochondrion"},
    {"ribosome", "ribosomes"},
    {"golgi", "golgi_apparatus"},
    {"endoplasmic reticulum", "rough_er"},
    {"lysosome", "lysosome"},
    {"centrosome", "centrosome"},
    {"centriole", "centrosome"},
    {"plasma membrane", "plasma_membrane"},
    {"cytoplasm", "cytoplasm"},
    {"nucleolus", "nucleolus"},
    {"peroxisome", "peroxisome"},
}};

// In scan order: on equal counts the earlier topic wins.
inline constexpr std::array<StructureTopic, 7> TOPIC_PARTS{{
    {"heart", heart_gates, 1, heart_rows},
    {"neuron", neuron_gates, 2, neuron_rows},
    {"eye", eye_gates, 1, eye_rows},
    {"nephron", nephron_gates, 1, nephron_rows},
    {"flower", flower_gates, 2, flower_rows},
    {"plant_cell", plant_cell_gates, 2, plant_cell_rows},
    {"animal_cell", animal_cell_gates, 3, animal_cell_rows},
}};

// The "template" spec of the topic with the most matched rows, or none.
std::optional<Json> scan_structure_topics(std::string_view search_text);

// ---- Steps and arrows ----

// The numbered steps of a text ("Step 1 ...", "1.", "1)", "(1)"), 3 to 10 of them, or none.
std::vector<std::string> numbered_steps(std::string_view text);
// The items of one line between "→" and ">" arrows; empty and 40-byte pieces are dropped.
std::vector<std::string> arrow_line_items(std::string_view line);

// ---- Ray, molecule and equation detectors ----

struct Molecule {
    std::string_view formula;  // lower case, as sought in the squashed page text
    std::string_view smiles;
    std::string_view name;
};

// In tie order.
inline constexpr std::array<Molecule, 13> MOLECULES{{
    {"ch4", "C", "Methane"},
    {"c2h5oh", "CCO", "Ethanol"},
    {"ch3cooh", "CC(=O)O", "Ethanoic acid"},
    {"c6h6", "c1ccccc1", "Benzene"},
    {"c2h4", "C=C", "Ethene"},
    {"c2h2", "C#C", "Ethyne"},
    {"c2h6", "CC", "Ethane"},
    {"c3h8", "CCC", "Propane"},
    {"ch3oh", "CO", "Methanol"},
    {"hcho", "C=O", "Methanal"},
    {"c6h12o6", "OCC1OC(O)C(O)C(O)C1O", "Glucose"},
    {"h2so4", "OS(=O)(=O)O", "Sulphuric acid"},
    {"hcooh", "OC=O", "Methanoic acid"},
}};

struct MoleculeName {
    std::string_view name;     // sought in the search text
    std::string_view formula;  // the MOLECULES row it stands for
};

inline constexpr std::array<MoleculeName, 10> MOLECULE_NAMES{{
    {"benzene", "c6h6"},
    {"ethanol", "c2h5oh"},
    {"methane", "ch4"},
    {"acetic acid", "ch3cooh"},
    {"ethanoic acid", "ch3cooh"},
    {"ethene", "c2h4"},
    {"ethylene", "c2h4"},
    {"ethyne", "c2h2"},
    {"acetylene", "c2h2"},
    {"glucose", "c6h12o6"},
}};

// The characters an equation line may hold besides letters, digits and other alphabetic or numeric
// characters.
inline constexpr std::u32string_view equation_symbols = U" +-*/^()=.\u00B7\u00D7\u00F7\u00B2\u00B3\u221A\u03C0\u03B8\u03BB\u03BC\u0394\u03B1\u03B2\u03C9\u03C1_,";

std::optional<Json> detect_ray_diagram(std::string_view search_text);
std::optional<Json> detect_molecule(std::string_view search_text, std::string_view page_text);
std::optional<Json> detect_equation(std::string_view page_text);

// The first decimal number in the text from the first occurrence of the phrase on.
std::optional<double> number_after_phrase(std::string_view text, std::string_view phrase);
// The text without white space and without the subscript two.
std::string squash_formula_text(std::string_view text);

}  // namespace diagram::detail
