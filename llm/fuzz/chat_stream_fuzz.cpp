// Fuzzes the chat-completions stream reader: a body fed in the pieces the first byte chooses must give
// exactly what the same body fed whole gives (the text pieces, the token figures, the ending), and
// every text piece handed on is non-empty, valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "llm/detail/stream.h"
#include "testsupport/fuzz_check.h"
#include "testsupport/fuzz_pieces.h"

namespace {

using testsupport::check;

struct Reading {
    std::vector<std::string> deltas;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> cached_tokens;
    std::uint64_t chunk_count = 0;
    bool cancelled = false;
    std::optional<std::string> error;
    bool operator==(const Reading&) const = default;
};

Reading read_body(std::span<const std::string_view> pieces) {
    Reading reading;
    const llm::DeltaSink sink = [&](std::string_view delta) {
        reading.deltas.emplace_back(delta);
        return llm::DeltaFlow::Continue;
    };
    llm::CompletionStats stats;
    llm::detail::ChatStream stream(nullptr, sink, stats, llm::detail::Clock::now());
    for (std::string_view piece : pieces)
        if (!stream.feed(piece)) break;
    if (auto finished = stream.finish(std::nullopt); !finished) reading.error = finished.error().render();
    reading.prompt_tokens = stats.prompt_tokens;
    reading.cached_tokens = stats.cached_tokens;
    reading.chunk_count = stats.chunk_count;
    reading.cancelled = stats.cancelled;
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const testsupport::PiecedInput input = testsupport::cut_into_pieces(data, size);
    const Reading whole = read_body(std::span(&input.whole, 1));
    for (const std::string& delta : whole.deltas) check(!delta.empty() && base::text::is_valid_utf8(delta));
    check(whole.chunk_count == whole.deltas.size());
    check(read_body(input.pieces) == whole);
    return 0;
}
