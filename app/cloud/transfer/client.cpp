// The transfer client: every part of one command as one request on one libcurl multi handle,
// driven by the calling thread. A part's request is an Exchange reached from libcurl's callbacks;
// the first failure ends the run and the other requests are dropped unfinished.
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "app/cloud/transfer/detail/curl_handles.h"
#include "app/cloud/transfer/detail/part_results.h"
#include "app/cloud/transfer/transfer.h"
#include "base/text.h"

namespace app::cloud {

namespace detail {

void init_curl_once() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

}  // namespace detail

namespace {

using detail::Easy;
using detail::List;
using detail::Multi;

// Bytes libcurl hands over or takes per callback: large enough to keep loopback and fast links busy.
constexpr long receive_buffer_bytes = 262'144;
constexpr long upload_buffer_bytes = static_cast<long>(transfer_chunk_bytes);
constexpr int poll_ms = 1000;

void append(List& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// One part's request.
class Exchange {
public:
    Exchange(const TransferSettings& settings, curl_slist* resolve, const StorageUrl& url)
        : m_easy(curl_easy_init()), m_url(url) {
        if (!m_easy) throw std::bad_alloc();
        CURL* easy = m_easy.get();
        curl_easy_setopt(easy, CURLOPT_URL, m_url.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is answered as its status
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
        if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // The requests carry only the headers the storage needs: not even libcurl's "Accept".
        add_header("Accept:");
    }
    virtual ~Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* easy() const { return m_easy.get(); }
    std::size_t index = 0;  // the part's place in the command's list

    // After libcurl ended the request with `code`: none on success, else the part's failure text.
    virtual std::optional<std::string> finish(CURLcode code) = 0;
    // The text of a request that could not be sent or did not complete.
    virtual std::string not_sent(std::string_view description) const = 0;

protected:
    void add_header(const char* line) {
        append(m_headers, line);
        curl_easy_setopt(m_easy.get(), CURLOPT_HTTPHEADER, m_headers.get());
    }
    long status() const {
        long status = 0;
        curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    // libcurl's own words for a failure, without the URL's query.
    std::string describe(CURLcode code) const {
        std::string text = m_error[0] != '\0' ? std::string(m_error) : std::string(curl_easy_strerror(code));
        return without_query(std::move(text), m_url);
    }
    const StorageUrl& url() const { return m_url; }
    bool callback_failed() const { return static_cast<bool>(m_failure); }
    void callback_threw() { m_failure = std::current_exception(); }
    // A chunk of the response body; false stops the reading.
    virtual bool body(std::span<const std::uint8_t> bytes) = 0;

private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t n = size * count;
        try {
            return self->body({reinterpret_cast<const std::uint8_t*>(data), n}) ? n : 0;
        } catch (...) {
            self->callback_threw();
            return 0;
        }
    }

    List m_headers;  // freed after the easy handle that points at them
    Easy m_easy;
    const StorageUrl& m_url;
    char m_error[CURL_ERROR_SIZE] = {};
    std::exception_ptr m_failure;  // an exception inside a callback; the part then fails
};

class UploadExchange final : public Exchange {
public:
    UploadExchange(const TransferSettings& settings, curl_slist* resolve, const UploadPart& part,
                   std::uint64_t file_size, TransferProgress& progress)
        : Exchange(settings, resolve, part.url), m_stream(part.slice, file_size, progress) {
        CURL* handle = easy();
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);  // a PUT
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(part.slice.size()));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &UploadExchange::on_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, this);
        curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
        add_header("content-type: application/octet-stream");
        add_header("x-upsert: true");
        add_header("Expect:");  // no "100-continue" round trip
    }

    std::optional<std::string> finish(CURLcode code) override {
        const long answered = status();
        if (answered != 0 && !is_success(answered)) {
            const std::string text = base::text::decode_utf8_lossy(m_error_body);
            return without_query("Book upload failed (HTTP " + std::to_string(answered) + "): " + text, url());
        }
        if (code != CURLE_OK || callback_failed()) return not_sent(describe(code));
        return std::nullopt;
    }

