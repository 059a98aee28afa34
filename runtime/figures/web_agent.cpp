// web_agent.cpp: the web figure search's HTTP agent on libcurl.
#include <curl/curl.h>

#include <string>

#include "runtime/figures/detail/web_search.h"

namespace figures {
namespace {

void init_curl_once() {
    // A function-local static runs the global setup once, even when several threads build their
    // first agent together; a failed setup is not tried again.
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

std::string without_trailing_slashes(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// One exchange, reached from libcurl's write callback.
struct Exchange {
    CURL* easy = nullptr;
    std::size_t body_limit = 0;
    std::string body;
    bool other_status = false;  // the body of a status other than 200 is not read
    bool too_large = false;
    bool out_of_memory = false;
};

// Returning 0 for a non-empty block makes libcurl abort the transfer with a write error. The flag
// set beforehand tells get() the real reason.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        exchange->other_status = true;
        return 0;
    }
    // The cap holds while receiving: a larger body is never kept whole.
    if (n > exchange->body_limit - exchange->body.size()) {
        // The test subtracts rather than adds so it cannot overflow, and the body never grows past
        // the limit. With a limit of 100 and 90 bytes held, a block of 10 fits and one of 11 ends
        // here.
        exchange->too_large = true;
        return 0;
    }
    // An exception must not travel through libcurl's C frames, so a failed allocation becomes a
    // flag.
    try {
        exchange->body.append(data, n);
    } catch (...) {
        exchange->out_of_memory = true;
        return 0;
    }
    return n;
}

std::string limit_text(std::size_t bytes) {
    // The shift divides by 1,048,576 and drops the remainder, so 1,572,864 bytes reads "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

std::string web_figure_client_token() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("libcurl/") + (info && info->version ? info->version : "0");
}

std::string figure_user_agent(const WebFigureConfig& config) {
    std::string agent = "Brindlemoor/1.0 (";
    agent += config.contact_url;
    agent += "; ";
    agent += config.contact_email;
    agent += ") ";
    agent += config.client_token;
    return agent;
}

namespace detail {

WebAgent::WebAgent(const WebFigureConfig& config)
    : m_user_agent(figure_user_agent(config)),
      m_commons_base(without_trailing_slashes(config.commons_base)),
      m_openverse_base(without_trailing_slashes(config.openverse_base)),
      m_limit_ms(static_cast<long>(config.request_limit.count())) {
    // Global setup has to come before the first easy handle is made.
    init_curl_once();
    // A null handle is not reported here; each get() then returns a failure.
    m_easy = curl_easy_init();
}

WebAgent::~WebAgent() {
    if (m_easy) curl_easy_cleanup(static_cast<CURL*>(m_easy));
}

// The handle is reused between calls, which lets libcurl keep connections open, so one agent must
// not run two get() calls at once.
base::Result<WebResponse> WebAgent::get(const std::string& url, std::size_t body_limit) {
    CURL* easy = static_cast<CURL*>(m_easy);
    if (!easy) return base::fail("The HTTP client could not start.");
    Exchange exchange;
    exchange.easy = easy;
    exchange.body_limit = body_limit;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, m_user_agent.c_str());
    // The image address comes from the services' answers: never a local file or another scheme,
    // not even behind a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, detail::max_redirects);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, redirects included; libcurl takes 0 as no limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, m_limit_ms);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call but error_text and exchange do not, so both pointers are
    // cleared.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);

    // The flags are checked before code, since an abort by on_body also sets an error code. A 404
    // with a body thus comes back as a response with status 404, not as a failed transfer.
    if (exchange.other_status) return WebResponse{status, {}};
    if (exchange.too_large) return base::fail("The response is larger than " + limit_text(body_limit) + ".");
    if (exchange.out_of_memory) return base::fail("The response could not be kept in memory.");
    if (code != CURLE_OK) return base::fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    // Catches other statuses that came without a body, for which on_body never set its flag.
    if (status != 200) return WebResponse{status, {}};
    return WebResponse{status, std::move(exchange.body)};
}

}  // namespace detail
}  // namespace figures
