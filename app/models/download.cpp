// The download run on libcurl: one client per run, resumable part files, redirects followed by hand
// so that every hop is checked, progress with a throttled report and a windowed rate.
#include "app/models/models.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "app/models/detail/archive_path.h"
#include "app/models/detail/files.h"
#include "app/version.h"
#include "base/text.h"

namespace app::models {
namespace {

using Clock = std::chrono::steady_clock;
using detail::FileDescriptor;

constexpr int max_redirects = 5;
constexpr auto report_interval = std::chrono::milliseconds(160);
constexpr long receive_buffer = 256 * 1024;

void init_curl_once() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

// The scheme and host of an address, or none when it is no address.
struct Address {
    std::string scheme;
    std::string host;
};
std::optional<Address> parse_address(const std::string& url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    Address out;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = scheme;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
    curl_free(scheme);
    curl_free(host);
    return out;
}

bool allowed_address(const std::string& url, bool allow_loopback_http) {
    const auto address = parse_address(url);
    if (!address) return false;
    if (address->scheme == "https") return true;
    const std::string host = base::text::ascii_lower(address->host);
    return allow_loopback_http && address->scheme == "http" &&
           (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

// A Location header resolved against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* resolved = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
    std::string out = resolved;
    curl_free(resolved);
    return out;
}

// What a build without the packager's model settings carries (app/models/CMakeLists.txt): an address
// on the reserved ".invalid" domain, and a digest of 64 zeros that no file has.
bool is_placeholder_address(const std::string& url) {
    const auto address = parse_address(url);
    if (!address) return false;
    const std::string host = base::text::ascii_lower(address->host);
    return host == "invalid" || host.ends_with(".invalid");
}

bool is_placeholder_digest(std::string_view digest) {
    return digest.size() == 64 && digest.find_first_not_of('0') == std::string_view::npos;
}

// The build settings an asset's address and digest come from: "tts-velmora" is set by
// BRINDLEMOOR_MODEL_URL_TTS_VELMORA and BRINDLEMOOR_MODEL_SHA256_TTS_VELMORA.
std::string build_setting(std::string_view kind, std::string_view id) {
    std::string name = "BRINDLEMOOR_MODEL_" + std::string(kind) + "_" + base::text::ascii_upper(id);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Refuses, before any request, assets whose address or digest the build left as a placeholder: such a
// download could only fail, or be thrown away unchecked. The voice setup shows a failure's first 140
// characters, so the refusal says what is wrong and where to set it within them; the settings that are
// missing follow. It is no network failure, so the voice setup offers a plain retry rather than
// waiting for a network.
base::Result<void> require_model_sources(const std::vector<const Asset*>& assets) {
    std::vector<std::string> missing;
    for (const Asset* asset : assets) {
        if (is_placeholder_address(asset->url)) missing.push_back(build_setting("URL", asset->id));
        if (is_placeholder_digest(asset->sha256)) missing.push_back(build_setting("SHA256", asset->id));
    }
    if (missing.empty()) return base::ok();
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
        names += missing[i];
    }
    return base::fail(
        "This build has no download addresses for its speech models: set BRINDLEMOOR_MODEL_URL_* and "
        "BRINDLEMOOR_MODEL_SHA256_* as README.md details. Not set: " +
        names + ".");
}

HttpFailureKind failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpFailureKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailureKind::Timeout;
        case CURLE_SEND_ERROR:
            return HttpFailureKind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return HttpFailureKind::Body;
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpFailureKind::Decode;
        default:
            return HttpFailureKind::Other;
    }
}

std::uint64_t saturating_rate(double bytes_per_second) {
    if (!(bytes_per_second > 0)) return 0;  // negative or not a number
    if (bytes_per_second >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes_per_second);
}

// "bytes 1000-1999/2000": the first byte position.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = base::text::trim(value);
    if (!base::text::starts_with_ignore_ascii_case(value, "bytes ")) return std::nullopt;
    value = base::text::trim_start(value.substr(6));
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (error != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
        return std::nullopt;
    return start;
}

// Where one run stands: the numbers every report carries.
struct RunTotals {
    std::uint64_t done = 0;
    std::uint64_t overall_total = 0;
};

void report_phase(const ProgressReport& report, const Asset& asset, std::string_view phase, std::uint64_t received,
                  std::uint64_t overall_received, const RunTotals& totals, std::uint64_t rate) {
    report(DownloadProgress{.id = asset.id,
                            .phase = std::string(phase),
                            .received = received,
                            .total = asset.bytes,
                            .overall_received = overall_received,
                            .overall_total = totals.overall_total,
                            .bytes_per_sec = rate});
}

// One GET of one asset, reached from libcurl's callbacks.
class Exchange {
public:
    enum class Stop : std::uint8_t {
        None,
        Redirect,     // a 3xx with a Location
        Restart,      // a 206 that does not continue at the offset: ask again from 0 without a Range
        Status,       // outside 200..299
        BadRange,     // a 206 that does not start at 0 when no Range was sent
        Cancelled,
        Write,        // the part file could not be opened or written
        TooLong,      // more than the asset's bytes
        Idle,         // no data for the idle time
        Failed,       // an exception inside a callback
    };

