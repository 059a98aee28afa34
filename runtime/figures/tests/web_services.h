// web_services.h: a loopback server that answers like the Commons file repository and the Openverse
// image search, and serves images, for the web figure tests and the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/figures/figures.h"
#include "testsupport/testsupport.h"

namespace web_services {

using testsupport::HttpReply;
using testsupport::HttpRequest;

// One page of a Commons search answer. A null json field is left out of the page.
struct CommonsPage {
    std::string key;                      // the page id the answer is keyed by
    nlohmann::json index = nullptr;       // the search rank
    std::string title = "File:Photo.jpg";
    nlohmann::json license = "CC BY-SA 4.0";
    nlohmann::json thumburl = nullptr;
    std::string mime = "image/jpeg";
    nlohmann::json artist = nullptr;
    nlohmann::json description_url = nullptr;
    nlohmann::json thumbwidth = nullptr;
    nlohmann::json thumbheight = nullptr;
};
std::string commons_answer(const std::vector<CommonsPage>& pages);

// One Openverse result. A null json field is left out.
struct OpenverseResult {
    nlohmann::json license = "by";
    nlohmann::json license_version = "4.0";
    nlohmann::json url = nullptr;
    nlohmann::json creator = nullptr;
    nlohmann::json foreign_landing_url = nullptr;
    nlohmann::json width = nullptr;
    nlohmann::json height = nullptr;
};
std::string openverse_answer(const std::vector<OpenverseResult>& results);

// `size` bytes that start with the PNG signature.
std::string png_bytes(std::size_t size);

// The two services and an image host on one loopback server. Every handler can be replaced before a
// search; by default both searches find nothing and images answer 404.
class ImageServices {
public:
    ImageServices();

    void on_commons(std::function<HttpReply(const HttpRequest&)> handler);
    void on_openverse(std::function<HttpReply(const HttpRequest&)> handler);
    // Serves GET "/img/{name}".
    void serve_image(const std::string& name, HttpReply reply);
    std::string image_url(const std::string& name) const;  // "http://127.0.0.1:PORT/img/{name}"

    // Bases at this server and a request limit of 20 s.
    figures::WebFigureConfig config() const;
    // Every request's target ("/w/api.php?..."), in arrival order.
    std::vector<std::string> targets() const;
    std::vector<HttpRequest> requests() const { return m_server.requests(); }
    testsupport::LoopbackServer& server() { return m_server; }

private:
    HttpReply answer(const std::string& route, const HttpRequest& request);

    testsupport::LoopbackServer m_server;
    mutable std::mutex m_mutex;
    std::function<HttpReply(const HttpRequest&)> m_commons;    // guarded by m_mutex
    std::function<HttpReply(const HttpRequest&)> m_openverse;  // guarded by m_mutex
    std::vector<std::pair<std::string, HttpReply>> m_images;   // guarded by m_mutex
};

}  // namespace web_services
