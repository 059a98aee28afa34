// The updater: asks the configured endpoint for an offer, downloads it, verifies its minisign
// signature against the configured public key, and only then installs it.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/shell/facilities.h"
#include "app/shell/minisign.h"
#include "base/files.h"

namespace app::shell {
namespace {

// A reply of exactly the limit passes. The manifest may hold 1 << 20 = 1,048,576 bytes, the
// package 1 << 30, both kept whole in memory.
constexpr std::uint64_t max_manifest_bytes = 1 << 20;
constexpr std::uint64_t max_package_bytes = std::uint64_t{1} << 30;

// https everywhere; plain http only to this machine, which is where tests put the endpoint.
bool is_allowed_update_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/"})
        if (url.starts_with(local)) return true;
    return false;
}

std::optional<std::array<long, 3>> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<long, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        // At most nine digits are taken, so value stays within 999,999,999 and fits a 32-bit long.
        // A tenth digit stays in text and is refused by the checks that follow.
        size_t n = 0;
        long value = 0;
        while (n < text.size() && text[n] >= '0' && text[n] <= '9' && n < 9) value = value * 10 + (text[n++] - '0');
        if (n == 0) return std::nullopt;
        parts[i] = value;
        text.remove_prefix(n);
        if (i < 2) {
            if (!text.starts_with('.')) return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty() && text[0] != '-' && text[0] != '+') return std::nullopt;
    return parts;
}

// What on_data keeps between the calls of one transfer. It can live on fetch's stack because
// curl_easy_perform returns after the last callback. progress is null for the manifest.
struct Transfer {
    std::string body;
    std::uint64_t limit = 0;
    bool too_large = false;
    CURL* curl = nullptr;
    bool started = false;
    const std::function<void(const UpdateProgress&)>* progress = nullptr;
};

// Runs inside curl_easy_perform, on the thread that called fetch. Returning 0 for a piece of data
// makes curl stop with an error, which is how both the size limit and a caught exception end the
// transfer. Exceptions must not leave here, since the calling frames belong to a C library.
size_t on_data(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;
    }
    try {
        t->body.append(data, n);
        if (t->progress) {
            // Started goes out once, ahead of the first Progress. curl sets length to -1 when the
            // server announced none, and content_length then stays unset.
            if (!t->started) {
                t->started = true;
                curl_off_t length = -1;
                curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                UpdateProgress started{"Started"};
                if (length >= 0) started.content_length = static_cast<std::uint64_t>(length);
                (*t->progress)(started);
            }
            (*t->progress)(UpdateProgress{"Progress", std::nullopt, n});
        }
    } catch (...) {
        return 0;
    }
    return n;
}

struct Fetched {
    long status = 0;
    std::string body;
};

// `user_agent` names the running program: "Brindlemoor/" and its version.
base::Result<Fetched> fetch(const std::string& url, const std::string& user_agent, std::uint64_t limit, long timeout_ms,
                            const std::function<void(const UpdateProgress&)>* progress) {
    if (!is_allowed_update_url(url)) return base::fail("The update address must use https.");
    CURL* curl = curl_easy_init();
    if (!curl) return base::fail("The update check could not start.");
    Transfer transfer;
    transfer.limit = limit;
    transfer.curl = curl;
    transfer.progress = progress;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // The check at the top of fetch sees just the first address, so this holds redirect targets to
    // https too. A loopback http endpoint therefore cannot redirect to another http address.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // A value of 0 sets no overall deadline, so a large package may take as long as it needs;
    // connecting is still bounded by the 15 seconds above.
    if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    CURLcode code = curl_easy_perform(curl);
    Fetched out;
    // Must come before the cleanup, which frees the handle. A status such as 404 is no curl error
    // here, so callers check it themselves.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    // Tested before code, because the stop at the limit is also a curl write error and would
    // otherwise be reported as an unreachable server.
    if (transfer.too_large) return base::fail("The update is larger than allowed.");
    if (code != CURLE_OK)
        return base::Error("Could not reach the update server.", {*error_text ? error_text : curl_easy_strerror(code)});
    out.body = std::move(transfer.body);
    return out;
}

class HttpUpdater final : public Updater {
public:
    HttpUpdater(AppConfig config, MinisignPublicKey key, std::filesystem::path install_path)
        : m_config(std::move(config)), m_key(key), m_install_path(std::move(install_path)) {}

