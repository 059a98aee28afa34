// The rule of each diagram kind: read the kind's fields under their short or long names, bound them,
// and write them under their long names.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "runtime/diagram/detail/rules.h"

namespace diagram {

namespace {

using detail::RuleOutcome;

// For rules whose answer is simply whether a needed key was written.
constexpr RuleOutcome verdict(bool accepted) { return accepted ? RuleOutcome::Accepted : RuleOutcome::Rejected; }

// The value of one exact key, or absent.
const Json* exact_key(const Json& object, std::string_view key) {
    // Unlike first_present_value, this returns a pointer even when the stored value is null, so
    // callers still have to check the type.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json string_array(const std::vector<std::string>& texts) { return Json(texts); }

// Writes `key` when the value clips to a text.
void put_clipped(Json& out, std::string_view key, const Json* value, std::size_t limit) {
    // When nothing survives clipping, `out` is left as it was, and rules with a mandatory text
    // detect that with contains.
    if (auto text = clip_text_value(value, limit)) out[std::string(key)] = std::move(*text);
}

// Each key is read and written under the same name, for fields that have a single spelling.
void put_exact_clipped(Json& out, const Json& in, std::initializer_list<std::string_view> keys, std::size_t limit) {
    for (std::string_view key : keys) put_clipped(out, key, exact_key(in, key), limit);
}

// The first `cap` entries of an array through an item rule; rejected entries count against the cap.
template <class Normalise>
Json collect_items(const Json& array, std::size_t cap, Normalise&& normalise) {
    Json kept = Json::array();
    // With a cap of 10 and 12 entries, one bad entry among the first ten leaves nine; the last two
    // are never looked at.
    const std::size_t n = std::min(cap, array.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto item = normalise(array[i])) kept.push_back(std::move(*item));
    }
    return kept;
}

// The kept items of a required array, or none when the value is no array or keeps fewer than `at_least`.
template <class Normalise>
std::optional<Json> required_items(const Json& in, std::initializer_list<std::string_view> keys, std::size_t cap,
                                   std::size_t at_least, Normalise&& normalise) {
    const Json* array = first_present_value(in, keys);
    if (array == nullptr || !array->is_array()) return std::nullopt;
    Json kept = collect_items(*array, cap, normalise);
    // The minimum is applied after filtering, so entries that were rejected do not help to reach
    // it.
    if (kept.size() < at_least) return std::nullopt;
    return kept;
}

// Lower-cased ASCII with every space and hyphen made an underscore.
std::string underscore_separators(std::string_view text) {
    // "Convex Lens" and "convex-lens" both become "convex_lens", the form the word tables use.
    std::string word = base::text::ascii_lower(text);
    std::replace_if(word.begin(), word.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
    return word;
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

RuleOutcome equation_rule(const Json& in, Json& out) {
    put_clipped(out, "tex", first_present_value(in, {"tex", "e", "eq"}), 200);
    return verdict(out.contains("tex"));
}

RuleOutcome parts_rule(const Json& in, Json& out) {
    // Both fields are read before either is written, so a rejection leaves `out` untouched.
    auto center = clip_text_value(first_present_value(in, {"center", "c", "whole"}), 40);
    auto parts = required_items(in, {"parts", "p"}, 10, 2, normalize_noted_item);
    if (!center || !parts) return RuleOutcome::Rejected;
    out["center"] = std::move(*center);
    out["parts"] = std::move(*parts);
    return RuleOutcome::Accepted;
}

RuleOutcome chart_rule(const Json& in, Json& out) {
    // An unknown kind word falls back to a bar chart instead of rejecting the data.
    std::string kind = "bar";
    if (const Json* k = first_present_value(in, {"k", "kind"}); k != nullptr && k->is_string()) {
        std::string word = base::text::ascii_lower(k->get_ref<const std::string&>());
        if (word == "line" || word == "pie") kind = std::move(word);
    }
    const Json* values = first_present_value(in, {"values", "v"});
    if (values == nullptr || !values->is_array()) return RuleOutcome::Rejected;
    const std::vector<double> numbers = number_list(*values, 12);
    if (numbers.size() < 2) return RuleOutcome::Rejected;
    for (double number : numbers) {
        // One bad number rejects the whole chart, because leaving it out would shift later values
        // against their labels. A pie also refuses negatives, which have no slice.
        if (std::fabs(number) > 1e12 || (kind == "pie" && number < 0.0)) return RuleOutcome::Rejected;
    }
    out["kind"] = kind;
    // Written even when there are no labels, as an empty array.
    out["labels"] = string_array(label_list(first_present_value(in, {"labels", "l"}), 12, 24));
    out["values"] = numbers;
    put_exact_clipped(out, in, {"unit", "xlabel", "ylabel"}, 24);
    return RuleOutcome::Accepted;
}

RuleOutcome tree_rule(const Json& in, Json& out) {
    const Json* root = first_present_value(in, {"root", "r"});
    if (root == nullptr) return RuleOutcome::Rejected;
    // The whole tree shares 30 nodes, root included. Depth and child caps alone would allow far
    // more, as eight children with eight each already make 64 grandchildren. The budget is spent
    // in pre-order, so a large first branch can leave nothing for later ones.
    std::size_t budget = 30;
    auto node = normalize_tree_node(*root, 0, budget);
    // The "children" key exists only when at least one child was kept, so a lone root is refused.
    if (!node || !node->contains("children")) return RuleOutcome::Rejected;
    out["root"] = std::move(*node);
    return RuleOutcome::Accepted;
}

RuleOutcome forces_rule(const Json& in, Json& out) {
    auto forces = required_items(in, {"f", "forces"}, 8, 1, normalize_force);
    if (!forces) return RuleOutcome::Rejected;
    // A missing or blank name does not reject the diagram; the body is then called "Body".
    out["body"] = clip_text_value(first_present_value(in, {"body", "b"}), 24).value_or("Body");
    out["forces"] = std::move(*forces);
    // The key is left out when there is no incline; otherwise 85 is written as 70 and -10 as 0.
    if (auto incline = finite_number(exact_key(in, "incline"))) out["incline"] = std::clamp(*incline, 0.0, 70.0);
    return RuleOutcome::Accepted;
}

// A plot expression: a few ASCII symbols, and letter runs that are only the known names.
bool is_plot_expression(std::string_view text) {
    static constexpr std::array<std::string_view, 11> names{"x",   "e",   "pi",  "ln",  "sin", "cos",
                                                            "tan", "abs", "log", "exp", "sqrt"};
    // This counts bytes, which equal characters for every text that passes the ASCII tests below.
    if (text.size() > 60) return false;
    // Plain range tests do not depend on the locale and work for bytes above 127 even where char
    // is signed.
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (is_letter(c)) {
            std::size_t end = i;
            while (end < text.size() && is_letter(text[end])) ++end;
            // The longest run of letters is looked up as one word, with case kept. "2*sin(x)"
            // passes through "sin" and "x", but "xsin" and "Sin" fail.
            if (!is_one_of(text.substr(i, end - i), names)) return false;
            i = end;
            continue;
        }
        // This checks the vocabulary, not the grammar. The "…" that clipping puts at a cut is
        // outside the set, so a shortened expression is refused instead of being plotted as
        // another function.
        const bool allowed = (c >= '0' && c <= '9') || std::string_view(" ()*+,-./^").find(c) != std::string_view::npos;
        if (!allowed) return false;
        ++i;
    }
    return true;
}

RuleOutcome plot_rule(const Json& in, Json& out) {
    std::vector<std::string> functions = label_list(first_present_value(in, {"fx", "functions", "y"}), 3, 60);
    // Filtering follows the limit of three, so a refused expression is not replaced by a later
    // one.
    std::erase_if(functions, [](const std::string& f) { return !is_plot_expression(f); });
    Json points = Json::array();
    if (const Json* pts = first_present_value(in, {"pts", "points"}); pts != nullptr && pts->is_array()) {
        points = collect_items(*pts, 60, normalize_point);
    }
    // One usable function is enough by itself; without any, at least two points are needed.
    if (functions.empty() && points.size() < 2) return RuleOutcome::Rejected;

    std::pair<double, double> range{-5.0, 5.0};
    if (auto pair = number_pair(first_present_value(in, {"x", "range"}))) {
        // A reversed, empty or very wide range is ignored without rejecting the plot: [0, 10] is
        // used, while [10, 0] keeps -5 to 5.
        if (pair->second > pair->first && pair->second - pair->first < 1e6) range = *pair;
    }
    out["functions"] = string_array(functions);
    out["points"] = std::move(points);
    out["x"] = Json::array({range.first, range.second});
    put_exact_clipped(out, in, {"xlabel", "ylabel"}, 30);
    return RuleOutcome::Accepted;
}

RuleOutcome svg_rule(const Json& in, Json& out) {
    // The first of these keys that is present decides; if its value is not a string, later keys
    // are not tried.
    const Json* code = first_present_value(in, {"svg", "code", "xml", "body"});
    if (code == nullptr || !code->is_string()) return RuleOutcome::Rejected;
    // The fence comes off first so that the reducer receives markup only.
    const std::string unwrapped = strip_code_fence(code->get_ref<const std::string&>());
    if (unwrapped.empty()) return RuleOutcome::Rejected;
    auto markup = reduce_svg_markup(unwrapped);
    // The tags are looked for in the reduced markup, not in the input, so a drawing whose root did
    // not survive reduction is rejected.
    if (!markup || markup->find("<svg") == std::string::npos || markup->find("</svg>") == std::string::npos) {
        return RuleOutcome::Rejected;
    }
    out["svg"] = std::move(*markup);
    put_clipped(out, "title", first_present_value(in, {"title", "name"}), 60);
    return RuleOutcome::Accepted;
}

RuleOutcome rays_rule(const Json& in, Json& out) {
    static constexpr std::array<std::string_view, 5> optics{"convex_lens", "concave_lens", "plane_mirror",
                                                            "convex_mirror", "concave_mirror"};
    const Json* optic = first_present_value(in, {"optic", "o"});
    if (optic == nullptr || !optic->is_string()) return RuleOutcome::Rejected;
    std::string name = underscore_separators(optic->get_ref<const std::string&>());
    if (!is_one_of(name, optics)) return RuleOutcome::Rejected;

    // The sign is dropped, so a focal length of -15 for a diverging optic becomes 15; the optic's
    // name carries the difference. A missing value gives 10, and 0 is raised to 1.
    const double f = std::clamp(std::fabs(finite_number(first_present_value(in, {"f", "focal"})).value_or(10.0)), 1.0, 500.0);
    const auto object = finite_number(first_present_value(in, {"u", "object"}));
    // The default distance is twice the focal length after clamping: a missing focal length gives
    // 20, and one of 800 is held at 500 and gives 1000.
    const double u = std::clamp(object ? std::fabs(*object) : 2.0 * f, 0.5, 2000.0);
    out["optic"] = std::move(name);
    out["f"] = f;
    out["u"] = u;
    return RuleOutcome::Accepted;
}

RuleOutcome figure_rule(const Json& in, Json& out) {
    put_clipped(out, "query", first_present_value(in, {"q", "query", "topic"}), 60);
    return verdict(out.contains("query"));
}

RuleOutcome econ_rule(const Json& in, Json& out) {
    static constexpr std::array<std::string_view, 4> shifts{"demand_left", "demand_right", "supply_left",
                                                            "supply_right"};
    // The kind is fixed whatever the input says, and no field is required, so even an object
    // without any of these fields gives a drawing.
    out["kind"] = "supply_demand";
    if (const Json* shift = exact_key(in, "shift"); shift != nullptr && shift->is_string()) {
        std::string word = base::text::ascii_lower(shift->get_ref<const std::string&>());
        // An unrecognised shift is left out and the plain curves remain. Only case is folded here:
        // "Demand_Right" matches, "demand right" does not.
        if (is_one_of(word, shifts)) out["shift"] = std::move(word);
    }
    put_exact_clipped(out, in, {"xlabel", "ylabel"}, 24);
    return RuleOutcome::Accepted;
}

RuleOutcome model3d_rule(const Json& in, Json& out) {
    put_clipped(out, "id", first_present_value(in, {"id", "mesh"}), 80);
    put_clipped(out, "query", first_present_value(in, {"q", "query", "topic"}), 60);
    // Either field is enough, and both are written when both are usable.
    return verdict(out.contains("id") || out.contains("query"));
}

RuleOutcome template_rule(const Json& in, Json& out) {
    struct IdAlias {
        std::string_view alias;
        std::string_view id;
    };
    static constexpr std::array<IdAlias, 6> aliases{{{"cell", "animal_cell"},
                                                     {"animal", "animal_cell"},
                                                     {"plant", "plant_cell"},
                                                     {"kidney", "nephron"},
                                                     {"human_eye", "eye"},
                                                     {"human_heart", "heart"}}};
    const Json* raw = first_present_value(in, {"id", "name"});
    if (raw == nullptr || !raw->is_string()) return RuleOutcome::Rejected;
    // Trimming must come before the replacement, or " eye " would turn into "_eye_" and match
    // nothing.
    std::string id = underscore_separators(base::text::trim(raw->get_ref<const std::string&>()));
    // The loop needs no break: none of the ids in the table is itself an alias, so one replacement
    // cannot set off another.
    for (const IdAlias& alias : aliases) {
        if (id == alias.alias) id = alias.id;
    }

    if (is_one_of(id, TEMPLATE_IDS)) {
        out["id"] = std::move(id);
        out["highlight"] = string_array(label_list(first_present_value(in, {"hl", "highlight"}), 8, 40));
        auto labels = label_list(first_present_value(in, {"labels", "lb"}), 14, 40);
        // Unlike "highlight", which is written even when empty, "labels" appears only when it has
        // entries.
        if (!labels.empty()) out["labels"] = string_array(labels);
        return RuleOutcome::Accepted;
    }

    // An unknown drawing becomes a search for a figure of the same name.
    std::string query;
    if (auto q = clip_text_value(first_present_value(in, {"q", "query"}), 60)) {
        query = std::move(*q);
    } else {
        // The underscores go back to spaces for the search: "Frog-Skeleton" was folded to
        // "frog_skeleton" and is searched as "frog skeleton".
        query = id;
        std::replace(query.begin(), query.end(), '_', ' ');
    }
    // The anchor has to be copied out first because the next statement overwrites the whole of
    // `out`.
    Json anchor = out.contains("anchor") ? out["anchor"] : Json(nullptr);
    // Building a new object also removes whatever else `out` held, and Replaced tells the caller
    // that the result now carries its own type.
    out = Json{{"anchor", std::move(anchor)}, {"query", std::move(query)}, {"type", "figure"}};
    return RuleOutcome::Replaced;
}

RuleOutcome table_rule(const Json& in, Json& out) {
    // The columns must be read before the rows, as the row rule compares each row's length with
    // them. Under three columns, a row of two cells is dropped and still counts towards the ten
    // examined.
    const std::vector<std::string> columns = label_list(first_present_value(in, {"cols", "columns", "h"}), 5, 30);
    auto rows = required_items(in, {"rows", "r"}, 10, 1,
                               [&](const Json& row) { return normalize_string_list(row, columns); });
    if (columns.size() < 2 || !rows) return RuleOutcome::Rejected;
    out["cols"] = string_array(columns);
    out["rows"] = std::move(*rows);
    return RuleOutcome::Accepted;
}

RuleOutcome steps_rule(const Json& in, Json& out, std::size_t max_steps, std::size_t min_steps) {
    auto steps = label_list(first_present_value(in, {"steps", "s", "nodes"}), max_steps, 60);
    // The minimum applies to the labels kept: a cycle left with two steps is rejected, while a
    // flowchart with two is accepted.
    if (steps.size() < min_steps) return RuleOutcome::Rejected;
    out["steps"] = string_array(steps);
    return RuleOutcome::Accepted;
}

RuleOutcome matrix_rule(const Json& in, Json& out) {
    // Four examined, four needed: exactly four quadrants.
    auto quadrants = required_items(in, {"q", "quadrants"}, 4, 4, normalize_titled_group);
    // One unusable quadrant among the first four rejects the matrix, even if a good fifth follows.
    if (!quadrants) return RuleOutcome::Rejected;
    out["quadrants"] = std::move(*quadrants);
    // Here "x" and "y" are axis texts, unlike in a plot, where "x" is a numeric range.
    put_exact_clipped(out, in, {"x", "y"}, 30);
    return RuleOutcome::Accepted;
}

RuleOutcome venn_rule(const Json& in, Json& out) {
    // Three sets are examined and two needed, so one bad set out of three still leaves a diagram.
    auto sets = required_items(in, {"sets", "s"}, 3, 2, normalize_labelled_group);
    if (!sets) return RuleOutcome::Rejected;
    out["sets"] = std::move(*sets);
    // An overlap without entries is written as an empty array and does not reject the diagram.
    out["both"] = string_array(label_list(first_present_value(in, {"both", "common"}), 5, 30));
    return RuleOutcome::Accepted;
}

RuleOutcome timeline_rule(const Json& in, Json& out) {
    auto events = required_items(in, {"ev", "events"}, 12, 2, normalize_timeline_event);
    if (!events) return RuleOutcome::Rejected;
    out["events"] = std::move(*events);
    return RuleOutcome::Accepted;
}

bool is_smiles_text(std::string_view text) {
    // Only the characters are checked, not whether they form a valid structure. Empty text passes,
    // which is why molecule_rule tests for it separately.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("()[]=#-+@/\\%.").find(c) != std::string_view::npos;
    });
}

RuleOutcome molecule_rule(const Json& in, Json& out) {
    const Json* smiles = first_present_value(in, {"smiles", "s"});
    if (smiles == nullptr || !smiles->is_string()) return RuleOutcome::Rejected;
    const std::string_view text = base::text::trim(smiles->get_ref<const std::string&>());
    // A text that is too long is rejected and not clipped, since a shortened SMILES string would
    // describe a different molecule or none.
    if (text.empty() || text.size() > 120 || !is_smiles_text(text)) return RuleOutcome::Rejected;
    // `text` is only a view into the input's string, so an owned copy goes into the result.
    out["smiles"] = std::string(text);
    put_clipped(out, "name", first_present_value(in, {"name", "n"}), 50);
    return RuleOutcome::Accepted;
}

RuleOutcome circuit_rule(const Json& in, Json& out) {
    // Twelve elements for the whole circuit, with those inside parallel groups counted too.
    std::size_t budget = 12;
    std::vector<Json> items = normalize_circuit_items(first_present_value(in, {"items", "i"}), 0, budget);
    if (items.empty()) return RuleOutcome::Rejected;
    out["items"] = std::move(items);
    return RuleOutcome::Accepted;
}

}  // namespace

