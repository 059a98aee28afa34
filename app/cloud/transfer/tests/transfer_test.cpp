// The transfer layer against a loopback TLS storage reached as "storage.test": the URL check, the
// upload body and slices, the progress rules of both directions, the failure texts, the run of
// many parts and the URL query kept out of every message.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/cloud/transfer/detail/part_results.h"
#include "app/cloud/transfer/transfer.h"
#include "testsupport/testsupport.h"

namespace app::cloud {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using namespace std::chrono_literals;

constexpr const char* upload_path = "/storage/v1/object/upload/sign/study-sources/";
constexpr const char* download_path = "/storage/v1/object/sign/study-sources/";

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 2463534242u;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Event {
    std::uint64_t transferred;
    std::uint64_t total;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.transferred << " of " << e.total;
}

// Progress that keeps every event it is given.
struct Recorded {
    std::vector<CloudProgress> events;
    TransferProgress progress{"f00d", [this](const CloudProgress& p) { events.push_back(p); }, {}};

    std::vector<Event> counts() const {
        std::vector<Event> out;
        for (const auto& e : events) out.push_back({e.transferred, e.total});
        return out;
    }
};

// A storage that answers "storage.test" on a loopback port.
class StorageTest : public ::testing::Test {
protected:
    StorageTest() : server(LoopbackServer::Tls::Yes, "storage.test") {}

    TransferSettings settings() const {
        TransferSettings s;
        s.storage_host = "storage.test";
        s.ca_file = server.ca_file();
        s.resolve = {"storage.test:" + std::to_string(server.port()) + ":127.0.0.1"};
        return s;
    }
    std::string url(const char* prefix, const std::string& name) const {
        return "https://storage.test:" + std::to_string(server.port()) + prefix + name;
    }
    StorageUrl storage_url(const char* prefix, const std::string& name) const {
        const TransferDirection direction =
            prefix == upload_path ? TransferDirection::Upload : TransferDirection::Download;
        auto checked = check_storage_url(url(prefix, name), "storage.test", direction);
        EXPECT_TRUE(checked) << checked.error().message;
        return checked.value_or(StorageUrl{});
    }
    TransferClient client(TransferSettings s) const { return TransferClient::create(std::move(s)).value(); }
    TransferClient client() const { return client(settings()); }

    base::Result<std::string> download(const std::vector<std::string>& names, std::uint64_t expected_total,
                                       Recorded& recorded, TransferSettings s) {
        std::vector<StorageUrl> urls;
        for (const auto& name : names) urls.push_back(storage_url(download_path, name));
        auto parts = client(std::move(s)).download(urls, expected_total, recorded.progress);
        if (!parts) return parts.error();
        return std::string(join_parts(*parts).view());
    }
    base::Result<std::string> download(const std::vector<std::string>& names, std::uint64_t expected_total,
                                       Recorded& recorded) {
        return download(names, expected_total, recorded, settings());
    }

