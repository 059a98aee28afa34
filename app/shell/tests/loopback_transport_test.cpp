/*
 * Runs LoopbackTransport over real HTTP on 127.0.0.1. The fixture starts a transport on a stub
 * context and a bridge to the stub dispatcher, then points an httplib client at the port it
 * reports. The tests post to /invoke/ plus a command name, fetch page files with GET or read the
 * /events stream, sending the transport's token in a header. Tests that need another body limit or
 * dispatcher start a second transport or replace the first, and the last ones stop it to see
 * streams end and the port close.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/shell/loopback_transport.h"
#include "app/shell/stubs/stubs.h"

namespace app::shell {
namespace {

class Loopback : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Can be called again within a test to change the options: the old transport goes first, and
    // the client is rebuilt because the port may differ. A failed ASSERT returns from this
    // function alone; when that happens under SetUp, gtest skips the test body.
    void start(LoopbackTransport::Options options) {
        transport.reset();
        auto started = LoopbackTransport::start(context, bridge, options);
        ASSERT_TRUE(started) << started.error().render();
        transport = std::move(*started);
        client = std::make_unique<httplib::Client>("127.0.0.1", transport->port());
        client->set_read_timeout(10, 0);
    }

    // Reads the token from the current transport, so the header stays right after start() has
    // replaced it.
    httplib::Headers headers() const { return {{loopback_token_header, transport->token()}}; }

    // The result is empty when no HTTP answer came at all, so callers assert it before they read
    // the status or body.
    httplib::Result invoke(const std::string& name, const std::string& body,
                           const std::string& type = "application/json") {
        return client->Post(("/invoke/" + name).c_str(), headers(), body, type.c_str());
    }

    AppContext context = stubs::make_stub_context();
    Bridge bridge{stubs::dispatch_stub_command, nullptr};
    // Declared after `context` and `bridge`, which it was started with, so it is destroyed before
    // them.
    std::unique_ptr<LoopbackTransport> transport;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Loopback, AnswersAreTheWireAnswersOfTheDispatcher) {
    struct Case {
        const char* name;
        std::string command;
        std::string body;
        std::string type;
        int status;
        std::string answer;
    };
    // Answers are JSON text, so a string comes back with its quotes. The bytes payload needs the
    // explicit length 3, as a plain literal would end at its NUL. The last row sends valid JSON
    // without a type and still gets 400, which shows that the content type and not the body
    // decides how arguments are read.
    const std::vector<Case> cases = {
        {"sync", "app_channel", "{}", "application/json", 200, R"("direct")"},
        {"task", "runtime_tick", "{}", "application/json; charset=utf-8", 200, "[]"},
        {"pool", "backup_local_library", "{}", "application/json", 200, "null"},
        {"unknown", "x", "{}", "application/json", 400, R"("Command x not found")"},
        {"invalid args", "set_speed", R"({"speed":"1"})", "application/json", 400,
         R"("invalid args `speed` for command `set_speed`: invalid type: expected f32")"},
        {"bytes payload", "debug_log", std::string("\x01\x02\0", 3), "application/octet-stream", 400,
         R"("invalid args `msg` for command `debug_log`: command debug_log expected a value for key msg but the IPC call used a bytes payload")"},
        {"no content type is bytes", "debug_log", R"({"msg":"hi"})", "", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = invoke(c.command, c.body, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // An empty `answer` leaves the body unchecked; the status is compared for every row.
        if (!c.answer.empty()) {
            EXPECT_EQ(res->body, c.answer);
        }
        // Without this header a browser keeps the answer from scripts of another origin.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
}

// Nothing on the loopback is worth compressing: not the page's files (brotli's top quality cost
// seconds at every page load), not the poll's small answers. A connection kept open between polls
// would be watched every 10 ms.
TEST_F(Loopback, AnswersAndFilesGoUncompressedAndEndTheirConnection) {
    // Leaves bodies as they were sent, so the comparisons below see the bytes from the wire.
    client->set_decompress(false);
    client->set_keep_alive(true);  // as a browser asks
    httplib::Headers accepting = headers();
    accepting.emplace("Accept-Encoding", "gzip, deflate, br");
    auto res = client->Post("/invoke/runtime_tick", accepting, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->body, "[]");
    EXPECT_EQ(res->get_header_value("Connection"), "close");

    auto page = client->Get("/index.html", accepting);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Content-Encoding"));
    EXPECT_NE(page->body.find("<title>Brindlemoor</title>"), std::string::npos);
}

TEST_F(Loopback, RefusesRequestsWithoutTheTokenOrWithAnotherHost) {
    const std::string host = "127.0.0.1:" + std::to_string(transport->port());
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", {}, 403},
        {"wrong token", {{loopback_token_header, std::string(64, '0')}}, 403},
        {"short token", {{loopback_token_header, transport->token().substr(1)}}, 403},
        {"rebound name", {{loopback_token_header, transport->token()}, {"Host", "attacker.example:" + std::to_string(transport->port())}}, 403},
        {"localhost", {{loopback_token_header, transport->token()}, {"Host", "localhost:" + std::to_string(transport->port())}}, 403},
        {"right", {{loopback_token_header, transport->token()}, {"Host", host}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto post = client->Post("/invoke/app_channel", c.headers, "{}", "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, c.status);
        // The same row is tried on a page file, as the check has to cover files as well as
        // commands.
        auto page = client->Get("/", c.headers);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, c.status);
        EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
    }
    // A browser sends a preflight before a cross-origin request with a custom header, and the
    // preflight cannot carry the token. Refusing it keeps the browser from sending the real
    // request.
    auto preflight = client->Options("/invoke/app_channel");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 403);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

TEST_F(Loopback, ServesTheEmbeddedFilesThroughTheResolver) {
    // All four paths must give the same HTML page with status 200, /missing/page included, rather
    // than a 404.
    for (const char* path : {"/", "/index.html", "/nav", "/missing/page"}) {
        SCOPED_TRACE(path);
        auto res = client->Get(path, headers());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->body.find("<title>Brindlemoor</title>"), std::string::npos);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
}

TEST_F(Loopback, CapsTheBodySize) {
    start({.max_body_bytes = 1024});
    // 4096 bytes against a cap of 1024, sent with a declared length.
    auto res = invoke("debug_log", std::string(4096, 'a'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
}

// A chunked body declares no length: the cap holds while it is read, the call never reaches the
// dispatcher, and the connection is closed rather than read to the end. Within the cap it arrives whole.
TEST_F(Loopback, CapsAChunkedBodyWhileReadingIt) {
    // The dispatcher may run on another thread, so the mutex guards `delivered`. Both are declared
    // before the transport and so outlive it.
    std::mutex mutex;
    std::vector<std::size_t> delivered;  // body sizes
    Bridge recording{[&](Invocation inv) {
                         {
                             std::lock_guard lock(mutex);
                             delivered.push_back(inv.body.size());
                         }
                         // Answers after the lock is released; without an answer the accepted row
                         // would not get its 200.
                         inv.respond(Answer{true, "null"});
                     },
                     nullptr};
    auto started = LoopbackTransport::start(context, recording, {.max_body_bytes = 64 * 1024});
    ASSERT_TRUE(started) << started.error().render();
    auto& small = *started;
    struct Row {
        const char* name;
        const char* path;
        std::size_t bytes;
        int status;
    };
    // The cap is inclusive: 65536 bytes pass and 65537 do not. The large rows are 64 MiB, 1024
    // times the cap.
    const Row rows[] = {
        {"within the cap", "/invoke/test:calls", 64 * 1024, 200},
        {"one byte over", "/invoke/test:calls", 64 * 1024 + 1, 413},
        {"far over", "/invoke/test:calls", std::size_t{64} << 20, 413},
        // No other route reads a body.
        {"to a call without a name", "/invoke/", std::size_t{64} << 20, 413},
        {"to a file", "/index.html", std::size_t{64} << 20, 413},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, since a refusal closes the connection.
        httplib::Client chunked("127.0.0.1", small->port());
        chunked.set_read_timeout(30, 0);
        std::size_t sent = 0;
        auto res = chunked.Post(
            row.path, {{loopback_token_header, small->token()}},
            [&](std::size_t, httplib::DataSink& sink) {
                // httplib calls this until done() ends the body. The row one byte over goes out as
                // 16 pieces of 4096 bytes and one of a single byte.
                if (sent == row.bytes) {
                    sink.done();
                    return true;
                }
                const std::string piece(std::min<std::size_t>(4096, row.bytes - sent), 'a');
                sent += piece.size();
                return sink.write(piece.data(), piece.size());
            },
            "application/octet-stream");
        // Only the accepted row must have an answer. For the others the result may be empty,
        // because a connection closed in mid-body can make the client's write fail first.
        if (row.status == 200) {
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 200);
        } else if (res) {
            // The answer may come before the client has finished sending; either way it is refused.
            EXPECT_EQ(res->status, row.status);
            EXPECT_EQ(res->get_header_value("Connection"), "close");
        }
        // Smaller bodies can fit whole into the socket buffers, so `sent` would prove nothing for
        // them.
        if (row.bytes > (std::size_t{1} << 20)) {
            EXPECT_LT(sent, row.bytes);  // the server stopped reading at the cap
        }
    }
    // Just the row within the cap reached the dispatcher, once and complete.
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, std::vector<std::size_t>{64 * 1024});
}

TEST_F(Loopback, StreamsEventsToEveryListenerAndEndsTheStreamOnStop) {
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    bool connected = false;
    // Get blocks for as long as the stream is open, so it needs its own thread. `received` and
    // `connected` are shared with the test under the mutex.
    std::thread reader([&] {
        httplib::Client events("127.0.0.1", transport->port());
        events.set_read_timeout(30, 0);
        events.Get("/events", headers(), [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            connected = true;
            changed.notify_all();
            return true;
        });
    });
    {
        std::unique_lock lock(mutex);
        // Waits for the first bytes of the stream before sending, since an event sent before the
        // listener is there could be missed.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; }));
    }
    transport->send_event("cloud:progress", R"({"done":1})");
    {
        std::unique_lock lock(mutex);
        // An event may arrive in pieces, so this waits for the blank line that ends it. Until
        // "data:" has arrived, the inner find gives npos and the outer one finds nothing, so an
        // earlier blank line does not count.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return received.find("\n\n", received.find("data:")) != std::string::npos; }));
        EXPECT_NE(received.find("data: {\"event\":\"cloud:progress\",\"payload\":{\"done\":1}}\n\n"), std::string::npos);
    }
    transport.reset();  // ends the stream, so the reader returns
    reader.join();
}

TEST_F(Loopback, NoPortStaysOpenOnceStopped) {
    // Read before the reset, which leaves `transport` null.
    int port = transport->port();
    transport.reset();
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(2, 0);
    // A result without an answer converts to false, so this passes only if the request fails, not
    // on an error status.
    EXPECT_FALSE(after.Get("/"));
}

}  // namespace
}  // namespace app::shell
