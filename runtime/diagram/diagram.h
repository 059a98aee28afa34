// diagram.h: the "@@DIAGRAM" line of generated text and the normalisation of what it carries into a
// DiagramSpec. Every function here is pure and keeps no state: any thread may call any of them at once.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace diagram {

using Json = nlohmann::json;
// A normalised diagram: a JSON object whose keys come out in ascending byte order.
using DiagramSpec = nlohmann::json;

enum class DiagramKind {
    Equation,
    Parts,
    Chart,
    Tree,
    Forces,
    Plot,
    Svg,
    Rays,
    Figure,
    Mindmap,
    Econ,
    Model3d,
    Template,
    Table,
    Flowchart,
    Matrix,
    Venn,
    Timeline,
    Molecule,
    Cycle,
    Circuit,
};

std::string_view kind_name(DiagramKind kind);

struct KindAlias {
    std::string_view word;
    DiagramKind kind;
};

// Every word accepted for a kind, the canonical names included. Matched exactly after trimming and
// ASCII lower-casing.
inline constexpr std::array<KindAlias, 59> KIND_ALIASES{{
    {"equation", DiagramKind::Equation},    {"eq", DiagramKind::Equation},
    {"math", DiagramKind::Equation},        {"parts", DiagramKind::Parts},
    {"labeled_parts", DiagramKind::Parts},  {"labelled_parts", DiagramKind::Parts},
    {"chart", DiagramKind::Chart},          {"bar", DiagramKind::Chart},
    {"pie", DiagramKind::Chart},            {"line_chart", DiagramKind::Chart},
    {"tree", DiagramKind::Tree},            {"org", DiagramKind::Tree},
    {"orgchart", DiagramKind::Tree},        {"org_chart", DiagramKind::Tree},
    {"hierarchy", DiagramKind::Tree},       {"forces", DiagramKind::Forces},
    {"fbd", DiagramKind::Forces},           {"force", DiagramKind::Forces},
    {"free_body", DiagramKind::Forces},     {"plot", DiagramKind::Plot},
    {"graph", DiagramKind::Plot},           {"svg", DiagramKind::Svg},
    {"vector", DiagramKind::Svg},           {"drawing", DiagramKind::Svg},
    {"rays", DiagramKind::Rays},            {"ray", DiagramKind::Rays},
    {"optics", DiagramKind::Rays},          {"ray_diagram", DiagramKind::Rays},
    {"figure", DiagramKind::Figure},        {"image", DiagramKind::Figure},
    {"picture", DiagramKind::Figure},       {"mindmap", DiagramKind::Mindmap},
    {"mind", DiagramKind::Mindmap},         {"mind_map", DiagramKind::Mindmap},
    {"econ", DiagramKind::Econ},            {"economics", DiagramKind::Econ},
    {"supply_demand", DiagramKind::Econ},   {"model3d", DiagramKind::Model3d},
    {"3d", DiagramKind::Model3d},           {"template", DiagramKind::Template},
    {"tpl", DiagramKind::Template},         {"table", DiagramKind::Table},
    {"compare", DiagramKind::Table},        {"comparison", DiagramKind::Table},
    {"flowchart", DiagramKind::Flowchart},  {"flow", DiagramKind::Flowchart},
    {"steps", DiagramKind::Flowchart},      {"process", DiagramKind::Flowchart},
    {"matrix", DiagramKind::Matrix},        {"2x2", DiagramKind::Matrix},
    {"swot", DiagramKind::Matrix},          {"quadrant", DiagramKind::Matrix},
    {"venn", DiagramKind::Venn},            {"timeline", DiagramKind::Timeline},
    {"molecule", DiagramKind::Molecule},    {"mol", DiagramKind::Molecule},
    {"structure", DiagramKind::Molecule},   {"cycle", DiagramKind::Cycle},
    {"circuit", DiagramKind::Circuit},
}};

// The reference drawings the front end carries.
inline constexpr std::array<std::string_view, 7> TEMPLATE_IDS{
    "eye", "heart", "neuron", "flower", "nephron", "plant_cell", "animal_cell"};

// The largest compact JSON text of a spec.
inline constexpr std::size_t MAX_SPEC_TEXT_BYTES = 32000;

// The kind a word names, or none.
std::optional<DiagramKind> kind_from_word(std::string_view word);

// ---- The marker line ----

struct MarkerSplit {
    std::string spoken;                 // the text before the marker, trailing white space removed
    std::optional<std::string> object;  // the first balanced {...} after the marker, unchanged
};

// Cuts a finished text at the first "@@DIAGRAM". Without a marker the text comes back unchanged.
MarkerSplit split_diagram_marker(std::string_view text);

// How many bytes of a streamed text may be spoken without speaking part of a marker. Allocates nothing.
std::size_t diagram_marker_holdback(std::string_view text) noexcept;

// One JSON value (nested less than 128 deep, only JSON white space after it) normalised into a spec.
std::optional<DiagramSpec> parse_diagram_json(std::string_view text);

// The sentence an anchor belongs to: the earliest with the largest share of anchor words, when that
// share is at least one half.
std::optional<std::size_t> match_anchor_sentence(std::span<const std::string> sentences,
                                                 std::optional<std::string_view> anchor);

// A JSON string trimmed, without control characters, and cut to `limit` characters ending in "…".
// `value` may be null (absent); anything but a string that keeps a character after both gives none.
std::optional<std::string> clip_text_value(const Json* value, std::size_t limit);

// ---- The normaliser ----

// A clean spec, or none when the value is not a usable diagram. Never changes its argument.
std::optional<DiagramSpec> normalize_diagram_spec(const Json& value);

// Helpers shared by the kind rules. An absent value is a null pointer; a value of the wrong type
// behaves like an absent one.
// The value of the first key present in the object; a null there gives none without trying later keys.
const Json* first_present_value(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<double> finite_number(const Json* value);
std::optional<std::pair<double, double>> number_pair(const Json* value);
std::vector<std::string> label_list(const Json* value, std::size_t max_labels, std::size_t limit);
std::vector<double> number_list(const Json& array, std::size_t count);

// Circuit items; `budget` is the element count left, shared by the whole recursion.
std::vector<Json> normalize_circuit_items(const Json* value, unsigned depth, std::size_t& budget);
// Unwraps a ``` fenced block (with or without a language line); other text is only trimmed.
std::string strip_code_fence(std::string_view text);
// Reduces SVG markup to a static drawing: no script, no event handler, no reference outside the drawing.
// None for markup too tangled to reduce in bounded time (thousands of unclosed elements).
std::optional<std::string> reduce_svg_markup(std::string_view markup);

// ---- Item normalisers ----

std::optional<Json> normalize_tree_node(const Json& value, unsigned depth, std::size_t& budget);
std::optional<std::string> normalize_item_label(const Json& value, std::size_t limit);
std::optional<Json> normalize_point(const Json& value);
std::optional<Json> normalize_timeline_event(const Json& value);
std::optional<Json> normalize_string_list(const Json& value, std::span<const std::string> columns);
std::optional<Json> normalize_titled_group(const Json& value);
std::optional<Json> normalize_labelled_group(const Json& value);
std::optional<Json> normalize_noted_item(const Json& value);
std::optional<Json> normalize_force(const Json& value);

}  // namespace diagram
