/*
 * Holds one client's configuration, HTTP agent and current access token, and times a first request
 * made just to open a connection. The token can be replaced while other threads read it, so it
 * sits behind a reader/writer lock and is handed out as a copy. warm_up_connection takes such a
 * copy, builds the headers from it and the configuration, and sends through the client's own
 * agent, whose connections later requests can reuse.
 */
#include "llm/llm.h"

#include <mutex>

#include "base/text.h"
#include "llm/detail/http.h"
#include "llm/detail/stream.h"

namespace llm {

ChatMessage system_message(std::string content) { return {"system", std::move(content)}; }
ChatMessage user_message(std::string content) { return {"user", std::move(content)}; }
ChatMessage user_message_from_str(std::string_view content) { return {"user", std::string(content)}; }

LlmClient::LlmClient(LlmConfig config)
    : m_config(std::move(config)),
      m_agent(std::make_unique<detail::HttpAgent>(m_config.timeouts)),
      m_access_token(m_config.access_token) {}

LlmClient::~LlmClient() = default;

void LlmClient::set_access_token(std::string token) {
    std::unique_lock lock(m_token_mutex);
    // The old token leaves in the parameter, which is destroyed after the lock is released.
    m_access_token.swap(token);
}

std::string LlmClient::access_token() const {
    std::shared_lock lock(m_token_mutex);
    return m_access_token;
}

std::string LlmClient::endpoint_url(std::string_view path) const {
    // Exactly one slash joins the parts: "base//" and "models" give "base/models".
    std::string_view base = m_config.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

std::shared_ptr<LlmClient> new_llm_client(LlmConfig config) { return std::make_shared<LlmClient>(std::move(config)); }

base::Result<double> warm_up_connection(const LlmClient& client, const CancelFlag& cancel) {
    std::string token = client.access_token();
    if (base::text::trim(token).empty()) return base::fail("A tutor connection is needed to generate new explanations.");
    auto headers = detail::credential_headers(client.config(), token, {});
    if (!headers) return base::fail("warming LLM connection", headers.error());
    auto start = detail::Clock::now();
    detail::HttpRequest request{detail::HttpRequest::Method::Get, client.endpoint_url("models"), std::move(*headers), {}};
    auto response = client.agent().send(request, nullptr, cancel.get());
    if (!response) return base::fail("warming LLM connection", response.error());
    if (response->cancelled) return base::fail("warming LLM connection", base::fail("the request was cancelled"));
    // Any other status counts as warm, since the connection is open by then.
    if (response->status == 401) return base::fail("API key rejected (401)").with_code(401);
    return detail::elapsed_ms(start);
}

}  // namespace llm
