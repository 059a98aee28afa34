// Fuzzes the model manifest reader: it must answer a manifest or an error text, never crash.
#include <cstdint>
#include <cstdlib>

#include "app/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = app::read_manifest(text);
    if (!manifest && manifest.error().message.empty()) std::abort();
    return 0;
}