    Exchange(CURL* easy, const Asset& asset, const std::filesystem::path& part_file, std::uint64_t offset,
             const RunTotals& totals, const std::atomic<bool>& cancel, const ProgressReport& report,
             std::chrono::milliseconds idle_timeout)
        : m_easy(easy),
          m_asset(asset),
          m_part_file(part_file),
          m_offset(offset),
          m_totals(totals),
          m_cancel(cancel),
          m_report(report),
          m_idle_timeout(idle_timeout) {}

    void attach() {
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
        curl_easy_setopt(m_easy, CURLOPT_XFERINFODATA, this);
        m_started = Clock::now();
        m_last_activity = m_started;
    }

    Stop stop() const { return m_stop; }
    long status() const { return m_status; }
    const std::string& location() const { return m_location; }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t received() const { return m_received; }
    std::uint64_t expected_total() const { return m_expected_total; }
    std::error_code write_error() const { return m_write_error; }
    std::exception_ptr failure() const { return m_failure; }
    FileDescriptor& part() { return m_part; }

private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t n = size * count;
        try {
            return self->header_line(std::string_view(data, n)) ? n : 0;
        } catch (...) {
            self->m_failure = std::current_exception();
            self->m_stop = Stop::Failed;
            return 0;
        }
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t n = size * count;
        try {
            return self->body_chunk(data, n) ? n : 0;
        } catch (...) {
            self->m_failure = std::current_exception();
            self->m_stop = Stop::Failed;
            return 0;
        }
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        return static_cast<Exchange*>(user)->keep_going() ? 0 : 1;
    }

