/*
 * Sends a chat request to a completions endpoint and passes the streamed answer on piece by piece,
 * or collects it into one reply. A call sends its request at most three times: once, again after a
 * passing server error, and once more with the fallback model when the configured one is refused.
 * The sends share one stream parser, one set of statistics and one start time. A status other than
 * 200 that is left at the end becomes the error; complete_chat is a thin layer that gathers the
 * pieces into a string.
 */
#include <string>
#include <thread>

#include "base/text.h"
#include "llm/detail/http.h"
#include "llm/detail/stream.h"
#include "llm/llm.h"

namespace llm {

namespace {

constexpr std::string_view fallback_model = "gpt-4o-mini";
// The sleep does not watch the cancel flag, so a cancelled caller may wait up to this long.
constexpr std::chrono::milliseconds resend_wait{600};

// A null flag means that the caller cannot cancel.
bool raised(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Other statuses, 429 and 504 among them, are not sent again.
bool is_resent(long status) { return status == 500 || status == 502 || status == 503; }

// Quotes at most 300 characters of the answer, which keeps a long error page out of the message,
// and carries the status as the error's code.
base::Error http_error(const detail::HttpResponse& response) {
    return base::fail("LLM HTTP " + std::to_string(response.status) + ": " + base::text::take_chars(response.text, 300))
        .with_code(response.status);
}

}  // namespace

base::Result<CompletionStats> stream_chat_completion(const LlmClient& client, const std::vector<ChatMessage>& messages,
                                                     float temperature, std::uint32_t max_completion_tokens,
                                                     const CancelFlag& cancel, const DeltaSink& sink) {
    const LlmConfig& config = client.config();
    // One copy of the token serves the resend and the fallback too.
    std::string token = client.access_token();
    // A token of blanks alone counts as missing, and the call ends before anything is sent.
    if (base::text::trim(token).empty())
        return base::fail("A tutor connection is needed to generate new explanations. Saved summaries can still play.");
    auto headers = detail::credential_headers(config, token, "text/event-stream");
    if (!headers) return base::fail("LLM request failed (network?)", headers.error());
    headers->push_back("Content-Type: application/json; charset=utf-8");
    headers->push_back("Expect:");  // no 100-continue round trip before the body

    // Null leaves the effort out for models that do not take it. The pointer refers into the
    // client's config, so the client must outlive its use.
    const std::string* effort = detail::uses_reasoning_effort(config.model) ? &config.reasoning_effort : nullptr;
    detail::HttpRequest request{detail::HttpRequest::Method::Post, client.endpoint_url("chat/completions"),
                                std::move(*headers),
                                detail::chat_request_body(messages, config.model, effort, temperature,
                                                          max_completion_tokens)};

    // Taken before the first send, so a cancelled call's total includes the resend wait and every
    // earlier attempt.
    auto start = detail::Clock::now();
    CompletionStats stats;
    detail::ChatStream stream(cancel.get(), sink, stats, start);
    const detail::HttpAgent& agent = client.agent();

    // The flag ends a request in any phase; its end is a cancellation, never a failure.
    const auto cancelled = [&] {
        stats.total_ms = detail::elapsed_ms(start);
        stats.cancelled = true;
        return stats;
    };

    auto first = agent.send(request, &stream, cancel.get());
    // Only an answer with a status can lead to a resend; a request that got none fails at once.
    if (!first) return base::fail("LLM request failed (network?)", first.error());
    detail::HttpResponse response = std::move(*first);
    // A cancellation after status 200 goes on to stream.finish, since part of the answer may
    // already have reached the sink.
    if (response.cancelled && response.status != 200) return cancelled();

    if (is_resent(response.status) && !raised(cancel)) {
        std::this_thread::sleep_for(resend_wait);
        if (!raised(cancel)) {
            // A resend that gets no answer, or the same status again, leaves the first answer in force.
            auto again = agent.send(request, &stream, cancel.get());
            if (again && again->cancelled && again->status != 200) return cancelled();
            // After a 503, a second 503 changes nothing, while a 400 takes its place and can still
            // lead to the fallback below.
            if (again && (again->status == 200 || again->status != response.status)) response = std::move(*again);
        }
    }

    if (response.status == 400 || response.status == 404) {
        bool fallback_allowed = config.model != fallback_model && !config.gateway_key;
        // A 404 is enough by itself, but a 400 must mention the model: "model not found" leads to
        // the fallback, "invalid temperature" stays an error. The search is case-sensitive.
        bool model_rejected = response.status == 404 || response.text.find("model") != std::string::npos ||
                              response.text.find("does not exist") != std::string::npos;
        if (fallback_allowed && model_rejected) {
            // Only the body changes; address and headers are reused. The effort is left out
            // because it was chosen for the configured model.
            request.body = detail::chat_request_body(messages, fallback_model, nullptr, temperature,
                                                     max_completion_tokens);
            auto fallback = agent.send(request, &stream, cancel.get());
            // Unlike a failed resend, a fallback without an answer does not bring the earlier
            // response back; its own error is returned.
            if (!fallback) return base::fail("LLM fallback request failed", fallback.error());
            if (fallback->cancelled && fallback->status != 200) return cancelled();
            response = std::move(*fallback);
        }
    }

    if (response.status != 200) return http_error(response);
    // Status 200 only says that the answer began. A read error later in the body is handed over
    // here, and a failure from finish ends the call.
    TRY(stream.finish(response.read_error));
    return stats;
}

// The sink never asks to stop, so only the flag, an error or the stream's end finishes the call.
// On an error the text gathered so far is dropped; on a cancellation it is returned, trimmed, with
// the cancelled mark set.
base::Result<ChatReply> complete_chat(const LlmClient& client, const std::vector<ChatMessage>& messages,
                                      float temperature, std::uint32_t max_completion_tokens,
                                      const CancelFlag& cancel) {
    std::string text;
    auto stats = TRY(stream_chat_completion(client, messages, temperature, max_completion_tokens, cancel,
                                            [&text](std::string_view delta) {
                                                text += delta;
                                                return DeltaFlow::Continue;
                                            }));
    return ChatReply{std::string(base::text::trim(text)), stats.cancelled};
}

}  // namespace llm
