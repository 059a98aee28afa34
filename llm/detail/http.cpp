/*
 * Runs one HTTP exchange per call on libcurl and turns its outcome into a response or an error.
 * HttpAgent::send sets up an easy handle, run_exchange drives it to its end, and the callbacks
 * record what happens in one Exchange on the sender's stack. on_header decides when the head is
 * complete; from then on on_body feeds the BodyReader or collects text, and on_progress changes
 * from the head's time limit to the body's. send reads the Exchange last: without a head the call
 * fails or is cancelled, with one it answers a response.
 */
#include "llm/detail/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>

#include "base/text.h"

namespace llm::detail {

namespace {

using Clock = std::chrono::steady_clock;

// lock() and unlock() index m_share_locks by this enum's values without a bounds check, so a
// libcurl with more kinds has to fail here, at compile time.
static_assert(CURL_LOCK_DATA_LAST <= 16, "one share lock per kind of data");

// The function-local static lets the first caller run the global set-up while other threads wait
// for it; later calls do nothing.
void init_curl_once() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

// %g drops trailing zeros: 1500 ms gives "1.5 s" and 30000 ms gives "30 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

// State of one exchange, reached from libcurl's callbacks.
struct Exchange {
    CURL* easy = nullptr;
    BodyReader* reader = nullptr;
    const LlmTimeouts* timeouts = nullptr;
    Clock::time_point started;
    Clock::time_point body_started;
    // Set at the blank line that ends a head of status 200 or above. It selects the time limit in
    // on_progress and decides in send between an error and a response.
    bool head_done = false;
    // Fixed when the head ends, so a body goes wholly to the reader or wholly to response.text.
    bool streaming = false;
    long status = 0;
    HttpResponse response;
    bool text_too_large = false;
    std::optional<std::string> time_limit;  // why the progress callback ended the exchange
    bool cancelled = false;                 // the cancel flag ended it
};

// libcurl hands over one complete header line per call. Returning anything but the full length
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex->head_done) return n;  // trailers
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {  // a 1xx head is followed by the real one
            ex->head_done = true;
            ex->status = status;
            ex->streaming = status == 200 && ex->reader != nullptr;
            ex->body_started = Clock::now();
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    // libcurl is C code and this callback is noexcept, so an exception from the reader or from a
    // failed allocation has to end here.
    try {
        if (ex->streaming) {
            if (!ex->reader->feed(std::string_view(data, n))) {
                ex->response.stopped = true;
                // Taking fewer bytes than offered makes libcurl end the transfer with a write
                // error; `stopped` tells send that this one was wanted.
                return 0;
            }
            return n;
        }
        // Tested before appending, so the collected text never grows past the limit.
        if (ex->response.text.size() + n > max_text_body) {
            ex->text_too_large = true;
            return 0;
        }
        ex->response.text.append(data, n);
        return n;
    } catch (...) {
        ex->response.read_error = "the reply could not be kept in memory";
        return 0;
    }
}

// Called from within curl_multi_perform on the sending thread. A non-zero result aborts the
// transfer, and time_limit keeps the reason, which libcurl's own code would not show.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    auto now = Clock::now();
    if (!ex->head_done) {
        // The head's time runs from when the request went out; connecting has its own limit.
        curl_off_t pretransfer_us = 0;
        // This stays 0 until the connection is ready for the request, which keeps the test below
        // off while connecting. If that takes 300 ms and the head's limit is 10 s, the exchange
        // ends about 10.3 s after its start.
        curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us > 0 &&
            now - (ex->started + std::chrono::microseconds(pretransfer_us)) > ex->timeouts->response_head) {
            ex->time_limit = "no response head within " + seconds_text(ex->timeouts->response_head);
            return 1;
        }
    } else if (now - ex->body_started > ex->timeouts->body) {
        ex->time_limit = "the reply did not end within " + seconds_text(ex->timeouts->body);
        return 1;
    }
    return 0;
}

// The kind of access is ignored: shared and exclusive users of one kind of data take the same
// plain mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<HttpAgent*>(user)->lock(static_cast<int>(data));
}

void share_unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<HttpAgent*>(user)->unlock(static_cast<int>(data));
}

// How often a waiting exchange looks at its cancel flag.
constexpr int cancel_poll_ms = 25;

