/*
 * Reduces single entries of a diagram's JSON to small values under fixed key names, or gives none
 * so that the caller can drop the entry. Each normaliser picks a field with first_present_value,
 * bounds it with clip_text_value or a number helper, and builds a fresh value, leaving its
 * argument unchanged. Groups share one path: group_fields finds the heading and items in either
 * accepted shape, and make_group bounds and writes them. Only the tree normaliser recurses, and
 * the node budget it takes by reference is the only state carried from one call to the next.
 */
#include "runtime/diagram/diagram.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "runtime/diagram/detail/json_text.h"

namespace diagram {

namespace {

// The root is depth 0, so nodes at depths 0 to 4 are kept: five levels.
constexpr unsigned max_tree_depth = 5;
constexpr std::size_t max_tree_children = 8;

// The entry at `index` of an array, or absent.
const Json* entry_at(const Json& array, std::size_t index) {
    // The pointer borrows from the array and is valid only while that array is unchanged.
    return index < array.size() ? &array[index] : nullptr;
}

// Taken by value so the strings can be moved out. No texts give an empty array, not null.
Json string_array(std::vector<std::string> texts) {
    Json array = Json::array();
    for (std::string& text : texts) array.push_back(std::move(text));
    return array;
}

// A group's title or label and its items, read from an object or a two-entry array.
struct GroupFields {
    // Both pointers borrow from the entry that was read; null means the field is absent.
    const Json* head = nullptr;
    const Json* items = nullptr;
};

// ["Strengths", ["fast", "cheap"]] and {"l": "Strengths", "i": ["fast", "cheap"]} read the same.
// Array entries past the second are ignored, and any other type gives none.
std::optional<GroupFields> group_fields(const Json& value, std::string_view head_key) {
    if (value.is_object()) {
        return GroupFields{first_present_value(value, {"l", head_key}), first_present_value(value, {"items", "i"})};
    }
    if (value.is_array()) return GroupFields{entry_at(value, 0), entry_at(value, 1)};
    return std::nullopt;
}

// A group of up to five item labels under a heading of at most 30 characters; none without a heading.
std::optional<Json> make_group(const Json* head, std::string_view head_key, const Json* items, std::size_t item_limit) {
    auto heading = clip_text_value(head, 30);
    if (!heading) return std::nullopt;
    Json group = Json::object();
    group["items"] = string_array(label_list(items, 5, item_limit));
    group[std::string(head_key)] = std::move(*heading);
    return group;
}

}  // namespace

std::optional<std::string> normalize_item_label(const Json& value, std::size_t limit) {
    if (value.is_string()) return clip_text_value(&value, limit);
    if (value.is_object()) return clip_text_value(first_present_value(value, {"l", "label", "text"}), limit);
    return std::nullopt;
}

std::optional<Json> normalize_tree_node(const Json& value, unsigned depth, std::size_t& budget) {
    // Depth and budget are tested before any field is read, so a node beyond either bound costs
    // nothing.
    if (depth >= max_tree_depth || budget == 0 || !value.is_object()) return std::nullopt;
    auto label = clip_text_value(first_present_value(value, {"l", "label", "name"}), 48);
    if (!label) return std::nullopt;
    --budget;  // taken before the children, so the budget is spent in pre-order

    Json node = Json::object();
    node["label"] = std::move(*label);
    if (auto note = clip_text_value(first_present_value(value, {"n", "note"}), 70)) node["note"] = std::move(*note);
    const Json* children = first_present_value(value, {"c", "children"});
    if (children != nullptr && children->is_array()) {
        Json kept = Json::array();
        // The cap counts entries examined, so a rejected child still takes one of the eight
        // places, though it spends no budget.
        const std::size_t n = std::min(max_tree_children, children->size());
        for (std::size_t i = 0; i < n; ++i) {
            if (auto child = normalize_tree_node((*children)[i], depth + 1, budget)) kept.push_back(std::move(*child));
        }
        // A leaf gets no "children" key at all; tree_rule relies on this to refuse a root that
        // stands alone.
        if (!kept.empty()) node["children"] = std::move(kept);
    }
    return node;
}

std::optional<Json> normalize_point(const Json& value) {
    auto pair = number_pair(&value);
    if (!pair) return std::nullopt;
    return Json::array({pair->first, pair->second});
}

std::optional<Json> normalize_timeline_event(const Json& value) {
    const Json* date = nullptr;
    const Json* label = nullptr;
    if (value.is_object()) {
        date = first_present_value(value, {"d", "date"});
        label = first_present_value(value, {"l", "label"});
    } else if (value.is_array()) {
        date = entry_at(value, 0);
        label = entry_at(value, 1);
    } else {
        return std::nullopt;
    }
    // The date is dereferenced below and must exist; the label needs no such test because
    // clip_text_value accepts null.
    if (date == nullptr) return std::nullopt;
    std::optional<std::string> date_text;
    if (date->is_string()) {
        date_text = clip_text_value(date, 24);
    } else if (date->is_number()) {
        const Json text = detail::compact_json_text(*date);  // 1914 stays 1914, 1914.5 stays 1914.5
        date_text = clip_text_value(&text, 24);
    }
    auto label_text = clip_text_value(label, 60);
    if (!date_text || !label_text) return std::nullopt;
    return Json{{"date", std::move(*date_text)}, {"label", std::move(*label_text)}};
}

std::optional<Json> normalize_string_list(const Json& value, std::span<const std::string> columns) {
    // A row whose length differs from the header is dropped whole, since padding or cutting it
    // could put cells under the wrong column.
    if (!value.is_array() || value.size() != columns.size() || value.size() < 2) return std::nullopt;
    Json cells = Json::array();
    // Each branch appends exactly one cell, even for null or blank text, so the cells stay in line
    // with the columns.
    for (const Json& entry : value) {
        if (entry.is_null()) {
            cells.push_back("");
        } else if (entry.is_string()) {
            cells.push_back(clip_text_value(&entry, 60).value_or(""));
        } else {
            // Numbers, booleans and nested containers become their JSON text, so true is shown as
            // "true".
            cells.push_back(base::text::take_chars(detail::compact_json_text(entry), 60));
        }
    }
    return cells;
}

std::optional<Json> normalize_titled_group(const Json& value) {
    auto fields = group_fields(value, "title");
    if (!fields) return std::nullopt;
    return make_group(fields->head, "title", fields->items, 40);
}

std::optional<Json> normalize_labelled_group(const Json& value) {
    // A bare string is a heading without items: "Mammals" gives an empty "items" array and the
    // label "Mammals".
    if (value.is_string()) return make_group(&value, "label", nullptr, 30);
    auto fields = group_fields(value, "label");
    if (!fields) return std::nullopt;
    return make_group(fields->head, "label", fields->items, 30);
}

std::optional<Json> normalize_noted_item(const Json& value) {
    std::optional<std::string> label;
    std::optional<std::string> note;
    if (value.is_string()) {
        label = clip_text_value(&value, 40);
    } else if (value.is_object()) {
        label = clip_text_value(first_present_value(value, {"l", "label"}), 40);
        note = clip_text_value(first_present_value(value, {"n", "note"}), 60);
    }
    if (!label) return std::nullopt;
    Json item = Json::object();
    item["label"] = std::move(*label);
    if (note) item["note"] = std::move(*note);
    return item;
}

std::optional<Json> normalize_force(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto angle = finite_number(first_present_value(value, {"deg", "angle", "a"}));
    if (!angle) return std::nullopt;
    auto label = clip_text_value(first_present_value(value, {"l", "label"}), 24);
    if (!label) return std::nullopt;

    // fmod keeps the sign of its first argument, so a negative result needs one more turn: -90
    // becomes 270, while 450 becomes 90.
    double degrees = std::fmod(*angle, 360.0);
    if (degrees < 0.0) degrees += 360.0;
    Json force = Json::object();
    force["angle"] = degrees;
    force["label"] = std::move(*label);
    // Size is optional: 5 is written as 1.6, and a missing size leaves the key out.
    if (auto size = finite_number(first_present_value(value, {"m", "size", "mag"}))) {
        force["size"] = std::clamp(*size, 0.3, 1.6);
    }
    return force;
}

}  // namespace diagram
