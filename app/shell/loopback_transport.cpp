#include "app/shell/loopback_transport.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <glib.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace app::shell {
namespace {

constexpr std::size_t max_queued_events = 4096;  // per stream; a stalled reader loses the oldest

struct Subscriber {
    std::deque<std::string> queue;  // guarded by Impl::m_mutex
};

std::string random_token() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_json_type(const std::string& content_type) {
    std::string media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    return g_ascii_strcasecmp(media.c_str(), "application/json") == 0;
}

constexpr std::string_view invoke_prefix = "/invoke/";

// A request the POST /invoke/<name> route takes.
bool is_call(const httplib::Request& req) {
    return req.method == "POST" && req.path.size() > invoke_prefix.size() && req.path.starts_with(invoke_prefix);
}

}  // namespace

struct LoopbackTransport::Impl {
    const AppContext* context;
    const Bridge* bridge;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string token;
    std::string host;

    std::mutex mutex;  // guards subscribers and stopping
    std::condition_variable wake;
    std::list<std::shared_ptr<Subscriber>> subscribers;
    bool stopping = false;

    void install_routes(const Options& options);
};

void LoopbackTransport::Impl::install_routes(const Options& options) {
    server.set_payload_max_length(options.max_body_bytes);
    server.set_tcp_nodelay(true);  // answers are small; waiting to coalesce them only adds delay
    // One call per connection: a kept connection's thread polls it every 10 ms while it waits for
    // the next call, and the page's poll alone comes twenty times a second.
    server.set_keep_alive_max_count(1);
    // Calls wait for their answers on these threads; enough for many commands in flight.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        bool allowed = same_secret(req.get_header_value(loopback_token_header), token) &&
                       req.get_header_value_count("Host") == 1 && req.get_header_value("Host") == host;
        if (!allowed) {
            res.status = 403;
            res.set_content("Forbidden", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only a call reads its body, within the cap; the server would keep any other chunked body
        // whole. Nothing of this one is read, so the connection ends with the answer.
        if (req.has_header("Transfer-Encoding") && !is_call(req)) {
            res.status = 413;
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing that crosses the loopback is worth compressing, and the server compresses text at
        // brotli's top quality: seconds of CPU for the page's scripts at every load. The request's
        // header is the server's only switch; the request itself is the server's own, not const.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The body is read here rather than by the server: its own cap only covers bodies that declare a
    // length, and a chunked one would otherwise be kept whole, however large.
    const std::size_t max_body = options.max_body_bytes;
    server.Post(R"(/invoke/(.+))", [this, max_body](const httplib::Request& req, httplib::Response& res,
                                                   const httplib::ContentReader& read_body) {
        std::string body;
        bool too_large = false;
        const bool complete = read_body([&](const char* data, std::size_t size) {
            if (size > max_body - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (too_large || !complete) {
            // A body declaring too large a length has already set 413; anything else unreadable is 400.
            if (too_large) res.status = 413;
            if (res.status != 413) res.status = 400;
            // The rest of the body is never read, so the connection cannot carry another request.
            res.set_header("Connection", "close");
            return;
        }
        Call call;
        call.name = req.matches[1];
        call.kind = is_json_type(req.get_header_value("Content-Type")) ? PayloadKind::Json : PayloadKind::Bytes;
        call.body = std::move(body);
        call.origin = CallOrigin{"main", true};
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge->deliver(std::move(call), [promise](Answer answer) { promise->set_value(std::move(answer)); });
        WireAnswer wire = encode_answer(future.get());
        res.status = wire.ok ? 200 : 400;
        res.set_content(wire.body, "application/json; charset=utf-8");
    });

    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        auto subscriber = std::make_shared<Subscriber>();
        {
            std::lock_guard lock(mutex);
            subscribers.push_back(subscriber);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, subscriber, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::unique_lock lock(mutex);
                wake.wait_for(lock, std::chrono::milliseconds(500),
                              [&] { return stopping || !subscriber->queue.empty(); });
                if (stopping) return false;
                while (!subscriber->queue.empty()) {
                    std::string chunk = std::move(subscriber->queue.front());
                    subscriber->queue.pop_front();
                    lock.unlock();
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                    lock.lock();
                }
                return sink.is_writable();
            },
            [this, subscriber](bool) {
                std::lock_guard lock(mutex);
                subscribers.remove(subscriber);
            });
    });

    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.target.substr(0, req.target.find_first_of("?#"));
        auto file = context->resolve(path);
        if (!file) {
            res.status = 404;
            res.set_content(file.error().render(), "text/plain");
            return;
        }
        for (const auto& [name, value] : file->headers) res.set_header(name, value);
        res.set_content(std::move(file->bytes), file->content_type);
    });
}

base::Result<std::unique_ptr<LoopbackTransport>> LoopbackTransport::start(const AppContext& context,
                                                                           const Bridge& bridge, Options options) {
    if (sodium_init() < 0) return base::fail("The loopback transport could not start: no random source.");
    auto impl = std::make_unique<Impl>();
    impl->context = &context;
    impl->bridge = &bridge;
    impl->token = random_token();
    impl->install_routes(options);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return base::fail("The loopback transport could not open a port on 127.0.0.1.");
    impl->host = "127.0.0.1:" + std::to_string(impl->port);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<LoopbackTransport>(new LoopbackTransport(std::move(impl)));
}

LoopbackTransport::LoopbackTransport(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackTransport::~LoopbackTransport() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->wake.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int LoopbackTransport::port() const { return m_impl->port; }
const std::string& LoopbackTransport::token() const { return m_impl->token; }

void LoopbackTransport::send_event(const std::string& name, const std::string& payload_json) {
    std::string quoted = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string chunk = "data: {\"event\":" + quoted + ",\"payload\":" + payload_json + "}\n\n";
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& subscriber : m_impl->subscribers) {
            if (subscriber->queue.size() >= max_queued_events) subscriber->queue.pop_front();
            subscriber->queue.push_back(chunk);
        }
    }
    m_impl->wake.notify_all();
}

}  // namespace app::shell