    bool header_line(std::string_view line) {
        m_last_activity = Clock::now();
        if (m_head_done) return true;  // trailers
        if (line.starts_with("HTTP/")) {  // a new head: after a 1xx the real one follows
            m_location.clear();
            m_content_range.reset();
            return true;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return true;
            m_head_done = true;
            m_status = status;
            return accept_head();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string_view name = base::text::trim(line.substr(0, colon));
        const std::string value(base::text::trim(line.substr(colon + 1)));
        if (base::text::equals_ignore_ascii_case(name, "location")) m_location = value;
        if (base::text::equals_ignore_ascii_case(name, "content-range")) m_content_range = value;
        return true;
    }

    // Decides on the head before any of the body is kept.
    bool accept_head() {
        if (m_status >= 300 && m_status <= 399 && !m_location.empty()) return halt(Stop::Redirect);
        if (m_status == 200 && m_offset != 0) m_offset = 0;  // the range was ignored: the whole file follows
        if (m_status < 200 || m_status > 299) return halt(Stop::Status);
        if (m_status == 206) {
            const auto start = m_content_range ? content_range_start(*m_content_range) : std::nullopt;
            if (start != m_offset) return halt(m_offset != 0 ? Stop::Restart : Stop::BadRange);
        }
        curl_off_t length = -1;
        curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A declared length beyond the asset's bytes is refused before anything is written.
        if (m_asset.bytes != 0 && length > 0 && m_offset + static_cast<std::uint64_t>(length) > m_asset.bytes)
            return halt(Stop::TooLong);
        if (auto failed = open_part()) {
            m_write_error = failed;
            return halt(Stop::Write);
        }
        if (m_asset.bytes != 0) m_expected_total = m_asset.bytes;
        else m_expected_total = m_offset + (length > 0 ? static_cast<std::uint64_t>(length) : 0);
        m_received = m_offset;
        m_window_start = m_last_report = Clock::now();
        m_window_bytes = 0;
        m_rate = 0;
        report_phase(m_report, m_asset, "download", m_received, m_totals.done + m_received, m_totals, 0);
        return true;
    }

    bool body_chunk(const char* data, std::size_t n) {
        const auto now = Clock::now();
        m_last_activity = now;
        if (!m_part) return halt(Stop::Failed);  // a body without an accepted head cannot happen
        if (m_cancel.load()) return halt(Stop::Cancelled);
        // An undeclared body is cut off at the asset's bytes: nothing past them reaches the disk.
        if (m_asset.bytes != 0 && n > m_asset.bytes - std::min(m_received, m_asset.bytes)) return halt(Stop::TooLong);
        if (auto failed = detail::write_all(m_part.get(), data, n)) {
            m_write_error = failed;
            return halt(Stop::Write);
        }
        m_received += n;
        m_window_bytes += n;
        const auto elapsed = now - m_window_start;
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 1) {
            m_rate = saturating_rate(static_cast<double>(m_window_bytes) / std::chrono::duration<double>(elapsed).count());
            m_window_start = now;
            m_window_bytes = 0;
        }
        if (now - m_last_report >= report_interval) {
            report_phase(m_report, m_asset, "download", m_received, m_totals.done + m_received, m_totals, m_rate);
            m_last_report = now;
        }
        return true;
    }

    // The part file, written only when it is a regular file of its own: never through a link (a link
    // could point at any file of the user's), and a FIFO without a reader fails at once instead of
    // holding the run.
    std::error_code open_part() {
        const int flags =
            O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | (m_offset != 0 ? O_APPEND : O_TRUNC);
        FileDescriptor part(::open(m_part_file.c_str(), flags, 0644));
        if (!part) return errno == ELOOP ? detail::not_a_regular_file() : detail::last_os_error();
        struct stat info {};
        if (::fstat(part.get(), &info) != 0) return detail::last_os_error();
        if (!S_ISREG(info.st_mode)) return detail::not_a_regular_file();
        const int status_flags = ::fcntl(part.get(), F_GETFL);
        if (status_flags >= 0) ::fcntl(part.get(), F_SETFL, status_flags & ~O_NONBLOCK);
        m_part = std::move(part);
        return {};
    }

    // Also called while no data comes: a cancel or a silent peer must not hold the run.
    bool keep_going() {
        if (m_cancel.load()) return halt(Stop::Cancelled);
        curl_off_t connected_us = 0;
        curl_easy_getinfo(m_easy, CURLINFO_PRETRANSFER_TIME_T, &connected_us);
        if (connected_us <= 0) return true;  // still connecting: the connect time-out rules
        const auto quiet_since = std::max(m_last_activity, m_started + std::chrono::microseconds(connected_us));
        if (Clock::now() - quiet_since > m_idle_timeout) return halt(Stop::Idle);
        return true;
    }

    bool halt(Stop why) {
        m_stop = why;
        return false;
    }

    CURL* m_easy;
    const Asset& m_asset;
    const std::filesystem::path& m_part_file;
    std::uint64_t m_offset;
    const RunTotals& m_totals;
    const std::atomic<bool>& m_cancel;
    const ProgressReport& m_report;
    const std::chrono::milliseconds m_idle_timeout;

