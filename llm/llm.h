// llm.h: the chat-completions language-model client. One LlmClient is shared by every caller; it starts
// no thread. Each call blocks its caller's thread; any number of calls may run at once on one client.
// The only lock of its own guards the access token, held just long enough to copy or replace it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace llm {

// How long each phase of an exchange may take. The defaults are the product's; tests shorten them.
struct LlmTimeouts {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds response_head{30'000};  // after the request is sent, until the last header
    std::chrono::milliseconds body{60'000};           // from the first body byte to the end of the body
};

struct LlmConfig {
    std::string base_url;      // trailing "/" characters are ignored
    std::string access_token;  // only the starting token; see LlmClient::set_access_token
    std::string model;
    std::string reasoning_effort;  // sent instead of a temperature to models whose id starts with "gpt-6"
    std::optional<std::string> gateway_key;  // sent as "apikey"; when present no model fallback is tried
    LlmTimeouts timeouts;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

ChatMessage system_message(std::string content);
ChatMessage user_message(std::string content);
ChatMessage user_message_from_str(std::string_view content);

namespace detail {
class HttpAgent;
}

class LlmClient {
public:
    explicit LlmClient(LlmConfig config);
    ~LlmClient();
    LlmClient(const LlmClient&) = delete;
    LlmClient& operator=(const LlmClient&) = delete;

    const LlmConfig& config() const { return m_config; }
    // Any text, the empty one included; a request that already took its copy keeps the old token.
    void set_access_token(std::string token);
    std::string access_token() const;
    // base_url without its trailing slashes, "/", then `path`.
    std::string endpoint_url(std::string_view path) const;
    detail::HttpAgent& agent() const { return *m_agent; }

private:
    LlmConfig m_config;  // immutable after construction
    std::unique_ptr<detail::HttpAgent> m_agent;
    mutable std::shared_mutex m_token_mutex;
    std::string m_access_token;  // guarded by m_token_mutex
};

std::shared_ptr<LlmClient> new_llm_client(LlmConfig config);

// Raised by other threads to abandon a call; only read here. A null flag is never raised.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Opens (or reuses) a connection to the endpoint ahead of a request; answers the elapsed milliseconds.
// Every status but 401 counts as warm. A raised flag ends the probe at once, as a failure.
base::Result<double> warm_up_connection(const LlmClient& client, const CancelFlag& cancel);

enum class DeltaFlow { Continue, Stop };
// Receives each non-empty text piece as it arrives, on the caller's thread. The view lives for the call.
using DeltaSink = std::function<DeltaFlow(std::string_view delta)>;

struct CompletionStats {
    std::optional<std::uint64_t> cached_tokens;
    std::optional<std::uint64_t> prompt_tokens;
    double first_token_ms = 0;
    double total_ms = 0;
    std::uint64_t chunk_count = 0;
    bool cancelled = false;  // the cancel flag ended the stream or the sink answered stop
};

// Sends one streamed chat completion (one resend after 500/502/503, one fallback to "gpt-4o-mini" when
// the model is rejected) and hands each text piece to `sink`. A raised `cancel` ends the call within
// a short poll in any phase (connecting, waiting for the head, a stalled body) with `cancelled` set;
// one raised before the call sends nothing.
base::Result<CompletionStats> stream_chat_completion(const LlmClient& client, const std::vector<ChatMessage>& messages,
                                                     float temperature, std::uint32_t max_completion_tokens,
                                                     const CancelFlag& cancel, const DeltaSink& sink);

struct ChatReply {
    std::string text;        // trimmed
    bool cancelled = false;  // the text is only what arrived before the cancellation: do not store it as whole
};

// The blocking form: the whole reply, trimmed.
base::Result<ChatReply> complete_chat(const LlmClient& client, const std::vector<ChatMessage>& messages,
                                      float temperature, std::uint32_t max_completion_tokens,
                                      const CancelFlag& cancel);

}  // namespace llm
