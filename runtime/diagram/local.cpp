// The local diagram builder: topic scan, built-in templates, cycle or flowchart, then the ray,
// molecule and equation detectors, at most two diagrams in all.
#include "runtime/diagram/local.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "runtime/diagram/detail/local.h"

namespace diagram {

namespace {

constexpr std::size_t max_local_diagrams = 2;

// This is a plain substring test with no word boundaries, so a keyword that must start a word
// carries its own leading space: " cycle" is not found in "bicycle".
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The lines of a text split at line feeds, each without the carriage return before its feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into `text`, which must outlive them. Empty text gives one empty line,
    // and a trailing line feed gives an empty last line. A carriage return at the very end, with
    // no feed after it, stays: "a\r\nb\r" gives "a" and "b\r".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The value is moved in under the key the caller picks, so one helper serves templates ("id") and
// step diagrams ("steps"). "type" and "source" are set here too and must not be used as `key`.
Json local_spec(std::string_view type, std::string_view key, Json value) {
    Json spec = Json::object();
    spec["type"] = type;
    spec[std::string(key)] = std::move(value);
    spec["source"] = "local";
    return spec;
}

// The cycle of a page that speaks of one: its numbered steps, else its first arrow line of 3 to 8 items.
std::optional<Json> cycle_of(std::string_view page_text) {
    std::vector<std::string> steps = detail::numbered_steps(page_text);
    // numbered_steps can return up to ten steps. Nine or ten are too many here, so the search goes
    // on to the arrow lines, and the caller may still turn the same steps into a flowchart.
    if (steps.size() >= 3 && steps.size() <= 8) return local_spec("cycle", "steps", Json(std::move(steps)));
    for (std::string_view line : lines_of(page_text)) {
        // Items are counted line by line and never joined across lines, so a chain broken over two
        // lines needs three items on one of them.
        std::vector<std::string> items = detail::arrow_line_items(line);
        if (items.size() >= 3 && items.size() <= 8) return local_spec("cycle", "steps", Json(std::move(items)));
    }
    return std::nullopt;
}

// Splitting at ">" leaves the shaft of a typed arrow on the piece before it: "Egg --> Larva" gives
// "Egg --", which becomes "Egg" once the dashes and then the space are trimmed.
std::string_view trim_ascii_dashes(std::string_view piece) {
    while (piece.starts_with('-')) piece.remove_prefix(1);
    while (piece.ends_with('-')) piece.remove_suffix(1);
    return piece;
}

// The length of the numbering prefix that opens `lower` for step `n`, or none.
std::optional<std::size_t> step_prefix(std::string_view lower, std::size_t n) {
    // For n = 2 the accepted openings are "step 2", "2.", "2)" and "(2)". The text must already be
    // lower case, and nothing checks what follows the prefix; numbered_steps does that.
    const std::string number = std::to_string(n);
    for (const std::string& prefix : {"step " + number, number + ".", number + ")", "(" + number + ")"}) {
        if (lower.starts_with(prefix)) return prefix.size();
    }
    return std::nullopt;
}

}  // namespace

std::string local_search_text(std::string_view page_text) {
    std::string lower = base::text::to_lower(page_text);
    std::replace(lower.begin(), lower.end(), '\n', ' ');
    // Lower-casing can change byte lengths and the added space shifts everything by one, so
    // positions in this text must not be used on the page text.
    return " " + lower;
}

namespace detail {

// A topic qualifies when enough of its rows match and at least one of its gate words is present.
// Among those that qualify, the one with the most matching rows wins.
std::optional<Json> scan_structure_topics(std::string_view search_text) {
    const StructureTopic* best = nullptr;
    std::size_t best_count = 0;
    std::vector<std::string_view> best_parts;
    for (const StructureTopic& topic : TOPIC_PARTS) {
        std::size_t count = 0;
        std::vector<std::string_view> parts;
        for (const KeywordRow& row : topic.rows) {
            if (!contains(search_text, row.keyword)) continue;
            ++count;
            // Rows may share a part. Three matching rows that name two parts count as three
            // towards the minimum but highlight two.
            if (std::find(parts.begin(), parts.end(), row.part) == parts.end()) parts.push_back(row.part);
        }
        if (count < topic.minimum_rows) continue;
        const bool gated = std::any_of(topic.gates.begin(), topic.gates.end(),
                                       [&](std::string_view gate) { return contains(search_text, gate); });
        if (!gated) continue;
        // The strict comparison lets the earlier topic in the table win a tie, so the table's
        // order matters.
        if (best == nullptr || count > best_count) {
            best = &topic;
            best_count = count;
            best_parts = std::move(parts);
        }
    }
    if (best == nullptr) return std::nullopt;
    // Parts stand in the order of the table's rows, so the first eight rows' worth of distinct
    // parts are kept, not the ones named first on the page.
    if (best_parts.size() > 8) best_parts.resize(8);
    Json highlight = Json::array();
    for (std::string_view part : best_parts) highlight.push_back(part);
    Json spec = local_spec("template", "id", best->id);
    spec["highlight"] = std::move(highlight);
    return spec;
}

std::vector<std::string> numbered_steps(std::string_view text) {
    std::vector<std::string> steps;
    // `n` is the number expected next and moves only when a step is accepted. Other lines in
    // between are passed over, and a "3." that comes before any "2." is skipped.
    std::size_t n = 1;
    for (std::string_view line : lines_of(text)) {
        const std::string_view trimmed = base::text::trim(line);
        // ASCII lower-casing keeps every byte where it was, so the prefix length holds for `trimmed`.
        const auto prefix = step_prefix(base::text::ascii_lower(trimmed), n);
        if (!prefix) continue;
        std::string_view rest = trimmed.substr(*prefix);
        // Separators after the number go too: "Step 1 - Heat water" loses "step 1", then " - ",
        // and leaves "Heat water".
        while (!rest.empty() && std::string_view(" )-.:").find(rest.front()) != std::string_view::npos)
            rest.remove_prefix(1);
        rest = base::text::trim(rest);
        // A leading digit means the prefix was part of a longer number: for n = 1, "1.5 cm of
        // wire" leaves "5 cm of wire" and "Step 10: Stir" leaves "0: Stir". `n` stays put, so a
        // later line can still supply this step.
        if (rest.size() <= 3 || (rest.front() >= '0' && rest.front() <= '9')) continue;
        // Only the first clause is kept as the label, then at most 60 characters of it: "Heat
        // water. Wait." gives "Heat water".
        rest = rest.substr(0, rest.find_first_of(";."));
        steps.emplace_back(base::text::trim(base::text::take_chars(rest, 60)));
        ++n;
    }
    // A list outside 3 to 10 steps is dropped whole rather than shortened, so callers need only
    // test for empty.
    if (steps.size() < 3 || steps.size() > 10) return {};
    return steps;
}

std::vector<std::string> arrow_line_items(std::string_view line) {
    static constexpr std::string_view arrow = "\u2192";
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= line.size()) {
        // The next separator: a ">" or the three bytes of an arrow.
        std::size_t end = start;
        // A separator of 0 means the line's end was reached, which makes this piece the last one.
        // A line with no arrow therefore comes back as one item, too few for cycle_of.
        std::size_t separator = 0;
        for (; end < line.size(); ++end) {
            if (line[end] == '>') {
                separator = 1;
                break;
            }
            if (line.substr(end).starts_with(arrow)) {
                separator = arrow.size();
                break;
            }
        }
        std::string_view piece = base::text::trim(trim_ascii_dashes(base::text::trim(line.substr(start, end - start))));
        // The limit is 39 bytes, not characters. A longer piece is left out while its neighbours
        // stay, so the result can skip a stage of the chain.
        if (!piece.empty() && piece.size() < 40) items.emplace_back(piece);
        if (separator == 0) break;
        start = end + separator;
    }
    return items;
}

}  // namespace detail