std::vector<Json> normalize_circuit_items(const Json* value, unsigned depth, std::size_t& budget) {
    static constexpr std::array<std::string_view, 9> elements{"resistor",  "cell",     "battery",
                                                              "bulb",      "switch",   "ammeter",
                                                              "voltmeter", "capacitor", "diode"};
    std::vector<Json> items;
    if (value == nullptr || !value->is_array()) return items;
    for (const Json& entry : *value) {
        // The budget is tested at every entry because a nested group may have spent the rest of
        // it. Elements are therefore kept in document order until it runs out.
        if (budget == 0) break;
        if (!entry.is_object() || entry.empty()) continue;
        // A group key takes precedence over a kind, so an entry with both is read as a group. A
        // null group key counts as absent, and the entry is then read as an element.
        if (const Json* group = first_present_value(entry, {"par", "parallel"})) {
            // Groups at depths 0 and 1 are opened; a group nested a third time is skipped, which
            // bounds the recursion.
            if (depth >= 2) continue;
            std::vector<Json> branch = normalize_circuit_items(group, depth + 1, budget);
            // A group of one adds nothing, but what it accepted still used the budget.
            if (branch.size() >= 2) items.push_back(Json{{"parallel", std::move(branch)}});
            continue;
        }
        const Json* kind = first_present_value(entry, {"k", "kind", "type"});
        if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>().empty()) continue;
        std::string word = base::text::ascii_lower(kind->get_ref<const std::string&>());
        if (!is_one_of(word, elements)) continue;
        // Both words are accepted, but only "cell" is written, so readers of a spec have one name
        // to handle.
        if (word == "battery") word = "cell";
        // Spent only once the kind is known to be valid, so unknown or malformed entries cost
        // nothing.
        --budget;
        Json element = Json::object();
        element["kind"] = std::move(word);
        // An element without a usable label is still kept.
        if (auto label = clip_text_value(first_present_value(entry, {"l", "label"}), 18)) {
            element["label"] = std::move(*label);
        }
        items.push_back(std::move(element));
    }
    return items;
}