    std::string not_sent(std::string_view description) const override {
        return without_query("Book upload failed: " + std::string(description), url());
    }

private:
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<UploadExchange*>(user);
        try {
            if (self->m_pending.empty()) self->m_pending = self->m_stream.next_chunk();
            const std::size_t n = std::min(size * count, self->m_pending.size());
            std::copy_n(self->m_pending.data(), n, buffer);
            self->m_pending = self->m_pending.subspan(n);
            return n;
        } catch (...) {
            self->callback_threw();
            return CURL_READFUNC_ABORT;
        }
    }

    // A success's body is not needed; a refusal's is kept up to max_error_body_bytes, then the
    // reading stops.
    bool body(std::span<const std::uint8_t> bytes) override {
        if (is_success(status())) return true;
        const std::size_t room = max_error_body_bytes - m_error_body.size();
        const std::size_t taken = std::min(room, bytes.size());
        m_error_body.append(reinterpret_cast<const char*>(bytes.data()), taken);
        return taken == bytes.size();
    }

    UploadBodyStream m_stream;
    std::span<const std::uint8_t> m_pending;  // what libcurl has not yet taken of the current chunk
    std::string m_error_body;
};

class DownloadExchange final : public Exchange {
public:
    DownloadExchange(const TransferSettings& settings, curl_slist* resolve, const StorageUrl& url,
                     std::uint64_t expected_total, std::uint64_t limit, bool only_part, TransferProgress& progress)
        : Exchange(settings, resolve, url),
          m_limit(limit),
          m_expected_total(expected_total),
          m_only_part(only_part),
          m_progress(progress) {}

    std::optional<std::string> finish(CURLcode code) override {
        const long answered = status();
        if (answered != 0 && !is_success(answered))
            return "Book download failed (HTTP " + std::to_string(answered) + ").";
        if (code != CURLE_OK || callback_failed()) {
            if (answered == 0) return not_sent(describe(code));
            return "Could not read the downloaded book.";
        }
        return std::nullopt;
    }

    std::string not_sent(std::string_view) const override {
        return "Book download failed. Please check your connection.";
    }

    ByteBuffer take() { return std::move(m_buffer); }

private:
    bool body(std::span<const std::uint8_t> bytes) override {
        if (!m_head_read) {
            if (!is_success(status())) return false;  // the body of a refusal is not read
            curl_off_t declared = -1;
            curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            m_declared = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
            // A claimed length sizes the first room only up to a cap; the buffer grows as data arrive.
            const std::uint64_t room = m_declared > 0 ? std::min<std::uint64_t>(m_declared, max_reserve_bytes)
                                                      : download_reserve_bytes;
            m_buffer.reserve(static_cast<std::size_t>(room));
            m_head_read = true;
        }
        TransferTally& tally = m_progress.tally;
        const std::uint64_t count = tally.transferred.fetch_add(bytes.size()) + bytes.size();
        // The integrity check decides on the bytes; this bound only keeps an endless body finite.
        if (count > m_limit) return false;
        m_buffer.append(bytes);
        const std::uint64_t total = m_expected_total != 0 ? m_expected_total : m_only_part ? m_declared : 0;
        const std::uint64_t last = tally.last_reported.load();
        if ((m_expected_total != 0 && count >= m_expected_total) ||
            (count >= last && count - last >= progress_step_bytes)) {
            tally.last_reported.store(count);
            m_progress.report({TransferDirection::Download, m_progress.hash, total, count});
        }
        return true;
    }

    std::uint64_t m_limit;
    std::uint64_t m_expected_total;
    bool m_only_part;
    TransferProgress& m_progress;
    bool m_head_read = false;
    std::uint64_t m_declared = 0;
    ByteBuffer m_buffer;
};

