// stream.h: the chat-completions wire format: the request body, the strict reader of one stream chunk, and
// the server-sent-event reader that hands text pieces to the caller's sink. Pure code, no I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "llm/detail/http.h"
#include "llm/llm.h"

namespace llm::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start` as a double.
double elapsed_ms(Clock::time_point start);

// Models whose id starts with exactly "gpt-6" take a reasoning effort instead of a temperature.
bool uses_reasoning_effort(std::string_view model);

// The request body: keys sorted at every level, indented by two spaces. `reasoning_effort` is written
// instead of the temperature when given.
std::string chat_request_body(const std::vector<ChatMessage>& messages, std::string_view model,
                              const std::string* reasoning_effort, float temperature,
                              std::uint32_t max_completion_tokens);

// A double as the shortest text that reads back as it: "0.5", "1.0", "1e-7", "1.5e21"; null when not finite.
std::string json_number(double value);
// A JSON string literal; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// One "data:" payload. Parsing reuses the strings of the previous chunk.
struct Chunk {
    std::vector<std::string> contents;  // the first `content_count` are this chunk's non-null contents
    std::size_t content_count = 0;
    bool has_usage = false;
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> cached_tokens;
};

// Strict: false for invalid JSON, text after the object, a wrong type, a negative or fractional count,
// a field given twice or nesting deeper than 128 levels.
bool parse_chunk(std::string_view payload, Chunk& chunk);

// Reads a 200 reply line by line as it arrives and feeds the sink.
class ChatStream final : public BodyReader {
public:
    ChatStream(const std::atomic<bool>* cancel, const DeltaSink& sink, CompletionStats& stats,
               Clock::time_point start);
    bool feed(std::string_view bytes) override;
    // The body has ended, stopped or broken off (`read_error`). Fills the figures; fails with
    // "reading LLM stream" on a read error that no cancellation overrides.
    base::Result<void> finish(const std::optional<std::string>& read_error);

    static constexpr std::size_t max_line = 10 * 1024 * 1024;

private:
    enum class End { Open, Done, Cancelled, Failed };
    bool take_line(std::string_view line);
    bool read_failed(std::string why);
    bool cancel_raised() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    const std::atomic<bool>* m_cancel;
    const DeltaSink& m_sink;
    CompletionStats& m_stats;
    Clock::time_point m_start;
    std::string m_partial;  // a line still waiting for its "\n"
    Chunk m_chunk;
    End m_end = End::Open;
    std::string m_error;
};

}  // namespace llm::detail
