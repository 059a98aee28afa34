// web_search.h: the pieces of the web figure search: the HTTP agent, the two service queries, the
// cache file names and the text helpers. Used by web_figures.cpp and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runtime/figures/figures.h"

namespace figures::detail {

// Body caps, enforced while the body arrives.
inline constexpr std::size_t max_api_reply_bytes = 10u << 20;
inline constexpr std::size_t max_image_bytes = 8u << 20;
// A redirect is followed a few times, and only to http or https.
inline constexpr long max_redirects = 5;

struct WebResponse {
    long status = 0;
    std::string body;  // empty unless the status is 200
};

// One libcurl handle for all requests of one search, so they can share a connection. Each request,
// connection included, must end within the configured limit. Only http and https are fetched, also
// after a redirect. Not shared between threads.
class WebAgent {
public:
    explicit WebAgent(const WebFigureConfig& config);
    ~WebAgent();
    WebAgent(const WebAgent&) = delete;
    WebAgent& operator=(const WebAgent&) = delete;

    // The response's status and, for 200, its body. Fails with the client's own text when no response
    // came, and when a 200 body passes `body_limit` bytes (the transfer stops there).
    base::Result<WebResponse> get(const std::string& url, std::size_t body_limit);

    const std::string& commons_base() const { return m_commons_base; }
    const std::string& openverse_base() const { return m_openverse_base; }

private:
    void* m_easy = nullptr;  // CURL
    std::string m_user_agent;
    std::string m_commons_base;
    std::string m_openverse_base;
    long m_limit_ms = 0;
};

// The image a search chose, before it is downloaded.
struct FigureCandidate {
    std::string url;
    std::string credit;
    std::string license;
    std::string link;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// GET, status 200 only ("HTTP {status}" otherwise), at most 10 MiB of UTF-8, parsed as JSON.
base::Result<base::json::Node> fetch_json(WebAgent& agent, const std::string& url);

// The best freely licensed file of the Commons search for "{query}{suffix} filetype:bitmap|drawing";
// none when no page passes. Fails only when the request does.
base::Result<std::optional<FigureCandidate>> search_commons_figure(WebAgent& agent, std::string_view query,
                                                                   std::string_view suffix);
// The first result of the Openverse search for "{query} diagram" under a licence that allows reuse.
base::Result<std::optional<FigureCandidate>> search_openverse_figure(WebAgent& agent, std::string_view query);

// Tags dropped, white space runs made one space, at most 80 characters.
std::string strip_html_tags(std::string_view text);
// Letters, digits, "-", "." and "_" kept, a space as "+", every other byte as "%XX".
std::string encode_query_value(std::string_view text);
// The ASCII letters, digits and spaces of the normalised query, at most 40 of them.
std::string figure_query_slug(std::string_view normalised_query);
// Lower case, white space runs made one space, trimmed.
std::string normalise_figure_query(std::string_view query);
// SipHash-1-3 with both keys zero over the bytes followed by 0xFF, so file names stay stable.
std::uint64_t figure_query_hash(std::string_view normalised_query);
// "png", "jpg", "webp" or "gif" from the leading bytes; none for anything else.
std::optional<std::string_view> sniff_image_extension(std::string_view bytes);
// The link itself when its scheme is http or https, else empty.
std::string web_link_or_empty(std::string_view link);

}  // namespace figures::detail