std::vector<Json> build_local_diagram(std::string_view page_text) {
    // Stored page texts may hold stray bytes; specs must stay valid UTF-8 to be written as JSON.
    std::string repaired;
    if (!base::text::is_valid_utf8(page_text)) {
        repaired = base::text::decode_utf8_lossy(page_text);
        // The view now points into `repaired`, which is declared outside this block so that it
        // lives until the last detector has run.
        page_text = repaired;
    }
    const std::string search = local_search_text(page_text);

    std::vector<Json> specs;
    if (auto topic = detail::scan_structure_topics(search)) specs.push_back(std::move(*topic));
    // Earlier sources take the two places first: after a structure topic only one template fits,
    // and the rest are dropped.
    for (Json& spec : build_template_diagram(search)) {
        if (specs.size() >= max_local_diagrams) break;
        specs.push_back(std::move(spec));
    }

    // Both are looked at even with two diagrams already; the cut below drops what they add.
    bool cycle_added = false;
    if (contains(search, " cycle")) {
        if (auto cycle = cycle_of(page_text)) {
            specs.push_back(std::move(*cycle));
            cycle_added = true;
        }
    }
    // A flowchart is tried only when no cycle was made, as both would draw the same steps. The
    // numbered steps alone are not enough: the page must also hold one of the procedural words.
    if (!cycle_added) {
        std::vector<std::string> steps = detail::numbered_steps(page_text);
        const bool procedural = contains(search, "step") || contains(search, "process") ||
                                contains(search, "procedure") || contains(search, "method");
        if (!steps.empty() && procedural) specs.push_back(local_spec("flowchart", "steps", Json(std::move(steps))));
    }

    // The room is tested again before each detector, since the one before may have filled the last
    // place.
    if (specs.size() < max_local_diagrams) {
        if (auto rays = detail::detect_ray_diagram(search)) specs.push_back(std::move(*rays));
    }
    if (specs.size() < max_local_diagrams) {
        if (auto molecule = detail::detect_molecule(search, page_text)) specs.push_back(std::move(*molecule));
    }
    if (specs.size() < max_local_diagrams) {
        if (auto equation = detail::detect_equation(page_text)) specs.push_back(std::move(*equation));
    }
    // The size can reach three here, when two diagrams were found and a cycle or flowchart was
    // added. The last one is cut.
    if (specs.size() > max_local_diagrams) specs.resize(max_local_diagrams);
    return specs;
}

}  // namespace diagram