// Runs the exchange on a multi handle of its own, so that its cancel flag is seen within one short
// poll whatever the exchange waits for (the connection, the head, a stalled body); libcurl's own wait
// would see it only at its next progress call, up to a second later. Leaving early removes the
// handle, which closes the connection rather than returning it to the pool.
CURLcode run_exchange(CURL* easy, const std::atomic<bool>* cancel, Exchange& ex) {
    const auto raised = [cancel] { return cancel && cancel->load(); };
    // Looked at before anything is set up, so a flag that is already raised sends nothing.
    if (raised()) {
        ex.cancelled = true;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // Ends the multi handle on every return path. `easy` stays null until it has been added, and
    // it is removed here, before the caller's EasyHandle cleans it up.
    struct Multi {
        CURLM* multi;
        CURL* easy = nullptr;
        ~Multi() {
            if (easy) curl_multi_remove_handle(multi, easy);
            curl_multi_cleanup(multi);
        }
    } owned{multi};
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    owned.easy = easy;

    for (int running = 1;;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
        // Tested before the cancel flag, so an exchange that has just finished keeps its result
        // even if the flag was raised meanwhile.
        if (running == 0) break;
        if (raised()) {
            ex.cancelled = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        // Returns at once on socket activity and otherwise after 25 ms at the latest, which bounds
        // the delay in seeing the flag.
        if (curl_multi_poll(multi, nullptr, 0, cancel_poll_ms, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    // The transfer's own result comes only through this queue. It is copied out before Multi
    // removes the handle, which would drop the message.
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    return CURLE_FAILED_INIT;
}

// Owns the handle together with its header list. libcurl does not copy the list, so it is freed
// after the handle.
struct EasyHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

}  // namespace

namespace {
bool is_valid_header_value(std::string_view value) {
    // The unsigned type keeps bytes from 0x80 up out of the first test; as negative chars they
    // would be refused. A value such as "a\r\nb" fails at the "\r".
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}
}  // namespace

base::Result<std::vector<std::string>> credential_headers(const LlmConfig& config, std::string_view token,
                                                          std::string_view accept) {
    if (!is_valid_header_value(token)) return base::fail("the access token holds a control character");
    if (config.gateway_key && !is_valid_header_value(*config.gateway_key))
        return base::fail("the gateway key holds a control character");
    std::vector<std::string> headers;
    headers.push_back("Authorization: Bearer " + std::string(token));
    if (!accept.empty()) headers.push_back("Accept: " + std::string(accept));
    // libcurl drops a "Name: " header with nothing after it; "Name;" sends it empty.
    if (config.gateway_key) headers.push_back(config.gateway_key->empty() ? "apikey;" : "apikey: " + *config.gateway_key);
    return headers;
}

HttpAgent::HttpAgent(LlmTimeouts timeouts) : m_timeouts(timeouts) {
    init_curl_once();
    m_share = curl_share_init();
    if (!m_share) return;  // requests then simply open their own connections
    // The lock callbacks get `this` as their user pointer, so the agent has to stay at one address
    // for as long as the share exists.
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// No send may still be running here, as its easy handle would be using the share. The mutexes are
// members and so outlive this body, in which the cleanup may still call lock and unlock.
HttpAgent::~HttpAgent() {
    if (m_share) curl_share_cleanup(m_share);
}

void HttpAgent::lock(int data) { m_share_locks[static_cast<std::size_t>(data)].lock(); }
void HttpAgent::unlock(int data) { m_share_locks[static_cast<std::size_t>(data)].unlock(); }

base::Result<HttpResponse> HttpAgent::send(const HttpRequest& request, BodyReader* reader,
                                          const std::atomic<bool>* cancel) const {
    EasyHandle handle;
    CURL* easy = handle.easy;
    if (!easy) return base::fail("the HTTP client could not start");
    for (const auto& header : request.headers) {
        // A failed append returns null and leaves the old list as it was, so the list is replaced
        // only on success and the handle still frees it.
        curl_slist* next = curl_slist_append(handle.headers, header.c_str());
        if (!next) return base::fail("the HTTP client could not start");
        handle.headers = next;
    }

    Exchange ex;
    ex.easy = easy;
    ex.reader = reader;
    ex.timeouts = &m_timeouts;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Only the web; a redirect is answered as its own status so credentials never reach another host.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
    if (request.method == HttpRequest::Method::Post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so `request` must outlive the transfer. The
        // explicit size lets the body hold zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (m_share) curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    // Progress calls are off by default; without this line on_progress would not run and neither
    // of its time limits would apply.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);

    ex.started = Clock::now();
    const CURLcode code = run_exchange(easy, cancel, ex);

    // Goes from the most exact reason to the least: our own time limit, libcurl's text for this
    // transfer, then the general text for the code.
    auto transport_error = [&]() -> std::string {
        if (ex.time_limit) return *ex.time_limit;
        if (error_text[0] != '\0') return error_text;
        return curl_easy_strerror(code);
    };
    // Being cancelled before the head is an answer with status 0, not an error.
    if (ex.cancelled && !ex.head_done) {
        HttpResponse response;
        response.cancelled = true;
        return response;
    }
    if (!ex.head_done) return base::fail(code == CURLE_OK ? std::string("the server sent no response") : transport_error());

    HttpResponse response = std::move(ex.response);
    response.status = ex.status;
    response.cancelled = ex.cancelled;
    if (ex.cancelled) {
        response.read_error = "the request was cancelled";
    } else if (code != CURLE_OK && !response.stopped && !response.read_error) {
        response.read_error = ex.text_too_large ? std::string("the reply is larger than 10 MiB") : transport_error();
    }
    // Text that broke off or is not UTF-8 is dropped whole, so callers get a complete text or "".
    if (!ex.streaming && (response.read_error || !base::text::is_valid_utf8(response.text))) response.text.clear();
    return response;
}

}  // namespace llm::detail