std::string strip_code_fence(std::string_view text) {
    std::string_view body = base::text::trim(text);
    if (!body.starts_with("```")) return std::string(body);
    const std::size_t line_end = body.find('\n');
    // The opening line goes as a whole, language word included. A fence with no line break after
    // it has no content and gives an empty string, which svg_rule rejects.
    body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
    // The search runs from the end, so backticks inside the content stay and anything after the
    // last fence is dropped. Without a closing fence, the rest of the text is kept.
    if (const std::size_t closing = body.rfind("```"); closing != std::string_view::npos) {
        body = base::text::trim(body.substr(0, closing));
    }
    return std::string(body);
}

namespace detail {

// Each rule adds its own keys to `out`, which may already hold shared ones such as "anchor". A
// rule may reject after writing some keys, so `out` is only meaningful when the outcome is not
// Rejected.
RuleOutcome apply_kind_rule(DiagramKind kind, const Json& in, Json& out) {
    switch (kind) {
    case DiagramKind::Equation: return equation_rule(in, out);
    case DiagramKind::Parts: return parts_rule(in, out);
    case DiagramKind::Chart: return chart_rule(in, out);
    // A mind map has the same data as a tree, so both share one rule and the same limits.
    case DiagramKind::Tree:
    case DiagramKind::Mindmap: return tree_rule(in, out);
    case DiagramKind::Forces: return forces_rule(in, out);
    case DiagramKind::Plot: return plot_rule(in, out);
    case DiagramKind::Svg: return svg_rule(in, out);
    case DiagramKind::Rays: return rays_rule(in, out);
    case DiagramKind::Figure: return figure_rule(in, out);
    case DiagramKind::Econ: return econ_rule(in, out);
    case DiagramKind::Model3d: return model3d_rule(in, out);
    case DiagramKind::Template: return template_rule(in, out);
    case DiagramKind::Table: return table_rule(in, out);
    // The two numbers are the most steps examined and the fewest kept: up to 10 and at least 2
    // here, up to 8 and at least 3 for a cycle.
    case DiagramKind::Flowchart: return steps_rule(in, out, 10, 2);
    case DiagramKind::Cycle: return steps_rule(in, out, 8, 3);
    case DiagramKind::Matrix: return matrix_rule(in, out);
    case DiagramKind::Venn: return venn_rule(in, out);
    case DiagramKind::Timeline: return timeline_rule(in, out);
    case DiagramKind::Molecule: return molecule_rule(in, out);
    case DiagramKind::Circuit: return circuit_rule(in, out);
    }
    // Every enumerator returns above, so only a value outside the enumeration gets here. With no
    // default case, compilers that check switches can warn when a new kind has no rule.
    return RuleOutcome::Rejected;
}

}  // namespace detail

}  // namespace diagram
