// The readers of `Figure` records kept in the figure caches. Strict: a record that breaks a rule
// makes the whole text unreadable, and its users extract or search again.
#include "app/records/records.h"

#include <array>

namespace app {

using base::Result;
using base::json::Node;

namespace {

// The position of a key is its identity: it is the case number in read_field and the slot in the
// seen array, so the table and the switch must change together. "src" is not listed, although
// write_json for Figure writes it, so a stored "src" is skipped as an unknown key.
constexpr std::array<std::string_view, 9> figure_keys = {"page", "index", "width", "height", "file",
                                                         "caption", "credit", "license", "link"};
// Moving a key across this border changes the rule for it: "file" at 4 must be present, "caption"
// at 5 may be missing.
constexpr std::size_t required_figure_keys = 5;  // the first five

// The default case stands for index 8, "link". A further key in the table would land there too
// unless it gets its own case.
Result<void> read_field(const Node& value, std::size_t index, Figure& out) {
    switch (index) {
        case 0: return base::json::read_json(value, out.page);
        case 1: return base::json::read_json(value, out.index);
        case 2: return base::json::read_json(value, out.width);
        case 3: return base::json::read_json(value, out.height);
        case 4: return base::json::read_json(value, out.file);
        case 5: return base::json::read_json(value, out.caption);
        case 6: return base::json::read_json(value, out.credit);
        case 7: return base::json::read_json(value, out.license);
        default: return base::json::read_json(value, out.link);
    }
}

}  // namespace

// Matches exactly, letter case included: "file" gives 4, "File" gives nullopt.
std::optional<std::size_t> figure_field_index(std::string_view key) {
    for (std::size_t i = 0; i < figure_keys.size(); ++i)
        if (figure_keys[i] == key) return i;
    return std::nullopt;
}

Result<Figure> deserialize_figure(const Node& node) {
    TRY(base::json::check_readable(node));
    if (node.kind != Node::Kind::Object) return base::json::invalid_type(node, "struct Figure");
    Figure figure;
    std::array<bool, figure_keys.size()> seen{};
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        const Node& value = node.items[i];
        // A broken key cannot be looked up, so this test must come before figure_field_index.
        if (value.kind == Node::Kind::Broken && value.broken_key) return base::fail(value.text);
        auto index = figure_field_index(node.keys[i]);
        if (!index) {
            // Skipped unread, but a text that breaks inside it is still broken.
            if (const Node* bad = base::json::find_broken(value)) return base::fail(bad->text);
            continue;
        }
        // Tested before the value is read, so a repeat cannot overwrite the first one. Unknown
        // keys leave the loop earlier and may repeat.
        if (seen[*index]) return base::fail(base::json::at_position("duplicate field `" + node.keys[i] + "`", value));
        TRY(read_field(value, *index, figure));
        seen[*index] = true;
    }
    // Reports the first gap in table order: a record without "width" and "file" is told about
    // "width".
    for (std::size_t i = 0; i < required_figure_keys; ++i)
        if (!seen[i]) return base::fail(base::json::at_position("missing field `" + std::string(figure_keys[i]) + "`", node));
    return figure;
}

Result<std::vector<Figure>> figures_from_json(std::string_view text) {
    return base::json::read_text(text, [](const Node& node) -> Result<std::vector<Figure>> {
        TRY(base::json::expect_array(node));
        std::vector<Figure> figures;
        figures.reserve(node.items.size());
        // The first bad record ends the read with its error; an empty array succeeds with an empty
        // list.
        for (const Node& item : node.items) figures.push_back(TRY(deserialize_figure(item)));
        return figures;
    });
}

Result<std::optional<Figure>> figure_option_from_json(std::string_view text) {
    return base::json::read_text(text, [](const Node& node) -> Result<std::optional<Figure>> {
        // Three outcomes stay apart: an error for bad text, success with an empty optional for
        // null, and success with a figure.
        if (node.kind == Node::Kind::Null) return std::optional<Figure>();
        return std::optional<Figure>(TRY(deserialize_figure(node)));
    });
}

}  // namespace app
