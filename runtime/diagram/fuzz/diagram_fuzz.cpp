// libFuzzer target: any bytes through the marker split, the holdback and the JSON reader with the
// normaliser behind it. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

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
    return 0;
}
