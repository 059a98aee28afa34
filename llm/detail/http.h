// http.h: the client's HTTP agent on libcurl: pooled connections shared by every request of one client,
// per-phase time limits, no redirects, TLS always verified. Safe to use from many threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "llm/llm.h"

namespace llm::detail {

// Error bodies and warm-up replies are read as text up to this size; beyond it they count as unreadable.
inline constexpr std::size_t max_text_body = 10 * 1024 * 1024;

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::vector<std::string> headers;  // "Name: value", sent in this order
    std::string body;
};

// Takes a 200 response's body as it arrives, on the sending thread.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // false: read no further.
    virtual bool feed(std::string_view bytes) = 0;
};

struct HttpResponse {
    long status = 0;     // 0 when the exchange was cancelled before its head arrived
    std::string text;    // a body that was not streamed: the whole text, "" when unreadable
    bool stopped = false;                   // the BodyReader asked to stop
    bool cancelled = false;                 // the cancel flag ended the exchange
    std::optional<std::string> read_error;  // the body broke off: time limit, connection, size, cancel
};

class HttpAgent {
public:
    explicit HttpAgent(LlmTimeouts timeouts);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Fails only when no response head arrived; the error is the transport's own description.
    // A 200 body goes to `reader` when one is given; every other body is read as text. A raised
    // `cancel` (null: never) ends the exchange within a short poll, in whatever phase it is, and
    // answers a response marked cancelled; one raised before the call sends nothing.
    base::Result<HttpResponse> send(const HttpRequest& request, BodyReader* reader,
                                    const std::atomic<bool>* cancel) const;

    // libcurl's share-lock callbacks.
    void lock(int data);
    void unlock(int data);

private:
    LlmTimeouts m_timeouts;
    void* m_share = nullptr;  // CURLSH
    std::array<std::mutex, 16> m_share_locks;  // one per kind of shared data (connections, DNS, TLS sessions)
};

// "Authorization", then "Accept" when given, then "apikey" when the configuration has a gateway key.
// A token or key holding a control byte (tab aside) is refused before anything is sent: it would end
// the header early and let the rest of it pass as headers of its own.
base::Result<std::vector<std::string>> credential_headers(const LlmConfig& config, std::string_view token,
                                                          std::string_view accept);

}  // namespace llm::detail