    Stop m_stop = Stop::None;
    std::exception_ptr m_failure;
    std::error_code m_write_error;
    bool m_head_done = false;
    long m_status = 0;
    std::string m_location;
    std::optional<std::string> m_content_range;
    FileDescriptor m_part;
    std::uint64_t m_expected_total = 0;
    std::uint64_t m_received = 0;
    Clock::time_point m_started;
    Clock::time_point m_last_activity;
    Clock::time_point m_window_start;
    Clock::time_point m_last_report;
    std::uint64_t m_window_bytes = 0;
    std::uint64_t m_rate = 0;
};

// The size of the part file: 0 when there is none, an error when something else than a regular
// file holds its name (a link is not followed, so nothing of the user's is ever resumed or read).
base::Result<std::uint64_t> part_size(const std::filesystem::path& part_file) {
    struct stat info {};
    if (::lstat(part_file.c_str(), &info) != 0) return 0;
    if (!S_ISREG(info.st_mode)) return base::fail(describe_io_error(detail::not_a_regular_file()));
    return static_cast<std::uint64_t>(info.st_size);
}

// Steps 3 to 8 for one asset: the part file complete and closed, or the run's error.
base::Result<void> fetch_part(CURL* easy, const Asset& asset, const std::filesystem::path& part_file,
                              std::uint64_t offset, const RunTotals& totals, const std::atomic<bool>& cancel,
                              const ProgressReport& report, const DownloadOptions& options) {
    std::string url = asset.url;
    if (!allowed_address(url, options.allow_loopback_http))
        return base::fail("The address of " + asset.id + " must be an https address: " + url);
    int redirects = 0;
    for (;;) {
        const std::string range = std::to_string(offset) + "-";
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_RANGE, offset != 0 ? range.c_str() : nullptr);
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
        Exchange exchange(easy, asset, part_file, offset, totals, cancel, report, options.idle_timeout);
        exchange.attach();
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        switch (exchange.stop()) {
            case Exchange::Stop::Failed:
                if (exchange.failure()) std::rethrow_exception(exchange.failure());
                return base::fail("The download of " + asset.id + " stopped unexpectedly.");
            case Exchange::Stop::Redirect: {
                auto next = resolve_location(url, exchange.location());
                if (!next) return base::fail("HTTP " + http_status_text(exchange.status()) + " for " + asset.url);
                if (++redirects > max_redirects)
                    return base::fail("Too many redirects for " + asset.url + " (more than " +
                                      std::to_string(max_redirects) + ")");
                if (!allowed_address(*next, options.allow_loopback_http))
                    return base::fail("The download of " + asset.id + " was redirected to " + *next +
                                      ", which is not an https address.");
                url = std::move(*next);
                continue;
            }
            case Exchange::Stop::Restart:
                offset = 0;  // what the part file holds cannot be continued from this answer
                continue;
            case Exchange::Stop::Status:
                return base::fail("HTTP " + http_status_text(exchange.status()) + " for " + asset.url);
            case Exchange::Stop::BadRange:
                return base::fail("The answer for " + asset.url + " does not start at the first byte.");
            case Exchange::Stop::Cancelled:
                return base::fail("CANCELLED: download stopped");
            case Exchange::Stop::Write:
                return base::fail(describe_io_error(exchange.write_error()));
            case Exchange::Stop::TooLong: {
                // What arrived is not the asset: the next run starts from nothing.
                exchange.part().close();
                std::error_code ignored;
                std::filesystem::remove(part_file, ignored);
                return base::fail("The download of " + asset.id + " is larger than its " +
                                  std::to_string(asset.bytes) + " bytes.");
            }
            case Exchange::Stop::Idle:
                return base::fail(describe_http_error(
                    {HttpFailureKind::Timeout, "no data received for " + seconds_text(options.idle_timeout)}));
            case Exchange::Stop::None:
                break;
        }
        if (code != CURLE_OK)
            return base::fail(describe_http_error({failure_kind(code), error_text[0] != '\0' ? error_text
                                                                                          : curl_easy_strerror(code)}));
        if (exchange.expected_total() != 0 && exchange.received() < exchange.expected_total())
            return base::fail("OFFLINE: connection closed early (" + std::to_string(exchange.received()) + " of " +
                              std::to_string(exchange.expected_total()) + " bytes)");
        if (!exchange.part()) {
            // A 2xx head always opens the part file; no head at all cannot end in success.
            return base::fail("The download of " + asset.id + " ended without an answer.");
        }
        if (auto failed = exchange.part().close()) return base::fail(describe_io_error(failed));
        return base::ok();
    }
}

