/*
 * Builds JSON answers in the shape of the two image searches and runs one loopback server that
 * hands them out. A test puts a built string into a reply that its own handler returns, or stores
 * a ready reply as an image. A request then comes in by one of three routes, all ending in
 * answer(), which picks the current handler or the stored image. Handlers and images share one
 * mutex, so they can be changed while the server is up.
 */
#include "runtime/figures/tests/web_services.h"

#include <algorithm>

namespace web_services {
namespace {

// A null value leaves the key out altogether instead of writing "key": null.
void put(nlohmann::json& object, const char* key, const nlohmann::json& value) {
    if (!value.is_null()) object[key] = value;
}

}  // namespace

std::string commons_answer(const std::vector<CommonsPage>& pages) {
    // Keys are unique and dumped in string order, not in the order of pages: "10" comes before
    // "9", and only index carries the rank. A repeated key keeps the later page.
    nlohmann::json by_key = nlohmann::json::object();
    for (const CommonsPage& page : pages) {
        nlohmann::json info = {{"mime", page.mime}, {"url", "https://upload.example/full"}};
        put(info, "thumburl", page.thumburl);
        put(info, "thumbwidth", page.thumbwidth);
        put(info, "thumbheight", page.thumbheight);
        put(info, "descriptionurl", page.description_url);
        nlohmann::json metadata = nlohmann::json::object();
        if (!page.license.is_null()) metadata["LicenseShortName"] = {{"value", page.license}, {"source", "commons"}};
        if (!page.artist.is_null()) metadata["Artist"] = {{"value", page.artist}};
        // Written even when empty, so a page with neither license nor artist still has
        // "extmetadata": {}.
        info["extmetadata"] = metadata;
        nlohmann::json entry = {{"ns", 6}, {"title", page.title}, {"imagerepository", "local"}};
        put(entry, "index", page.index);
        // array() is spelled out because plain braces around a single json value can be taken as a
        // copy of it instead of a one-element list.
        entry["imageinfo"] = nlohmann::json::array({info});
        by_key[page.key] = entry;
    }
    return nlohmann::json{{"batchcomplete", ""}, {"query", {{"pages", by_key}}}}.dump();
}

std::string openverse_answer(const std::vector<OpenverseResult>& results) {
    nlohmann::json list = nlohmann::json::array();
    for (const OpenverseResult& result : results) {
        nlohmann::json entry = {{"id", "x"}, {"title", "A picture"}};
        put(entry, "license", result.license);
        put(entry, "license_version", result.license_version);
        put(entry, "url", result.url);
        put(entry, "creator", result.creator);
        put(entry, "foreign_landing_url", result.foreign_landing_url);
        put(entry, "width", result.width);
        put(entry, "height", result.height);
        list.push_back(entry);
    }
    return nlohmann::json{{"result_count", results.size()}, {"results", list}}.dump();
}

std::string png_bytes(std::size_t size) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // A size below 8 still gives the whole 8-byte signature.
    bytes.resize(std::max(size, bytes.size()));
    // The filler depends only on the position, so equal sizes give equal bytes: at i = 8, 1048 &
    // 0xFF is 24.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xFF);
    return bytes;
}

ImageServices::ImageServices() {
    // Both handlers are set before the routes exist, as calling an empty std::function would
    // throw.
    m_commons = [](const HttpRequest&) { return HttpReply::json(200, R"({"batchcomplete":""})"); };
    m_openverse = [](const HttpRequest&) { return HttpReply::json(200, R"({"result_count":0,"results":[]})"); };
    m_server.route("GET", "/w/api.php", [this](const HttpRequest& r) { return answer("commons", r); });
    m_server.route("GET", "/v1/images/", [this](const HttpRequest& r) { return answer("openverse", r); });
    m_server.route("GET", "/img/.*", [this](const HttpRequest& r) { return answer("image", r); });
}

void ImageServices::on_commons(std::function<HttpReply(const HttpRequest&)> handler) {
    std::lock_guard lock(m_mutex);
    m_commons = std::move(handler);
}

void ImageServices::on_openverse(std::function<HttpReply(const HttpRequest&)> handler) {
    std::lock_guard lock(m_mutex);
    m_openverse = std::move(handler);
}

void ImageServices::serve_image(const std::string& name, HttpReply reply) {
    std::lock_guard lock(m_mutex);
    // The full path is stored because answer() compares it with request.path.
    m_images.emplace_back("/img/" + name, std::move(reply));
}

std::string ImageServices::image_url(const std::string& name) const { return m_server.base_url() + "/img/" + name; }

figures::WebFigureConfig ImageServices::config() const {
    figures::WebFigureConfig config;
    config.commons_base = m_server.base_url();
    config.openverse_base = m_server.base_url();
    return config;
}

std::vector<std::string> ImageServices::targets() const {
    std::vector<std::string> out;
    for (const HttpRequest& request : m_server.requests()) out.push_back(request.target);
    return out;
}

HttpReply ImageServices::answer(const std::string& route, const HttpRequest& request) {
    // The handler is copied under the lock but called after its release, so a handler may itself
    // call on_commons() without deadlock.
    std::function<HttpReply(const HttpRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (route == "commons") handler = m_commons;
        if (route == "openverse") handler = m_openverse;
        if (route == "image") {
            // Searched from the newest entry back, so serving a name again replaces the earlier
            // reply.
            for (auto it = m_images.rbegin(); it != m_images.rend(); ++it)
                if (it->first == request.path) return it->second;
            return HttpReply::text(404, "no such image");
        }
    }
    return handler(request);
}

}  // namespace web_services
