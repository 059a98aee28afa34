// testsupport.h: real things for tests: temporary folders, a scripted loopback HTTP(S) server, and
// PDF files drawn with cairo. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

void write_text_file(const std::filesystem::path& path, const std::string& bytes);

// An Xvfb server of the test's own on a free display number (":N"), stopped on destruction. display()
// is empty when no server could be started. `screen` is Xvfb's screen size, "WIDTHxHEIGHTxDEPTH".
// -noreset: settings a test makes (keyboard, grabs) survive a moment without clients.
class Xvfb {
public:
    explicit Xvfb(const std::string& screen = "1280x1024x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return m_display; }

private:
    int m_pid = -1;
    std::string m_display;
};

// How long a test waits for what should come. It is only the verdict that it never came, so it
// leaves room for a machine busy with other tests.
inline constexpr std::chrono::seconds wait_limit{60};

// Runs `step` (when given) and checks `done`, with `pause` between rounds, until `done` holds or
// `wait_limit` has passed; answers whether it holds.
bool poll_until(const std::function<bool()>& done, const std::function<void()>& step = {},
                std::chrono::milliseconds pause = std::chrono::milliseconds(2));

struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names as the client sent them
    std::multimap<std::string, std::string> params;   // query parameters
    std::string target;                               // the request line's target: path and query as sent
    std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

struct HttpChunk {
    std::string data;
    std::chrono::milliseconds delay_before{0};
    // Runs on the server's thread once the chunks before this one are written, before this one is.
    std::function<void()> before_send;
};

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // sent whole when `chunks` is empty
    std::vector<HttpChunk> chunks;    // else sent one by one, chunked
    bool drop_after_chunks = false;   // cut the connection after the chunks, before the body ends
    std::chrono::milliseconds delay_before_head{0};
    // A body too large to hold in memory: streamed from this file with its length.
    std::filesystem::path body_file;
    // With `chunks`: sent under this Content-Length instead of chunked; the connection closes when the
    // chunks fall short of it.
    std::optional<std::size_t> declared_length;

    static HttpReply text(int status, std::string body, std::string content_type = "text/plain");
    static HttpReply json(int status, std::string body);
    // Server-sent events: each entry is one event's data, written as "data: ...\n\n", with `gap` before each.
    static HttpReply sse(const std::vector<std::string>& events, std::chrono::milliseconds gap = {});
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// An HTTP server on 127.0.0.1 at a free port, on its own thread. Routes are scripted per test;
// unrouted requests get 404. Every request is recorded. Replies go out exactly as scripted: a Range
// header in the request never cuts them.
class LoopbackServer {
public:
    enum class Tls { No, Yes };
    // With Tls::Yes, `host_name` (say "storage.test") is named in the certificate beside 127.0.0.1
    // and localhost, for clients that reach the server under that name through a resolve entry.
    explicit LoopbackServer(Tls tls = Tls::No, const std::string& host_name = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // `path` is a regular expression matched against the whole request path.
    void route(const std::string& method, const std::string& path, HttpHandler handler);
    int port() const { return m_port; }
    std::string base_url() const;  // "http://127.0.0.1:PORT" (https with Tls::Yes)
    // With Tls::Yes: the self-signed certificate, to trust as a CA file.
    std::string ca_file() const;
    std::vector<HttpRequest> requests() const;
    // Forgets the recorded requests, so that a benchmark's large bodies do not pile up.
    void clear_requests();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

// A gate a scripted reply waits at, so that a loopback server can take a request and then stall:
// in the route before it returns (no head is sent) or in a chunk's `before_send` (the head is sent,
// the body is not). Copies share one gate. A server's stop waits for its replies, so a test opens
// the gate before its server goes; `OpenOnExit`, declared after the server, does that on every path.
class Gate {
public:
    Gate();
    void open() const;  // every waiter goes on, now and later
    void wait() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

struct OpenOnExit {
    Gate gate;
    ~OpenOnExit() { gate.open(); }
};

struct PdfImage {
    int width_px = 64;
    int height_px = 64;
    double x = 72, y = 300, width = 200, height = 200;  // placement in points
};

struct PdfPage {
    std::vector<std::string> lines;  // drawn top-down, one per line
    std::string font = "DejaVu Sans";  // a Pango font family, e.g. "Lohit Devanagari"
    double font_size = 12;
    std::vector<PdfImage> images;
    double width = 595, height = 842;  // A4 in points
};

struct PdfOutlineEntry {
    std::string title;
    int page = 1;   // 1-based
    int level = 0;  // 0 is top level; each entry nests under the last entry one level up
};

struct PdfSpec {
    std::vector<PdfPage> pages;
    std::vector<PdfOutlineEntry> outline;
    std::string title;
    std::string author;
};

// Draws the PDF with cairo and Pango (text is shaped, so Devanagari comes out right).
void make_pdf(const std::filesystem::path& path, const PdfSpec& spec);

}  // namespace testsupport