base::Result<void> fetch_verify_install(CURL* easy, const Asset& asset, const std::filesystem::path& models_folder,
                                        const std::filesystem::path& partial_folder, RunTotals& totals,
                                        const std::atomic<bool>& cancel, const ProgressReport& report,
                                        const DownloadOptions& options) {
    TRY(detail::asset_target(asset));  // its id names the part file; nothing is fetched for a bad entry
    const std::filesystem::path part_file = partial_folder / (asset.id + ".part");
    const std::uint64_t offset = TRY(part_size(part_file));
    const bool complete = asset.bytes != 0 && offset >= asset.bytes;
    if (!complete) TRY(fetch_part(easy, asset, part_file, offset, totals, cancel, report, options));

    report_phase(report, asset, "verify", asset.bytes, totals.done + asset.bytes, totals, 0);
    const std::string expected = base::text::to_lower(asset.sha256);
    const std::string actual = TRY(file_sha256_hex(part_file));
    if (!expected.empty() && expected != actual) {
        std::error_code ignored;
        std::filesystem::remove(part_file, ignored);
        return base::fail("CHECKSUM: " + asset.id + " did not match (expected " + expected + ", got " + actual + ")");
    }

    report_phase(report, asset, "extract", asset.bytes, totals.done + asset.bytes, totals, 0);
    auto installed = install_model_asset(asset, models_folder, part_file);
    std::error_code ignored;
    // A verified file that does not install would fail the same way on every retry, so it goes
    // and the next run downloads afresh; after a full disk it stays for the retry once room is made.
    if (!installed) {
        if (!installed.error().message.starts_with("DISK:")) std::filesystem::remove(part_file, ignored);
        return installed.error();
    }
    std::filesystem::remove(part_file, ignored);
    totals.done += asset.bytes;
    report_phase(report, asset, "done", asset.bytes, totals.done, totals, 0);
    return base::ok();
}

}  // namespace

std::string user_agent() { return std::string("Brindlemoor/") + app::version; }

std::string http_status_text(long status) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + std::string(phrase);
    return std::to_string(status) + " <unknown status code>";
}

std::string describe_http_error(const HttpFailure& failure) {
    if (failure.kind == HttpFailureKind::Other) return failure.text;
    return "OFFLINE: " + failure.text;
}

base::Result<void> download_missing_assets(const std::vector<Asset>& manifest,
                                           const base::Result<std::filesystem::path>& data_folder,
                                           const std::atomic<bool>& cancel, const ProgressReport& report,
                                           const DownloadOptions& options) {
    const std::filesystem::path models_folder = TRY(models_dir(data_folder));
    std::vector<const Asset*> missing;
    RunTotals totals;
    for (const Asset& asset : manifest) {
        if (asset_installed(data_folder, asset)) continue;
        missing.push_back(&asset);
        totals.overall_total += asset.bytes;
    }
    TRY(require_model_sources(missing));

    const std::filesystem::path partial_folder = models_folder / ".partial";
    std::error_code error;
    std::filesystem::create_directories(partial_folder, error);
    if (error) return base::fail(describe_io_error(error));

    init_curl_once();
    Easy easy(curl_easy_init());
    if (!easy) return base::fail("The HTTP client could not start.");
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, options.allow_loopback_http ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, each hop checked
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not the answer
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer);

    for (const Asset* asset : missing)
        TRY(fetch_verify_install(handle, *asset, models_folder, partial_folder, totals, cancel, report, options));

    std::filesystem::remove(partial_folder, error);  // only when empty; other part files may remain
    return base::ok();
}

}  // namespace app::models
