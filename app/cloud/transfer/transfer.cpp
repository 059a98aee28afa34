// The pure half of the transfer layer: the storage URL check, the progress payload and its rules,
// the upload body stream, slices and the blocks of a downloaded part.
#include "app/cloud/transfer/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/cloud/transfer/detail/curl_handles.h"
#include "base/json.h"
#include "base/text.h"

namespace app::cloud {

namespace {

// A URL part as text; "" when the URL has none.
std::string url_part(CURLU* url, CURLUPart part) {
    // libcurl allocates this text, so it is copied and then released with curl_free. A part the
    // URL lacks is reported as an error code.
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::uint64_t download_limit(const TransferSettings& settings, std::uint64_t expected_total, std::size_t parts) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The product is held at the largest value instead of wrapping, and the zero test keeps the
    // division defined. With a part_limit of 47,185,920 and 3 parts, per_part is 141,557,760: an
    // expected total of 200,000,000 raises the limit, one of 0 does not.
    const std::uint64_t per_part =
        settings.part_limit != 0 && parts > most / settings.part_limit ? most : settings.part_limit * parts;
    return std::max(expected_total, per_part);
}

std::string origin_host(std::string_view origin) {
    detail::init_curl_once();
    detail::Url parsed(curl_url());
    const std::string text(origin);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    return base::text::ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
}

base::Result<StorageUrl> check_storage_url(std::string_view url, std::string_view storage_host,
                                           TransferDirection direction) {
    detail::init_curl_once();
    detail::Url parsed(curl_url());
    const std::string text(url);
    // Any scheme parses, so that "http://…" is told apart from text that is no URL at all.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return base::fail("Invalid storage URL.");
    const std::string_view prefix =
        direction == TransferDirection::Upload ? signed_upload_prefix : signed_download_prefix;
    const std::string host = base::text::ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
    // The URL's host was lowered above but storage_host is compared as given, so it must already
    // be lower case. The parser collapses dot segments by default, so the prefix is tested on the
    // resulting path, not on the raw text.
    if (url_part(parsed.get(), CURLUPART_SCHEME) != "https" || host.empty() || storage_host.empty() ||
        host != storage_host || !url_part(parsed.get(), CURLUPART_PATH).starts_with(prefix))
        return base::fail("Storage URL is not for this Brindlemoor project.");
    StorageUrl out;
    // Written back from the parsed handle, so the request uses the form whose parts were just
    // checked, not the caller's spelling.
    out.url = url_part(parsed.get(), CURLUPART_URL);
    if (out.url.empty()) return base::fail("Invalid storage URL.");
    out.query = url_part(parsed.get(), CURLUPART_QUERY);
    return out;
}

std::string without_query(std::string text, const StorageUrl& url) {
    // An empty query would make the needle a lone "?" and strip every question mark from the
    // message.
    if (url.query.empty()) return text;
    const std::string needle = "?" + url.query;
    // Each search starts again at the front, so a match formed by joining the two sides of a cut
    // is found too. The text shrinks every time, which ends the loop.
    for (std::size_t at; (at = text.find(needle)) != std::string::npos;) text.erase(at, needle.size());
    return text;
}

std::string write_cloud_progress(const CloudProgress& progress) {
    std::string out = R"({"direction":)";
    base::json::write_string(out, progress.direction == TransferDirection::Upload ? "upload" : "download");
    out += R"(,"hash":)";
    base::json::write_string(out, progress.hash);
    out += R"(,"total":)";
    base::json::write_uint(out, progress.total);
    out += R"(,"transferred":)";
    base::json::write_uint(out, progress.transferred);
    out += '}';
    return out;
}

void TransferProgress::report(const CloudProgress& progress) const noexcept {
    try {
        // An exception leaving a noexcept function would end the program, so whatever the callback
        // throws stops here.
        if (emit) emit(progress);
    } catch (...) {
    }
}

std::span<const std::uint8_t> UploadBodyStream::next_chunk() {
    if (m_position >= m_slice.size()) return {};
    const std::size_t length = std::min(transfer_chunk_bytes, m_slice.size() - m_position);
    const std::span<const std::uint8_t> chunk = m_slice.subspan(m_position, length);
    m_position += length;
    TransferTally& tally = m_progress.tally;
    const std::uint64_t count = tally.transferred.fetch_add(length) + length;
    const std::uint64_t last = tally.last_reported.load();
    // Another part may already have stored a higher count, and the unsigned difference would then
    // wrap to a huge step; the first test prevents that. The last test reports the end after a
    // short step too: a single-part file of 300,000 bytes reports at 262,144 and again at 300,000.
    if ((count >= last && count - last >= progress_step_bytes) || count >= m_file_size) {
        tally.last_reported.store(count);
        m_progress.report({TransferDirection::Upload, m_progress.hash, m_file_size, std::min(count, m_file_size)});
    }
    return chunk;
}

std::span<const std::uint8_t> upload_slice(std::span<const std::uint8_t> file, std::size_t parts, std::size_t index) {
    if (parts == 0 || file.empty()) return {};
    const std::size_t size = file.size();
    // Rounds up without a sum that could overflow. 10 bytes over 4 parts give a slice of 3, so the
    // parts hold 3, 3, 3 and 1; 5 bytes over 4 give 2, 2, 1 and an empty one.
    const std::size_t slice = size / parts + (size % parts != 0 ? 1 : 0);
    // index × slice may pass the end, or even overflow, for a file smaller than the parts need.
    if (index > (size - 1) / slice) return {};
    const std::size_t start = index * slice;
    return file.subspan(start, std::min(slice, size - start));
}

ByteBuffer join_parts(std::vector<ByteBuffer>& parts) {
    if (parts.empty()) return {};
    // Summed before the first part is moved from, and reserved in one go so that the appends below
    // need no further growth.
    std::size_t total = 0;
    for (const ByteBuffer& part : parts) total += part.size();
    ByteBuffer joined = std::move(parts.front());
    joined.reserve(total);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        joined.append(parts[i].bytes());
        parts[i] = ByteBuffer();
    }
    return joined;
}

}  // namespace app::cloud
