// Fuzzes the stored page-ranges reader; what it reads must write and read back unchanged.
#include <cstdint>
#include <cstdlib>

#include "app/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ranges = app::read_ranges_text(text);
    if (!ranges) return 0;
    const std::string written = base::json::to_json(*ranges);
    auto back = app::parse_ranges_json(written);
    if (!back || *back != *ranges) std::abort();
    return 0;
}
