// helpers.h: a loopback chat-completions endpoint and clients pointed at it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/detail/stream.h"
#include "llm/llm.h"
#include "testsupport/testsupport.h"

namespace llm_test {

using namespace std::chrono_literals;
using testsupport::HttpChunk;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Short limits so stalls are seen quickly; the product's are far longer.
inline llm::LlmTimeouts short_timeouts() { return {.connect = 2000ms, .response_head = 1000ms, .body = 1000ms}; }

inline std::shared_ptr<llm::LlmClient> make_client(const testsupport::LoopbackServer& server,
                                                   std::string model = "gpt-4.1",
                                                   std::optional<std::string> gateway_key = std::nullopt,
                                                   std::string token = "sk-test") {
    return llm::new_llm_client({.base_url = server.base_url() + "/v1/",
                                .access_token = std::move(token),
                                .model = std::move(model),
                                .reasoning_effort = "none",
                                .gateway_key = std::move(gateway_key),
                                .timeouts = short_timeouts()});
}

// One "data:" payload carrying one text piece.
inline std::string delta(std::string_view text) {
    std::string out = R"({"choices":[{"index":0,"delta":{"content":)";
    llm::detail::append_json_string(out, text);
    return out + "}}]}";
}

// Answers the scripted replies in turn; the last one repeats.
inline void script(testsupport::LoopbackServer& server, std::vector<HttpReply> replies,
                   std::string path = "/v1/chat/completions") {
    auto shared = std::make_shared<std::vector<HttpReply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("POST", path, [shared, next](const HttpRequest&) {
        std::size_t i = next->fetch_add(1);
        return (*shared)[std::min(i, shared->size() - 1)];
    });
}

// A reply whose body is sent as these raw pieces, one write each.
inline HttpReply raw_stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = {}) {
    HttpReply r;
    r.content_type = "text/event-stream";
    for (auto& p : pieces) r.chunks.push_back({std::move(p), gap});
    return r;
}

// The reply with its chunks sent under a Content-Length of their whole size instead of chunked, so
// the body ends with its last chunk's bytes.
inline HttpReply with_declared_length(HttpReply r) {
    std::size_t length = 0;
    for (const auto& chunk : r.chunks) length += chunk.data.size();
    r.declared_length = length;
    return r;
}

// A reply whose head comes well after the client's head time limit.
inline HttpReply hung_reply() {
    HttpReply r = HttpReply::sse({delta("late")});
    r.delay_before_head = 2500ms;
    return r;
}

// Waits until the server has seen `count` requests.
inline bool wait_for_requests(const testsupport::LoopbackServer& server, std::size_t count) {
    return testsupport::poll_until([&] { return server.requests().size() >= count; });
}

inline std::vector<llm::ChatMessage> two_messages() {
    return {llm::system_message("You teach."), llm::user_message("Explain the page.")};
}

// A sink that keeps every piece; `on_piece` may answer stop or raise flags.
struct Collected {
    std::vector<std::string> pieces;
    std::function<llm::DeltaFlow(std::size_t index)> on_piece;
    // Raises `flag` while handling piece `n` (1-based), as another thread cancelling would.
    void raise_at(const llm::CancelFlag& flag, std::size_t n) {
        on_piece = [flag, n](std::size_t index) {
            if (index == n) flag->store(true);
            return llm::DeltaFlow::Continue;
        };
    }
    llm::DeltaSink sink() {
        return [this](std::string_view d) {
            pieces.emplace_back(d);
            return on_piece ? on_piece(pieces.size()) : llm::DeltaFlow::Continue;
        };
    }
};

inline base::Result<llm::CompletionStats> stream(const llm::LlmClient& client, Collected& out,
                                                 const llm::CancelFlag& cancel = nullptr) {
    return llm::stream_chat_completion(client, two_messages(), 0.3f, 1200, cancel, out.sink());
}

}  // namespace llm_test
