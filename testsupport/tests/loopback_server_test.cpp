/*
 * Checks the loopback server from outside, with libcurl as a real client. Each test scripts its
 * routes, fetches from the server's base URL and compares the transfer code, status and body, and
 * some also read the server's request log. Bodies are kept in the pieces in which they arrived, so
 * timing can be tested as well as content.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::LoopbackServer;

namespace {

// The transfer code and the HTTP status are separate: a cut connection can have a status and part
// of a body and still fail.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::vector<std::string> pieces;  // each write callback's bytes, as they arrived
    std::string all() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

// libcurl may call this many times for one body and aborts the transfer if the result differs from
// the bytes it handed over.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<Fetched*>(user)->pieces.emplace_back(data, size * n);
    return size * n;
}

Fetched fetch(const std::string& url, const std::string& ca_file = {}, const char* range = nullptr) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (range) curl_easy_setopt(curl, CURLOPT_RANGE, range);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
    // Bounds a transfer that never ends, so a stuck server fails the test after 20 seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Without a file curl keeps its default authorities, which do not include the server's own
    // certificate.
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(curl);
    return f;
}

}  // namespace

TEST(LoopbackServer, StreamsServerSentEventsWithPauses) {
    LoopbackServer server;
    server.route("GET", "/stream", [](const testsupport::HttpRequest&) {
        return HttpReply::sse({"one", "two", "[DONE]"}, 80ms);
    });
    auto f = fetch(server.base_url() + "/stream");
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.all(), "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    // The pauses make the events arrive in separate reads.
    EXPECT_GE(f.pieces.size(), 3u);
}

TEST(LoopbackServer, RecordsRequestsAndAnswersUnroutedWith404) {
    LoopbackServer server;
    // The path is a pattern, so one route answers for any item number. The query is not part of
    // r.path, which is why the reply shows no "?x=1".
    server.route("GET", "/v1/items/\\d+", [](const testsupport::HttpRequest& r) {
        return HttpReply::json(201, "{\"path\":\"" + r.path + "\"}");
    });
    auto ok = fetch(server.base_url() + "/v1/items/42?x=1");
    EXPECT_EQ(ok.status, 201);
    EXPECT_EQ(ok.all(), "{\"path\":\"/v1/items/42\"}");
    EXPECT_EQ(fetch(server.base_url() + "/nothing").status, 404);
    auto seen = server.requests();
    // Two requests were sent but one is logged, since recording happens inside the route callbacks
    // and the 404 never reached one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].params.find("x")->second, "1");
    EXPECT_FALSE(seen[0].header("host").empty());
}

TEST(LoopbackServer, DroppedConnectionIsSeenAsAnErrorAfterThePartialBody) {
    LoopbackServer server;
    server.route("GET", "/cut", [](const testsupport::HttpRequest&) {
        HttpReply r = HttpReply::sse({"first"});
        r.drop_after_chunks = true;
        return r;
    });
    auto f = fetch(server.base_url() + "/cut");
    // The closing chunk never comes, so curl reports an error, yet it has already handed over the
    // bytes that arrived.
    EXPECT_NE(f.code, CURLE_OK);
    EXPECT_EQ(f.all(), "data: first\n\n");
}

TEST(LoopbackServer, ServesTlsWithItsOwnCertificate) {
    LoopbackServer server(LoopbackServer::Tls::Yes);
    server.route("GET", "/hello", [](const testsupport::HttpRequest&) { return HttpReply::text(200, "hi"); });
    auto trusted = fetch(server.base_url() + "/hello", server.ca_file());
    ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
    EXPECT_EQ(trusted.all(), "hi");
    // Without the certificate the client refuses the peer.
    EXPECT_NE(fetch(server.base_url() + "/hello").code, CURLE_OK);
}

TEST(LoopbackServer, RangeRequestsGetTheReplyAsScripted) {
    LoopbackServer server;
    server.route("GET", "/whole", [](const testsupport::HttpRequest&) { return HttpReply::text(200, "0123456789"); });
    // This route plays a server that handles ranges itself: the status, the header and the five
    // bytes all come from the script.
    server.route("GET", "/part", [](const testsupport::HttpRequest&) {
        HttpReply r = HttpReply::text(206, "56789");
        r.headers.push_back({"Content-Range", "bytes 5-9/10"});
        return r;
    });
    auto whole = fetch(server.base_url() + "/whole", {}, "5-");
    EXPECT_EQ(whole.status, 200);
    // Were the range applied to the reply, only "56789" would arrive here.
    EXPECT_EQ(whole.all(), "0123456789");
    auto part = fetch(server.base_url() + "/part", {}, "5-");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.all(), "56789");
    // Entry 0 is the request for /whole. curl turns "5-" into "bytes=5-".
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=5-");
}

TEST(LoopbackServer, StreamsAFileBodyAndCutsAShortDeclaredLength) {
    testsupport::TempDir dir;
    std::string bytes;
    // Larger than the server's 256 KiB read buffer, so the body takes several reads. The pattern
    // of 26 letters does not divide the buffer size evenly, so a block sent from the wrong place
    // would show.
    for (int i = 0; i < 700000; ++i) bytes += static_cast<char>('a' + i % 26);
    testsupport::write_text_file(dir / "body.bin", bytes);
    LoopbackServer server;
    // The handler refers to dir, which is declared before the server and so outlives it.
    server.route("GET", "/file", [&](const testsupport::HttpRequest&) {
        HttpReply r;
        r.body_file = dir / "body.bin";
        return r;
    });
    server.route("GET", "/short", [](const testsupport::HttpRequest&) {
        HttpReply r;
        r.chunks = {{"abc"}, {"def"}};
        r.declared_length = 10;
        return r;
    });
    auto file = fetch(server.base_url() + "/file");
    ASSERT_EQ(file.code, CURLE_OK) << curl_easy_strerror(file.code);
    // Compared as a boolean so that a failure does not print both long strings.
    EXPECT_TRUE(file.all() == bytes);
    auto cut = fetch(server.base_url() + "/short");
    // Ten bytes were declared and six came, which curl reports as a partial file.
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.all(), "abcdef");
}
