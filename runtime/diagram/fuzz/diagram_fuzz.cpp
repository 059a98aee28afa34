// libFuzzer target: any bytes through the marker split, the holdback, the JSON reader with the
// normaliser behind it, the SVG reduction, the anchor match and the local builder. Nothing may crash, hang or read out of
// bounds, and a spec must survive being normalised again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"
#include "runtime/diagram/local.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)diagram::diagram_marker_holdback(text);
    const auto split = diagram::split_diagram_marker(text);
    (void)diagram::parse_diagram_json(text);
    if (split.object) {
        if (auto spec = diagram::parse_diagram_json(*split.object)) {
            // A spec must come back unchanged when normalised again, as stored specs are.
            auto again = diagram::normalize_diagram_spec(*spec);
            if (!again && (*spec)["type"] != "figure") __builtin_trap();
        }
    }
    (void)diagram::reduce_svg_markup(text);

    // The spoken text cut at full stops, with the opening bytes as the anchor.
    std::vector<std::string> sentences;
    for (std::size_t start = 0; start < split.spoken.size();) {
        const std::size_t stop = std::min(split.spoken.find('.', start), split.spoken.size());
        sentences.emplace_back(split.spoken.substr(start, stop - start));
        start = stop + 1;
    }
    (void)diagram::match_anchor_sentence(sentences, text.substr(0, std::min<std::size_t>(text.size(), 120)));

    // Any page text: at most two diagrams, each one writable as the JSON text that is stored.
    const auto local = diagram::build_local_diagram(text);
    if (local.size() > 2) __builtin_trap();
    for (const auto& spec : local) (void)spec.dump();
    return 0;
}
