// Fuzzes the strict text parser against nlohmann's and the compact writer's round trip.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testsupport/fuzz_check.h"

using testsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const base::json::ParsedText parsed = base::json::parse_text(text);
    const base::json::Node* bad = base::json::find_broken(parsed.root);
    const bool accepted = bad == nullptr && parsed.trailing_error.empty();

    // nlohmann has no nesting limit, reads overflowing numbers as infinity, skips a byte-order mark
    // and takes a NUL byte for the end of the text; everywhere else the two must agree on what is JSON.
    const bool comparable = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos &&
                            !(bad && (bad->text.starts_with("recursion limit") ||
                                      bad->text.starts_with("number out of range")));
    if (comparable) check(accepted == nlohmann::json::accept(text));
    if (!accepted) return 0;

    // What the parser accepts writes as compact JSON that reads back to the same bytes.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    check(!value.is_discarded());
    const std::string once = base::json::to_json(value);
    const auto again = nlohmann::json::parse(once, nullptr, false);
    check(!again.is_discarded());
    check(base::json::to_json(again) == once);
    const base::json::ParsedText reparsed = base::json::parse_text(once);
    check(base::json::find_broken(reparsed.root) == nullptr && reparsed.trailing_error.empty());
    return 0;
}