// Runs `count` parts on the multi handle, at most max_parts_at_once in flight, started in list
// order. `make(i)` builds part i; `keep(i, exchange)` takes a finished part's result. Answers the
// failure that decides the run (PartResults), or none when every part ended well.
template <class Make, class Keep>
std::optional<std::string> run_parts(CURLM* multi, std::size_t count, Make&& make, Keep&& keep) {
    detail::PartResults results(count);
    std::vector<std::unique_ptr<Exchange>> running(count);
    std::size_t next_to_start = 0;
    std::size_t in_flight = 0;

    // Drops every request still running: the storage sees their connections close.
    auto abandon = [&] {
        for (auto& exchange : running) {
            if (!exchange) continue;
            curl_multi_remove_handle(multi, exchange->easy());
            exchange.reset();
        }
    };

    try {
        while (!results.failed() && !results.succeeded()) {
            while (in_flight < max_parts_at_once && next_to_start < count && !results.failed()) {
                const std::size_t index = next_to_start++;
                std::unique_ptr<Exchange> exchange = make(index);
                exchange->index = index;
                const CURLMcode added = curl_multi_add_handle(multi, exchange->easy());
                if (added != CURLM_OK) {
                    results.record(index, exchange->not_sent(curl_multi_strerror(added)));
                    continue;
                }
                running[index] = std::move(exchange);
                ++in_flight;
            }
            if (results.failed() || results.succeeded()) break;

            int still_running = 0;
            const CURLMcode performed = curl_multi_perform(multi, &still_running);
            if (performed != CURLM_OK) {
                // The multi handle itself broke: the run fails as a part that could not be sent.
                std::string text = curl_multi_strerror(performed);
                for (const auto& exchange : running) {
                    if (!exchange) continue;
                    text = exchange->not_sent(text);
                    break;
                }
                abandon();
                return text;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Exchange* exchange = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
                if (exchange == nullptr) continue;
                const std::size_t index = exchange->index;
                std::optional<std::string> failure = exchange->finish(message->data.result);
                curl_multi_remove_handle(multi, exchange->easy());
                if (!failure) keep(index, *exchange);
                running[index].reset();
                --in_flight;
                results.record(index, std::move(failure));
                if (results.failed()) break;
            }
            if (results.failed() || results.succeeded()) break;
            if (in_flight > 0) curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
        }
    } catch (...) {
        abandon();
        throw;
    }
    abandon();
    return results.outcome();
}

}  // namespace

struct TransferClient::Impl {
    TransferSettings settings;
    Multi multi;
    List resolve;
};

TransferClient::TransferClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
TransferClient::TransferClient(TransferClient&&) noexcept = default;
TransferClient& TransferClient::operator=(TransferClient&&) noexcept = default;
TransferClient::~TransferClient() = default;

base::Result<TransferClient> TransferClient::create(TransferSettings settings) {
    detail::init_curl_once();
    auto impl = std::make_unique<Impl>();
    impl->multi.reset(curl_multi_init());
    if (!impl->multi) return base::fail("libcurl could not make a multi handle");
    for (const std::string& entry : settings.resolve) append(impl->resolve, entry.c_str());
    impl->settings = std::move(settings);
    return TransferClient(std::move(impl));
}

base::Result<void> TransferClient::upload(std::span<const UploadPart> parts, std::uint64_t file_size,
                                          TransferProgress& progress) {
    Impl& client = *m_impl;
    auto failure = run_parts(
        client.multi.get(), parts.size(),
        [&](std::size_t index) {
            return std::make_unique<UploadExchange>(client.settings, client.resolve.get(), parts[index], file_size,
                                                    progress);
        },
        [](std::size_t, Exchange&) {});
    if (failure) return base::fail(std::move(*failure));
    return base::ok();
}

base::Result<std::vector<ByteBuffer>> TransferClient::download(std::span<const StorageUrl> urls,
                                                               std::uint64_t expected_total,
                                                               TransferProgress& progress) {
    Impl& client = *m_impl;
    std::vector<ByteBuffer> received(urls.size());
    const bool only_part = urls.size() == 1;
    const std::uint64_t limit = download_limit(client.settings, expected_total, urls.size());
    auto failure = run_parts(
        client.multi.get(), urls.size(),
        [&](std::size_t index) {
            return std::make_unique<DownloadExchange>(client.settings, client.resolve.get(), urls[index],
                                                      expected_total, limit, only_part, progress);
        },
        [&](std::size_t index, Exchange& exchange) {
            received[index] = static_cast<DownloadExchange&>(exchange).take();
        });
    if (failure) return base::fail(std::move(*failure));
    return received;
}

}  // namespace app::cloud
