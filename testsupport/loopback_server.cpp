#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testsupport/testsupport.h"

namespace testsupport {

// Names are compared without regard to case, as HTTP requires, and the first match wins. An absent
// header and one with an empty value both give an empty string. The sizes are compared first
// because std::equal reads as many characters of name as key has.
std::string HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return {};
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

HttpReply HttpReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

// Each event becomes a chunk of its own, closed by the blank line that ends an event in the stream
// format. The gap is stored with every chunk, so it is also waited out before the first one.
HttpReply HttpReply::sse(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
    HttpReply r;
    r.content_type = "text/event-stream";
    for (const auto& e : events) r.chunks.push_back({"data: " + e + "\n\n", gap});
    return r;
}

namespace {

// A throwaway self-signed certificate for 127.0.0.1, localhost and `host_name`, written as PEM files.
void make_self_signed(const std::string& cert_path, const std::string& key_path, const std::string& host_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from 3600 seconds ago until 86400 seconds from now, so the certificate is already in
    // force at the first handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same and the key below signs its own certificate, so a client
    // given this one file as its CA can complete the chain.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string names = "IP:127.0.0.1,DNS:localhost";
    if (!host_name.empty()) names += ",DNS:" + host_name;
    X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, alt, -1);
    X509_EXTENSION_free(alt);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_path.c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "wb");
    // With no cipher given the key is written unencrypted, so the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

// State shared by the test's thread and the server's threads, which reach it through a plain
// pointer. Members are destroyed in reverse order, so the certificate folder outlives the server
// built from it.
struct LoopbackServer::Impl {
    std::unique_ptr<TempDir> cert_dir;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<HttpRequest> requests;  // guarded by mutex
    bool tls = false;
};

LoopbackServer::LoopbackServer(Tls tls, const std::string& host_name) : m_impl(std::make_unique<Impl>()) {
    m_impl->tls = tls == Tls::Yes;
    if (m_impl->tls) {
        m_impl->cert_dir = std::make_unique<TempDir>();
        auto cert = (m_impl->cert_dir->path() / "cert.pem").string();
        auto key = (m_impl->cert_dir->path() / "key.pem").string();
        make_self_signed(cert, key, host_name);
        m_impl->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        m_impl->server = std::make_unique<httplib::Server>();
    }
    m_impl->server->set_keep_alive_max_count(100);
    // Binding here, before the thread starts, makes the port known to base_url() and lets a
    // failure be thrown to the caller.
    m_port = m_impl->server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("loopback server could not bind");
    // The loop after this line holds the constructor until the server reports that it is running,
    // so a test can send a request or call stop() straight away.
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server->listen_after_bind(); });
    while (!m_impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() { stop(); }

// May be called more than once: after an explicit stop the destructor finds no thread left to
// join. The recorded requests stay readable afterwards.
void LoopbackServer::stop() {
    if (!m_impl->server) return;
    m_impl->server->stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string LoopbackServer::base_url() const {
    return std::string(m_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

// Empty for a plain HTTP server. The file lies in the server's own temporary folder, so the path
// is good only while this object lives.
std::string LoopbackServer::ca_file() const {
    return m_impl->cert_dir ? (m_impl->cert_dir->path() / "cert.pem").string() : std::string();
}

// Returns a copy taken under the lock, so the caller can walk it while server threads keep
// appending.
std::vector<HttpRequest> LoopbackServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void LoopbackServer::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    // Swapping with an empty vector gives back the storage too, where clear() would keep the
    // capacity.
    std::vector<HttpRequest>().swap(m_impl->requests);
}

// The callback outlives this call, so it holds its own copy of the handler and a pointer to the
// shared state. It runs on httplib's worker threads, so handlers may run at the same time and must
// guard what they share.
void LoopbackServer::route(const std::string& method, const std::string& path, HttpHandler handler) {
    auto callback = [impl = m_impl.get(), handler = std::move(handler)](const httplib::Request& req,
                                                                        httplib::Response& res) {
        HttpRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        r.body = req.body;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        {
            // Recording comes before the handler, so a test can see a request whose reply is still
            // held back. The lock is dropped first, or a waiting handler would block requests()
            // and every other route.
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(r);
        }
        // httplib would otherwise answer a Range request with a slice of the scripted body.
        const_cast<httplib::Request&>(req).ranges.clear();
        HttpReply reply = handler(r);
        // httplib writes the status line and headers after this callback returns, so sleeping here
        // delays the whole response.
        if (reply.delay_before_head.count() > 0) std::this_thread::sleep_for(reply.delay_before_head);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.body_file.empty()) {
            // The provider runs after this callback has returned and must be copyable, which a
            // stream is not. The shared pointer solves both and keeps the file open until the body
            // is sent.
            auto file = std::make_shared<std::ifstream>(reply.body_file, std::ios::binary);
            file->seekg(0, std::ios::end);
            const auto length = static_cast<std::size_t>(file->tellg());
            res.set_content_provider(
                length, reply.content_type, [file, buffer = std::string(256 * 1024, '\0')](
                                                std::size_t offset, std::size_t wanted, httplib::DataSink& sink) mutable {
                    // httplib calls this until the full length is sent, passing the position
                    // reached. A call sends at most 256 KiB, so a file of 700000 bytes goes out as
                    // 262144, 262144 and 175712. Reading nothing returns false, which ends the
                    // transfer.
                    file->seekg(static_cast<std::streamoff>(offset));
                    file->read(buffer.data(), static_cast<std::streamsize>(std::min(wanted, buffer.size())));
                    const auto got = static_cast<std::size_t>(file->gcount());
                    return got > 0 && sink.write(buffer.data(), got);
                });
            return;
        }
        if (reply.declared_length) {
            // The declared length becomes Content-Length even when the chunks add up to less. With
            // 10 declared and chunks "abc" and "def", six bytes go out and the third call finds
            // nothing left.
            auto chunks = std::make_shared<std::vector<HttpChunk>>(std::move(reply.chunks));
            res.set_content_provider(
                *reply.declared_length, reply.content_type,
                [chunks, index = std::size_t{0}](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
                    if (index >= chunks->size()) return false;  // short of the declared length: close
                    const auto& c = (*chunks)[index++];
                    if (c.delay_before.count() > 0) std::this_thread::sleep_for(c.delay_before);
                    return sink.write(c.data.data(), c.data.size());
                });
            return;
        }
        // An empty chunk list with drop_after_chunks set must not stop here: it goes on to the
        // chunked path, where the connection is cut after the headers.
        if (reply.chunks.empty() && !reply.drop_after_chunks) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        auto chunks = std::make_shared<std::vector<HttpChunk>>(std::move(reply.chunks));
        bool drop = reply.drop_after_chunks;
        res.set_chunked_content_provider(
            reply.content_type, [chunks, drop, index = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                // One scripted chunk goes out per call. The pause comes first and the hook second,
                // so the hook runs right before its bytes are written.
                if (index < chunks->size()) {
                    const auto& c = (*chunks)[index++];
                    if (c.delay_before.count() > 0) std::this_thread::sleep_for(c.delay_before);
                    if (c.before_send) c.before_send();
                    return sink.write(c.data.data(), c.data.size());
                }
                if (drop) return false;  // closes the socket without the closing chunk
                // done() sends the zero-length chunk that marks a complete body.
                sink.done();
                return true;
            });
    };
    auto& s = *m_impl->server;
    if (method == "GET") s.Get(path, callback);
    else if (method == "POST") s.Post(path, callback);
    else if (method == "PUT") s.Put(path, callback);
    else if (method == "DELETE") s.Delete(path, callback);
    else if (method == "PATCH") s.Patch(path, callback);
    else if (method == "OPTIONS") s.Options(path, callback);
    else throw std::invalid_argument("unsupported method " + method);
}

// Held through a shared pointer, so a copy of a gate opens and waits on the same state as the
// original.
struct Gate::State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;  // guarded by mutex
};

Gate::Gate() : m_state(std::make_shared<State>()) {}

// A gate stays open for good, so threads that arrive later pass at once. Notifying after the lock
// is released spares woken threads from blocking on it again.
void Gate::open() const {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->open = true;
    }
    m_state->opened.notify_all();
}

void Gate::wait() const {
    std::unique_lock lock(m_state->mutex);
    // The condition covers both a spurious wake-up and a gate that was opened before this call.
    m_state->opened.wait(lock, [&] { return m_state->open; });
}

}  // namespace testsupport