    // An empty optional is a success without an offer: the server answered 204, or its version is
    // not above the running one. With 1.4.2 running, 1.4.2 gives no offer and 1.5.0 goes on to the
    // package fields.
    base::Result<std::optional<UpdateOffer>> check(int timeout_ms) override {
        Fetched reply = TRY(fetch(m_config.updater.endpoint, user_agent(), max_manifest_bytes, timeout_ms, nullptr));
        if (reply.status == 204) return std::optional<UpdateOffer>();
        if (reply.status != 200)
            return base::fail("The update server answered with status " + std::to_string(reply.status) + ".");
        // With exceptions switched off, text that is not JSON yields a discarded value, which
        // fails the is_object test below.
        auto manifest = nlohmann::json::parse(reply.body, nullptr, false);
        if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
            return base::fail("The update server's answer is not an update manifest.");
        UpdateOffer offer;
        offer.version = manifest["version"].get<std::string>();
        auto offered = parse_version(offer.version);
        auto running = parse_version(m_config.version);
        if (!offered || !running) return base::fail("The offered version " + offer.version + " is not a version.");
        if (*offered <= *running) return std::optional<UpdateOffer>();
        if (manifest.contains("pub_date") && manifest["pub_date"].is_string()) offer.date = manifest["pub_date"];
        if (manifest.contains("notes") && manifest["notes"].is_string()) offer.notes = manifest["notes"];
        const nlohmann::json* platform = nullptr;
        if (manifest.contains("platforms") && manifest["platforms"].is_object() &&
            manifest["platforms"].contains("linux-x86_64"))
            platform = &manifest["platforms"]["linux-x86_64"];
        if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
            !platform->contains("signature") || !(*platform)["signature"].is_string())
            return base::fail("The update offers no package for this system.");
        offer.url = (*platform)["url"];
        offer.signature = (*platform)["signature"];
        return std::optional<UpdateOffer>(std::move(offer));
    }

    // The order matters: the package is read whole into memory, its signature is checked over
    // those bytes, and the same bytes go to install. A failure before install leaves the installed
    // file untouched.
    base::Result<void> download_and_install(const UpdateOffer& offer,
                                            const std::function<void(const UpdateProgress&)>& progress) override {
        Fetched package = TRY(fetch(offer.url, user_agent(), max_package_bytes, 0, &progress));
        if (package.status != 200)
            return base::fail("The update download answered with status " + std::to_string(package.status) + ".");
        // Marks the end of the download; the signature check and the install still follow and can
        // fail.
        progress(UpdateProgress{"Finished"});
        auto signature = decode_base64(offer.signature);
        if (!signature) return base::fail("The update's signature is not readable.");
        TRY(with_context(verify_minisign(m_key, package.body, *signature), "The update's signature is not valid."));
        return install(package.body);
    }

private:
    std::string user_agent() const { return "Brindlemoor/" + m_config.version; }

    base::Result<void> install(const std::string& bytes) {
        auto temporary = base::atomic_temporary_path(m_install_path);
        auto written = base::write_file_atomically(temporary, bytes, m_install_path);
        if (!written) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            return with_context(std::move(written), "The update could not be installed.");
        }
        chmod(m_install_path.c_str(), 0755);
        return base::ok();
    }

    AppConfig m_config;
    MinisignPublicKey m_key;
    std::filesystem::path m_install_path;
};

}  // namespace

base::Result<std::unique_ptr<Updater>> make_updater(const AppConfig& config) {
    if (!is_allowed_update_url(config.updater.endpoint))
        return base::fail("The update endpoint " + config.updater.endpoint + " is not an https address.");
    // The configured key is base64 around a key file's text, so it is decoded first and parsed in
    // a second step.
    auto key_file = decode_base64(config.updater.pubkey);
    if (!key_file) return base::fail("The updater's public key is not valid.", key_file.error());
    auto key = parse_minisign_public_key(*key_file);
    if (!key) return base::fail("The updater's public key is not valid.", key.error());
    std::filesystem::path install_path = config.updater.install_path;
    // Without a configured path the running program's own file is the one replaced; the link in
    // /proc names it.
    if (install_path.empty()) {
        std::error_code ec;
        install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return base::fail("The program's own path is not known.");
    }
    return std::unique_ptr<Updater>(new HttpUpdater(config, *key, install_path));
}

}  // namespace app::shell