    LoopbackServer server;
};

// ---- The storage URL --------------------------------------------------------------------------------

TEST(StorageUrl, IsAcceptedOnlyForTheProjectsBucketInItsDirection) {
    const std::string not_ours = "Storage URL is not for this Brindlemoor project.";
    const std::string invalid = "Invalid storage URL.";
    const std::string up = "https://storage.test/storage/v1/object/upload/sign/study-sources/";
    const std::string down = "https://storage.test/storage/v1/object/sign/study-sources/";
    struct Row {
        std::string url;
        TransferDirection direction;
        std::string error;  // "" for accepted
    };
    const Row rows[] = {
        {up + "f.pdf", TransferDirection::Upload, ""},
        {down + "f.pdf", TransferDirection::Download, ""},
        {"http://storage.test/storage/v1/object/upload/sign/study-sources/f.pdf", TransferDirection::Upload, not_ours},
        {"ftp://storage.test/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download, not_ours},
        {up + "f.pdf", TransferDirection::Download, not_ours},
        {down + "f.pdf", TransferDirection::Upload, not_ours},
        {"https://storage.test:8443/storage/v1/object/upload/sign/study-sources/f.pdf", TransferDirection::Upload, ""},
        {"https://user:secret@storage.test/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download,
         ""},
        {down + "f.pdf#part", TransferDirection::Download, ""},
        {down + "f.pdf?token=abc&x=1", TransferDirection::Download, ""},
        {"https://STORAGE.Test/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download, ""},
        {"https://other.test/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download, not_ours},
        {"https://storage.test.other/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download,
         not_ours},
        {"https://storage.test/storage/v1/object/sign/other-bucket/f.pdf", TransferDirection::Download, not_ours},
        // Dot segments are resolved before the prefix is looked at, and the resolved URL is what is sent.
        {down + "../../other/f.pdf", TransferDirection::Download, not_ours},
        {"", TransferDirection::Upload, invalid},
        {"not a url", TransferDirection::Download, invalid},
        {"/storage/v1/object/sign/study-sources/f.pdf", TransferDirection::Download, invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        auto checked = check_storage_url(row.url, "storage.test", row.direction);
        if (row.error.empty()) {
            ASSERT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, row.error);
        }
    }
    // What is sent keeps the query; the query is known so that messages can leave it out.
    auto signed_url = check_storage_url(down + "f.pdf?token=abc&x=1", "storage.test", TransferDirection::Download);
    ASSERT_TRUE(signed_url);
    EXPECT_EQ(signed_url->url, down + "f.pdf?token=abc&x=1");
    EXPECT_EQ(signed_url->query, "token=abc&x=1");
    // Without a configured host nothing is accepted.
    auto unconfigured = check_storage_url(down + "f.pdf", "", TransferDirection::Download);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().message, not_ours);
}

TEST(StorageUrl, TheConfiguredHostIsTheOriginsHostInLowerCase) {
    EXPECT_EQ(origin_host("https://Project.Example.co"), "project.example.co");
    EXPECT_EQ(origin_host("https://project.example.co:8443"), "project.example.co");
    EXPECT_EQ(origin_host(""), "");
    EXPECT_EQ(origin_host("no origin"), "");
}

TEST(StorageUrl, MessagesLoseTheQueryWhereverItAppears) {
    const StorageUrl url{"https://storage.test/storage/v1/object/sign/study-sources/f.pdf?token=SECRET",
                         "token=SECRET"};
    EXPECT_EQ(without_query("GET https://storage.test/storage/v1/object/sign/study-sources/f.pdf?token=SECRET "
                            "failed; again ?token=SECRET",
                            url),
              "GET https://storage.test/storage/v1/object/sign/study-sources/f.pdf failed; again ");
    EXPECT_EQ(without_query("nothing to hide", StorageUrl{"https://storage.test/", ""}), "nothing to hide");
}

// ---- Progress and the upload body ---------------------------------------------------------------------

TEST(CloudProgressPayload, HasItsFourKeysInOrder) {
    EXPECT_EQ(write_cloud_progress({TransferDirection::Upload, "ab\"c", 10, 4}),
              R"({"direction":"upload","hash":"ab\"c","total":10,"transferred":4})");
    EXPECT_EQ(write_cloud_progress({TransferDirection::Download, "h", 0, 1000}),
              R"({"direction":"download","hash":"h","total":0,"transferred":1000})");
}

TEST(UploadBodyStream, HandsOutChunksOf256KiBAndReportsEachStep) {
    const auto file = pattern(600'000);
    Recorded recorded;
    UploadBodyStream stream(file, file.size(), recorded.progress);
    std::vector<std::size_t> chunks;
    std::string sent;
    for (auto chunk = stream.next_chunk(); !chunk.empty(); chunk = stream.next_chunk()) {
        chunks.push_back(chunk.size());
        sent += as_text(chunk);
    }
    EXPECT_EQ(chunks, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
    EXPECT_EQ(sent, as_text(file));
    EXPECT_EQ(recorded.counts(), (std::vector<Event>{{262'144, 600'000}, {524'288, 600'000}, {600'000, 600'000}}));
    for (const auto& e : recorded.events) {
        EXPECT_EQ(e.direction, TransferDirection::Upload);
        EXPECT_EQ(e.hash, "f00d");
    }
}

TEST(UploadBodyStream, ReportsSharedProgressCappedAtTheFileSize) {
    Recorded recorded;
    // Another part has moved 10 bytes; this slice of 5 ends the 12-byte file with 3 to spare, as a
    // storage stand-in would never see but the cap must hold for.
    recorded.progress.tally.transferred = 10;
    const auto slice = pattern(5);
    UploadBodyStream stream(slice, 12, recorded.progress);
    EXPECT_EQ(stream.next_chunk().size(), 5u);
    EXPECT_TRUE(stream.next_chunk().empty());
    EXPECT_EQ(recorded.counts(), (std::vector<Event>{{12, 12}}));

    // An empty slice hands out nothing and reports nothing.
    Recorded empty;
    UploadBodyStream nothing({}, 0, empty.progress);
    EXPECT_TRUE(nothing.next_chunk().empty());
    EXPECT_TRUE(empty.events.empty());
}

TEST(UploadSlice, CutsTheFileIntoEqualSlicesClampedToItsEnd) {
    struct Row {
        std::size_t size;
        std::size_t parts;
        std::vector<std::size_t> slices;
    };
    const Row rows[] = {
        {10, 3, {4, 4, 2}},
        {9, 4, {3, 3, 3, 0}},
        {5, 4, {2, 2, 1, 0}},  // the third slice would start past the end unclamped
        {1, 5, {1, 0, 0, 0, 0}},
        {0, 2, {0, 0}},
        {7, 1, {7}},
        {52'428'800, 2, {26'214'400, 26'214'400}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes over " + std::to_string(row.parts));
        const std::vector<std::uint8_t> file(row.size);
        std::vector<std::size_t> sizes;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < row.parts; ++i) {
            const auto slice = upload_slice(file, row.parts, i);
            sizes.push_back(slice.size());
            // Views into the one buffer, each starting where the one before ended.
            if (!slice.empty()) {
                EXPECT_EQ(slice.data(), file.data() + offset);
            }
            offset += slice.size();
        }
        EXPECT_EQ(sizes, row.slices);
        EXPECT_EQ(offset, row.size);
    }
}

TEST(ByteBuffer, GrowsWithoutLosingBytesAndJoinsPartsInOrder) {
    // Small appends across many growths, then one larger than the buffer.
    const auto bytes = pattern(3'000'000);
    ByteBuffer grown;
    for (std::size_t at = 0; at < 1'000'000; at += 1000) grown.append(std::span(bytes).subspan(at, 1000));
    grown.append(std::span(bytes).subspan(1'000'000));
    EXPECT_TRUE(grown.view() == as_text(bytes));

    std::vector<ByteBuffer> parts(3);
    parts[0].append(std::span(bytes).subspan(0, 10));
    parts[2].append(std::span(bytes).subspan(10, 2'000'000));  // the middle part is empty
    const ByteBuffer joined = join_parts(parts);
    EXPECT_TRUE(joined.view() == as_text(std::span(bytes).subspan(0, 2'000'010)));
    for (const ByteBuffer& part : parts) EXPECT_TRUE(part.empty());

    // Reserving costs no copy and keeps what is there; moving hands the bytes over.
    ByteBuffer moved = std::move(grown);
    moved.reserve(std::size_t{64} << 20);
    EXPECT_EQ(moved.size(), bytes.size());
    EXPECT_TRUE(moved.view() == as_text(bytes));
    EXPECT_TRUE(grown.empty());
    std::vector<ByteBuffer> none;
    EXPECT_TRUE(join_parts(none).empty());
}

// ---- Uploads ------------------------------------------------------------------------------------------

TEST_F(StorageTest, AnUploadPutsTheSliceWithItsThreeHeadersAndNoOther) {
    server.route("PUT", std::string(upload_path) + ".*", [](const HttpRequest&) { return HttpReply::text(200, "{}"); });
    const auto file = pattern(600'000);
    const UploadPart part{storage_url(upload_path, "book.pdf"), file};
    Recorded recorded;
    ASSERT_TRUE(client().upload({&part, 1}, file.size(), recorded.progress));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, std::string(upload_path) + "book.pdf");
    EXPECT_TRUE(put.body == as_text(file));
    EXPECT_EQ(put.header("Content-Length"), "600000");
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("x-upsert"), "true");
    EXPECT_EQ(put.header("Expect"), "");
    EXPECT_EQ(put.header("Accept"), "");
    EXPECT_EQ(put.header("Authorization"), "");
    EXPECT_EQ(put.header("Transfer-Encoding"), "");
    EXPECT_EQ(recorded.counts(), (std::vector<Event>{{262'144, 600'000}, {524'288, 600'000}, {600'000, 600'000}}));
}

TEST_F(StorageTest, ARefusedUploadAnswersTheStatusAndTheStoragesText) {
    struct Row {
        const char* name;
        HttpReply reply;
        std::string expected;
    };
    HttpReply redirect = HttpReply::text(302, "");
    redirect.headers.push_back({"Location", url(upload_path, "elsewhere")});
    const Row rows[] = {
        {"denied", HttpReply::text(403, "denied"), "Book upload failed (HTTP 403): denied"},
        {"empty", HttpReply::text(403, ""), "Book upload failed (HTTP 403): "},
        {"redirect", redirect, "Book upload failed (HTTP 302): "},
        {"broken-utf8", HttpReply::text(500, "bad \xff byte"), "Book upload failed (HTTP 500): bad \xEF\xBF\xBD byte"},
        // A long refusal is kept to its first 64 KiB.
        {"long", HttpReply::text(500, std::string(1'000'000, 'x')),
         "Book upload failed (HTTP 500): " + std::string(max_error_body_bytes, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.route("PUT", std::string(upload_path) + row.name,
                     [reply = row.reply](const HttpRequest&) { return reply; });
        const auto file = pattern(1000);
        const UploadPart part{storage_url(upload_path, row.name), file};
        Recorded recorded;
        auto sent = client().upload({&part, 1}, file.size(), recorded.progress);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message, row.expected);
    }
    // The redirect was not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, std::string(upload_path) + "elsewhere");
}

TEST_F(StorageTest, AnUploadThatCannotCompleteSaysWhyWithoutTheQuery) {
    server.route("PUT", std::string(upload_path) + "slow", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(200, "");
        r.delay_before_head = 3s;
        return r;
    });
    TransferSettings quick = settings();
    quick.timeout = 200ms;
    const auto file = pattern(10);
    const UploadPart part{storage_url(upload_path, "slow?token=SECRET"), file};
    Recorded recorded;
    auto sent = client(quick).upload({&part, 1}, file.size(), recorded.progress);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message.starts_with("Book upload failed: ")) << sent.error().message;
    EXPECT_EQ(sent.error().message.find("SECRET"), std::string::npos);

    // A storage that echoes the signed URL back has the query taken out too.
    server.route("PUT", std::string(upload_path) + "echo", [](const HttpRequest& r) {
        return HttpReply::text(403, "no access to " + r.path + "?token=SECRET");
    });
    const UploadPart echoed{storage_url(upload_path, "echo?token=SECRET"), file};
    sent = client().upload({&echoed, 1}, file.size(), recorded.progress);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Book upload failed (HTTP 403): no access to " + std::string(upload_path) + "echo");
}

// ---- Downloads ----------------------------------------------------------------------------------------

TEST_F(StorageTest, DownloadEventsFollowTheTotalRules) {
    const auto small = pattern(1000);
    const auto first = pattern(300'000);
    const auto second = pattern(300'001);
    server.route("GET", std::string(download_path) + "small", [&](const HttpRequest&) {
        return HttpReply::text(200, as_text(small), "application/octet-stream");
    });
    server.route("GET", std::string(download_path) + "first", [&](const HttpRequest&) {
        return HttpReply::text(200, as_text(first), "application/octet-stream");
    });
    server.route("GET", std::string(download_path) + "second", [&](const HttpRequest&) {
        return HttpReply::text(200, as_text(second), "application/octet-stream");
    });
    // Without a length: chunked.
    server.route("GET", std::string(download_path) + "unsized", [&](const HttpRequest&) {
        HttpReply r;
        r.content_type = "application/octet-stream";
        r.chunks = {{as_text(first).substr(0, 200'000)}, {as_text(first).substr(200'000)}};
        return r;
    });

    {
        SCOPED_TRACE("one part of 1000 bytes, 1000 expected");
        Recorded recorded;
        auto joined = download({"small"}, 1000, recorded);
        ASSERT_TRUE(joined) << joined.error().message;
        EXPECT_TRUE(*joined == as_text(small));
        EXPECT_EQ(recorded.counts(), (std::vector<Event>{{1000, 1000}}));
        EXPECT_EQ(recorded.events.at(0).direction, TransferDirection::Download);
    }
    {
        SCOPED_TRACE("one part with a declared length and nothing expected: the length is the total");
        Recorded recorded;
        auto joined = download({"first"}, 0, recorded);
        ASSERT_TRUE(joined);
        ASSERT_FALSE(recorded.events.empty());
        for (const auto& e : recorded.events) EXPECT_EQ(e.total, 300'000u);
    }
    {
        SCOPED_TRACE("one part without a length and nothing expected: total 0");
        Recorded recorded;
        auto joined = download({"unsized"}, 0, recorded);
        ASSERT_TRUE(joined);
        EXPECT_TRUE(*joined == as_text(first));
        ASSERT_FALSE(recorded.events.empty());
        for (const auto& e : recorded.events) EXPECT_EQ(e.total, 0u);
    }
    {
        SCOPED_TRACE("two parts and nothing expected: total 0, joined in URL order");
        Recorded recorded;
        auto joined = download({"second", "first"}, 0, recorded);
        ASSERT_TRUE(joined);
        EXPECT_TRUE(*joined == as_text(second) + as_text(first));
        ASSERT_FALSE(recorded.events.empty());
        for (const auto& e : recorded.events) EXPECT_EQ(e.total, 0u);
    }
    {
        SCOPED_TRACE("more than expected: transferred is not capped");
        Recorded recorded;
        auto joined = download({"first"}, 1000, recorded);
        ASSERT_TRUE(joined);
        ASSERT_FALSE(recorded.events.empty());
        EXPECT_EQ(recorded.events.back().transferred, 300'000u);
        EXPECT_EQ(recorded.events.back().total, 1000u);
    }
}

TEST_F(StorageTest, AFailedDownloadAnswersTheTextOfItsStage) {
    const std::string connection = "Book download failed. Please check your connection.";
    const std::string unreadable = "Could not read the downloaded book.";
    HttpReply redirect = HttpReply::text(302, "moved");
    redirect.headers.push_back({"Location", url(download_path, "small")});
    HttpReply short_of_length;
    short_of_length.chunks = {{"0123456789"}};
    short_of_length.declared_length = 1000;
    // A length no buffer could hold is claimed; the body then falls short.
    HttpReply huge_claim = short_of_length;
    huge_claim.declared_length = std::size_t{1} << 50;
    HttpReply cut;
    cut.chunks = {{std::string(10'000, 'a')}};
    cut.drop_after_chunks = true;
    HttpReply slow_head = HttpReply::text(200, "late");
    slow_head.delay_before_head = 3s;
    HttpReply slow_body;
    slow_body.chunks = {{"begun"}, {"never in time", 3s}};
    struct Row {
        const char* name;
        HttpReply reply;
        std::string expected;
    };
    const Row rows[] = {
        {"redirect", redirect, "Book download failed (HTTP 302)."},
        {"missing", HttpReply::text(404, "no such object"), "Book download failed (HTTP 404)."},
        {"short", short_of_length, unreadable},
        {"huge", huge_claim, unreadable},
        {"cut", cut, unreadable},
        {"slow-head", slow_head, connection},
        {"slow-body", slow_body, unreadable},
    };
    TransferSettings quick = settings();
    quick.timeout = 500ms;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.route("GET", std::string(download_path) + row.name,
                     [reply = row.reply](const HttpRequest&) { return reply; });
        Recorded recorded;
        auto joined = download({row.name}, 0, recorded, quick);
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, row.expected);
    }
    // The redirect was not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, std::string(download_path) + "small");

    {
        SCOPED_TRACE("an untrusted certificate");
        TransferSettings untrusting = settings();
        untrusting.ca_file = "/nonexistent/none.pem";
        Recorded recorded;
        auto joined = download({"missing"}, 0, recorded, untrusting);
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, connection);
    }
    {
        SCOPED_TRACE("nobody listening");
        const int port = server.port();
        server.stop();
        TransferSettings s = settings();
        s.resolve = {"storage.test:" + std::to_string(port) + ":127.0.0.1"};
        Recorded recorded;
        auto joined = download({"missing"}, 0, recorded, s);
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, connection);
    }
}

TEST_F(StorageTest, AnEndlessBodyStopsAtTheCommandsLimit) {
    server.route("GET", std::string(download_path) + "endless", [](const HttpRequest&) {
        HttpReply r;
        r.chunks.assign(64, {std::string(65'536, 'z')});  // 4 MiB, more than the limit below
        return r;
    });
    TransferSettings limited = settings();
    limited.part_limit = 512u << 10;  // two parts: 1 MiB in all
    Recorded recorded;
    auto joined = download({"endless", "endless"}, 0, recorded, limited);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "Could not read the downloaded book.");
    EXPECT_LE(recorded.progress.tally.transferred.load(), (1u << 20) + 2 * 262'144u);
}

TEST_F(StorageTest, TheTotalThePlanAnnouncedComesBackWholeHoweverLargeItsParts) {
    // Parts larger than the per-part bound, as a book beyond any fixed limit would have.
    const std::string part(768u << 10, 'b');
    server.route("GET", std::string(download_path) + "large", [part](const HttpRequest&) {
        HttpReply r;
        r.chunks.assign(12, {part.substr(0, 65'536)});  // sent without a declared length
        return r;
    });
    TransferSettings limited = settings();
    limited.part_limit = 512u << 10;
    struct Row {
        const char* name;
        std::uint64_t expected_total;
        bool whole;
    };
    const Row rows[] = {
        {"the announced total", 2 * part.size(), true},
        {"nothing announced", 0, false},
        {"less announced than the parts bring", 1u << 20, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorded recorded;
        auto joined = download({"large", "large"}, row.expected_total, recorded, limited);
        EXPECT_EQ(joined.has_value(), row.whole);
        if (joined) {
            EXPECT_EQ(*joined, part + part);
        }
    }
    EXPECT_EQ(download_limit(settings(), 5ull << 30, 1), 5ull << 30);
    EXPECT_EQ(download_limit(settings(), 0, 3), 3 * largest_part_bytes);
    EXPECT_EQ(download_limit(settings(), 0, std::numeric_limits<std::size_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
}

// ---- Many parts at once -------------------------------------------------------------------------------

// A part the storage holds until the test lets it go, or a minute passes. The handler shares its
// state, as the server may still run it after the test has moved on.
struct HeldPart {
    struct State {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    testsupport::HttpHandler handler(HttpReply reply) const {
        return [state = state, reply](const HttpRequest&) {
            state->released.wait_for(60s);
            state->answered = true;
            return reply;
        };
    }
    bool answered() const { return state->answered; }
    void release() const { state->release.set_value(); }
};

TEST_F(StorageTest, TheFirstFailureEndsTheRunWhileOtherPartsAreStillHeld) {
    HeldPart held_download;
    HeldPart held_upload;
    server.route("GET", std::string(download_path) + "held", held_download.handler(HttpReply::text(200, "late")));
    server.route("GET", std::string(download_path) + "broken",
                 [](const HttpRequest&) { return HttpReply::text(500, "broken"); });
    server.route("PUT", std::string(upload_path) + "held", held_upload.handler(HttpReply::text(200, "")));
    server.route("PUT", std::string(upload_path) + "denied",
                 [](const HttpRequest&) { return HttpReply::text(403, "denied"); });

    Recorded recorded;
    auto joined = download({"held", "broken"}, 0, recorded);
    EXPECT_FALSE(held_download.answered()) << "the run waited for the held part";
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "Book download failed (HTTP 500).");

    const auto file = pattern(10);
    const UploadPart parts[] = {{storage_url(upload_path, "held"), upload_slice(file, 2, 0)},
                                {storage_url(upload_path, "denied"), upload_slice(file, 2, 1)}};
    auto sent = client().upload(parts, file.size(), recorded.progress);
    EXPECT_FALSE(held_upload.answered()) << "the run waited for the held part";
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Book upload failed (HTTP 403): denied");

    held_download.release();
    held_upload.release();
}

TEST_F(StorageTest, EveryPartOfALongListRunsAndComesBackInOrder) {
    // More parts than run at once, and more than the in-order threshold.
    constexpr std::size_t count = max_parts_at_once + 6;
    server.route("GET", std::string(download_path) + "part([0-9]+)", [](const HttpRequest& r) {
        const std::string number = r.path.substr(r.path.rfind("part") + 4);
        HttpReply reply = HttpReply::text(200, "<" + number + ">");
        // Each connection ends with its answer, so that the server's few threads serve them all.
        reply.headers.push_back({"Connection", "close"});
        return reply;
    });
    std::vector<std::string> names;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back("part" + std::to_string(i));
        expected += "<" + std::to_string(i) + ">";
    }
    Recorded recorded;
    auto joined = download(names, 0, recorded);
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined, expected);
    EXPECT_EQ(server.requests().size(), count);
}

TEST(PartResults, DecideAtTheFirstFailureOrInListOrderBeyondThirtyParts) {
    struct Step {
        std::size_t index;
        bool fails;
    };
    struct Row {
        const char* name;
        std::size_t count;
        std::vector<Step> steps;
        std::size_t decided_after;  // steps recorded when the answer is known
        std::optional<std::string> outcome;
    };
    const Row rows[] = {
        {"30 parts: the first failure decides at once", 30, {{29, true}, {0, true}}, 1, "part 29"},
        {"30 parts: all well", 30, {}, 30, std::nullopt},
        {"31 parts: a failure waits for the parts before it", 31, {{2, true}, {1, false}, {0, false}}, 3, "part 2"},
        {"31 parts: an earlier failure ending later still wins", 31, {{30, true}, {0, true}}, 2, "part 0"},
        {"31 parts: a failure among ended parts decides at once", 31, {{0, false}, {1, true}}, 2, "part 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        detail::PartResults results(row.count);
        std::vector<Step> steps = row.steps;
        if (steps.empty())
            for (std::size_t i = 0; i < row.count; ++i) steps.push_back({row.count - 1 - i, false});
        std::size_t recorded = 0;
        for (const Step& step : steps) {
            if (results.failed() || results.succeeded()) break;
            results.record(step.index, step.fails ? std::optional<std::string>("part " + std::to_string(step.index))
                                                  : std::nullopt);
            ++recorded;
        }
        EXPECT_EQ(recorded, row.decided_after);
        EXPECT_TRUE(results.failed() || results.succeeded());
        EXPECT_EQ(results.outcome(), row.outcome);
    }
}

}  // namespace
}  // namespace app::cloud
