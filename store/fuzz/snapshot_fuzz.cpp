// Fuzzes the snapshot reader: any text gives a snapshot or an error text, never a crash, and a
// snapshot that reads is written, read back and written again to the same bytes (the digest
// depends on it).
#include <cstdint>
#include <cstdlib>

#include "store/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto book = base::json::read_text_as<store::SyncBook>(text);
    if (!book) {
        if (book.error().message.empty()) std::abort();
        return 0;
    }
    const std::string written = store::serialize_sync_book(*book);
    auto again = base::json::read_text_as<store::SyncBook>(written);
    if (!again || store::serialize_sync_book(*again) != written) std::abort();
    return 0;
}
