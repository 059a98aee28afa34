// Book upload and download through the dispatcher, against a loopback TLS storage reached as
// "storage.test", with a real library file held by the recording runtime: the URL lists, the
// slices, the progress events, the failure texts, the restore of a downloaded book, and the
// signing token kept out of every answer, standard error line and file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/dispatch/tests/harness.h"
#include "base/files.h"
#include "base/text.h"
#include "store/snapshot.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;
using namespace std::chrono_literals;

// Uploads and downloads have separate path prefixes, and a URL for one is refused by the other
// command, so tests build each URL from the prefix that fits the command, or from the other one to
// get the refusal.
const std::string upload_path = "/storage/v1/object/upload/sign/study-sources/";
const std::string download_path = "/storage/v1/object/sign/study-sources/";

// Byte i is `first` plus (i * 7 + i / 13) % 26, so with 'a' it starts a, h, o, and byte 13 is
// again 'o' (92 % 26 = 14). The i / 13 term keeps the bytes from repeating every 26, so a shifted
// slice shows up in a comparison. With 'k' the codes run up to 132, past ASCII, so the result is
// then raw bytes and not text.
std::string pattern(std::size_t size, char first = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + (i * 7 + i / 13) % 26);
    return bytes;
}

// Words enough for `pages` pages of a text book (400 words each).
std::string text_book(int pages) {
    // Every fifteenth word ends a sentence and a line, and the numbers run from word0 to word96
    // before starting over. The shortest word takes six bytes with its separator, so one page is
    // at least 2400 bytes long.
    std::string text;
    for (int i = 0; i < pages * 400; ++i) text += "word" + std::to_string(i % 97) + (i % 15 == 14 ? ".\n" : " ");
    return text;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes also
// fails when the file is missing.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One progress report without its book fingerprint, which the tests read from the raw payload
// where it matters. Equality lets whole vectors of events be compared in one expectation.
struct Event {
    std::string direction;
    std::uint64_t transferred;
    std::uint64_t total;
    bool operator==(const Event&) const = default;
};

// GoogleTest prints through this operator, so a failed comparison reads "upload 100 of 100"
// instead of a dump of raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.direction << " " << e.transferred << " of " << e.total;
}

// The storage server starts with the fixture, and SetUp then points the command's settings at it.
// Server requests and emitted events pile up for the length of a test, so a test that issues
// several commands either counts what was there before each one or uses object names that do not
// repeat.
class TransferCommandsTest : public DispatchTest {
protected:
    TransferCommandsTest() : server(LoopbackServer::Tls::Yes, "storage.test") {}

    void SetUp() override {
        // The test and the runtime share this one open library, so rows written by a command can
        // be read back through db() without opening the file again.
        library = std::make_shared<LibraryLock>(store::open_library_db(db_path()).value());
        runtime = &start_runtime(library);
        handle.cloud_transfer.storage_host = "storage.test";
        // The server's certificate is for "storage.test" and comes from its own authority, so the
        // client needs this CA file to accept the TLS connection.
        handle.cloud_transfer.ca_file = server.ca_file();
        // An entry has the form host:port:address. It sends the made-up host name to the loopback
        // port without a DNS lookup, while the URL and the TLS check still see "storage.test".
        handle.cloud_transfer.resolve = {"storage.test:" + std::to_string(server.port()) + ":127.0.0.1"};
    }

    // Stores every upload; routed last, as routes match in the order they were given.
    void accept_uploads() {
        server.route("PUT", upload_path + ".*", [](const HttpRequest&) { return HttpReply::text(200, "{}"); });
    }

    fs::path folder() const { return temp.path() / "library"; }
    fs::path db_path() const { return folder() / "study.sqlite3"; }
    // A restored book is stored under the SHA-256 of its bytes plus the format as extension, so
    // the path follows from the content alone and restoring the same book twice leads to the same
    // file.
    fs::path kept(const std::string& bytes, const std::string& extension) const {
        return folder() / "downloaded_sources" / (base::sha256_hex(bytes) + "." + extension);
    }
    store::LibraryDb& db() { return library->db; }

    // A book whose source file holds `content`.
    std::int64_t import(const std::string& name, const std::string& content) {
        // The book is registered with one page, "One.", and no sections. Uploads send the source
        // file and not the pages, so these are only there to make a valid book.
        const fs::path source = temp.path() / "sources" / name;
        testsupport::write_text_file(source, content);
        return store::import_book(db(), "Rivers", source.string(), "txt", {"One."}, {}).value();
    }
    // The path is taken from the library row and not rebuilt from the name, so a test that edits
    // or removes the file acts on the one the row refers to.
    fs::path source_of(std::int64_t id) { return store::get_book_summary(db(), id).value()->source_path; }

    std::string url(const std::string& path, const std::string& name) const {
        return "https://storage.test:" + std::to_string(server.port()) + path + name;
    }
    // `more` is pasted in just before the closing brace, so it has to be empty or begin with a
    // comma and hold valid JSON members.
    std::string upload_args(std::int64_t book, const std::vector<std::string>& names, const std::string& more = "") {
        json urls = json::array();
        for (const auto& name : names) urls.push_back(url(upload_path, name));
        return R"({"bookId":)" + std::to_string(book) + R"(,"signedUrls":)" + urls.dump() + more + "}";
    }
    // Serves `bytes` as the object `name`.
    void store_object(const std::string& name, const std::string& bytes) {
        // The handler keeps its own copy of the bytes, since the server calls it after this
        // function has returned.
        server.route("GET", download_path + name,
                     [bytes](const HttpRequest&) { return HttpReply::text(200, bytes, "application/octet-stream"); });
    }
    // Scripts are always empty and sections are empty by default. The fingerprint is passed in
    // separately from any file, which lets a test claim a hash that the served bytes do not have.
    static std::string snapshot(const std::string& fingerprint, const std::string& format, const json& pages,
                                const json& sections = json::array()) {
        return json{{"source_sha256", fingerprint}, {"title", "Restored"}, {"category", "Science"}, {"format", format},
                    {"pages", pages},             {"sections", sections}, {"scripts", json::array()}}
            .dump();
    }
    // The ordinals are used as given, so a list such as {1, 3} makes a snapshot with a missing
    // page. Each text names its ordinal, which tells a snapshot page from one read out of the
    // document.
    static json numbered_pages(std::initializer_list<int> ordinals) {
        json pages = json::array();
        for (int n : ordinals) pages.push_back({{"ordinal", n}, {"text", "Snapshot page " + std::to_string(n)}});
        return pages;
    }
    std::string download_args(const std::string& snapshot_json, const std::vector<std::string>& names,
                              const std::string& more = "") {
        json urls = json::array();
        for (const auto& name : names) urls.push_back(url(download_path, name));
        return R"({"snapshot":)" + snapshot_json + R"(,"signedUrls":)" + urls.dump() + more + "}";
    }

    // Returns the whole history since the test began, in the order of emission, and leaves out
    // events of other names. Callers that run several commands compare against an earlier count or
    // look at the last entry.
    std::vector<Event> progress() {
        std::vector<Event> out;
        for (const auto& emitted : events.emitted()) {
            if (emitted.event != "cloud:progress") continue;
            const json payload = json::parse(emitted.payload);
            out.push_back({payload["direction"], payload["transferred"], payload["total"]});
        }
        return out;
    }
    // Matches by prefix: the bare upload path gives every upload, a full object name gives that
    // object's requests. Names where one begins another, such as part1 and part10, would be
    // counted together.
    std::vector<HttpRequest> requests_to(const std::string& path) const {
        std::vector<HttpRequest> out;
        for (const auto& request : server.requests())
            if (request.path.starts_with(path)) out.push_back(request);
        return out;
    }
    std::vector<std::string> kept_files() const {
        std::vector<std::string> names;
        // With the error code a missing folder gives an empty list; without it the iterator would
        // throw.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder() / "downloaded_sources", ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    LoopbackServer server;
    SharedLibrary library;
    RecordingRuntime* runtime = nullptr;
};

// ---- Upload ---------------------------------------------------------------------------------------

TEST_F(TransferCommandsTest, AnUploadSendsOneSliceOfTheFilePerUrl) {
    accept_uploads();
    struct Row {
        std::size_t size;
        std::vector<std::size_t> slices;
    };
    // The slice size is the file size divided by the number of URLs, rounded up. Ten bytes over
    // three URLs gives 4, so the slices are 4, 4 and 2; nine bytes over four gives 3, so the
    // fourth slice starts exactly at the end and is empty.
    const Row rows[] = {
        {10, {4, 4, 2}},
        {9, {3, 3, 3, 0}},
        {5, {2, 2, 1, 0}},  // a slice that would start past the end is sent empty
        {600'000, {600'000}},
    };
    for (const Row& row : rows) {
        // Size and slice count together make names such as "10-3.part0", which no other row uses.
        // The server remembers requests from earlier rows, so a repeated name would break the
        // check for exactly one PUT.
        const std::string name = std::to_string(row.size) + "-" + std::to_string(row.slices.size());
        SCOPED_TRACE(name);
        const std::string content = pattern(row.size);
        const std::int64_t book = import(name + ".txt", content);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < row.slices.size(); ++i) names.push_back(name + ".part" + std::to_string(i));
        const std::size_t events_before = progress().size();

        // A successful upload has no value to return, so the answer is JSON null.
        EXPECT_EQ(reply("cloud_upload_signed", upload_args(book, names)), "null");

        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto puts = requests_to(upload_path + names[i]);
            ASSERT_EQ(puts.size(), 1u);
            EXPECT_EQ(puts[0].body.size(), row.slices[i]);
            // The length has to be stated for empty slices too, where it is "0".
            EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(row.slices[i]));
            EXPECT_EQ(puts[0].header("x-upsert"), "true");
            // A client may announce a large body with "Expect: 100-continue" and pause for the
            // server's consent. Even the 600,000-byte PUT must go without that header.
            EXPECT_EQ(puts[0].header("Expect"), "");
            joined += puts[0].body;
        }
        // Joining in URL order proves both the content and the position of each slice. EXPECT_TRUE
        // keeps a mismatch from printing two strings of up to 600,000 bytes.
        EXPECT_TRUE(joined == content);
        // This local hides the fixture's `events` for the rest of the loop body; progress() still
        // reads the fixture's recorder.
        const auto events = progress();
        // Without a new event, back() below would look at an event left by an earlier row.
        ASSERT_GT(events.size(), events_before);
        EXPECT_EQ(events.back(), (Event{"upload", row.size, row.size}));  // the command's own last event
    }
}

TEST_F(TransferCommandsTest, AnEmptyFileGoesAsEmptyPutsAndOneFinalEvent) {
    accept_uploads();
    const std::int64_t book = import("empty.txt", "");
    EXPECT_EQ(reply("cloud_upload_signed", upload_args(book, {"empty.part0", "empty.part1"})), "null");
    const auto puts = requests_to(upload_path + "empty.part");
    ASSERT_EQ(puts.size(), 2u);
    for (const auto& put : puts) {
        EXPECT_EQ(put.body, "");
        EXPECT_EQ(put.header("Content-Length"), "0");
    }
    // Progress is reported for bytes sent, and an empty PUT sends none, so the closing event "0 of
    // 0" stands alone.
    EXPECT_EQ(progress(), (std::vector<Event>{{"upload", 0, 0}}));
    // The event names the book by its fingerprint.
    EXPECT_EQ(json::parse(events.emitted().back().payload)["hash"], base::sha256_hex(std::string()));
}

TEST_F(TransferCommandsTest, TheUrlListIsTheListElseTheSingleUrl) {
    accept_uploads();
    const std::string content = pattern(12);
    const std::int64_t book = import("list.txt", content);
    const std::string single = url(upload_path, "single");
    struct Row {
        std::string name;
        std::string args;
        std::string answer;
        std::vector<std::string> receivers;  // object names that got a PUT, in order
    };
    // A non-empty list is used as it is, and an empty or null one falls back to the single URL. An
    // empty string inside a list is not skipped but refuses the whole command. The row with a
    // plain http URL in second place has no receivers, which shows that the good first URL was not
    // used before the second was checked.
    const Row rows[] = {
        {"empty list, single url",
         R"({"bookId":)" + std::to_string(book) + R"(,"signedUrls":[],"signedUrl":")" + single + "\"}",
         "null", {"single"}},
        {"list wins over single", upload_args(book, {"first", "second"}, R"(,"signedUrl":")" + single + "\""), "null",
         {"first", "second"}},
        {"null list, single url",
         R"({"bookId":)" + std::to_string(book) + R"(,"signedUrls":null,"signedUrl":")" + single + "\"}",
         "null", {"single"}},
        {"nothing usable", R"({"bookId":)" + std::to_string(book) + R"(,"signedUrl":""})",
         "error: No upload URL provided.",
         {}},
        {"an empty entry", R"({"bookId":)" + std::to_string(book) + R"(,"signedUrls":["",")" + single + "\"]}",
         "error: Invalid storage URL.", {}},
        {"every url is checked first",
         R"({"bookId":)" + std::to_string(book) + R"(,"signedUrls":[")" + single + R"(","http://storage.test)" +
             upload_path + "plain\"]}",
         "error: Storage URL is not for this Brindlemoor project.", {}},
        {"a download url",
         R"({"bookId":)" + std::to_string(book) + R"(,"signedUrl":")" + url(download_path, "x") + "\"}",
         "error: Storage URL is not for this Brindlemoor project.", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Earlier rows have left their PUTs in the server's record, so only requests from this
        // index on belong to the current row.
        const std::size_t before = requests_to(upload_path).size();
        EXPECT_EQ(reply("cloud_upload_signed", row.args), row.answer);
        const auto puts = requests_to(upload_path);
        std::vector<std::string> receivers;
        for (std::size_t i = before; i < puts.size(); ++i) receivers.push_back(puts[i].path.substr(upload_path.size()));
        // Sorting removes the order of arrival from the comparison, so the check is about which
        // objects were reached. The expected names are therefore listed alphabetically.
        std::sort(receivers.begin(), receivers.end());
        EXPECT_EQ(receivers, row.receivers);
    }
    // Without a usable URL nothing else is looked at, not even the runtime.
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("cloud_upload_signed", R"({"bookId":1,"signedUrl":""})"), "error: No upload URL provided.");
    // With a usable URL and the same missing runtime the answer changes, which places the runtime
    // check after the URL checks.
    EXPECT_EQ(reply("cloud_upload_signed", upload_args(book, {"x"})), "error: Start the runtime first.");
}

TEST_F(TransferCommandsTest, AnUploadSendsOnlyTheFileThatWasImported) {
    const std::int64_t edited = import("edited.txt", "Rivers run to the sea.");
    // The library keeps the fingerprint taken at import, so the new text no longer matches it
    // although the path is still valid.
    testsupport::write_text_file(source_of(edited), "Rivers run to the lake.");
    const std::int64_t missing = import("missing.txt", "Gone soon.");
    fs::remove(source_of(missing));
    const std::int64_t piped = import("piped.txt", "A pipe will stand here.");
    fs::remove(source_of(piped));
    // Opening a pipe for reading normally blocks until a writer appears. A command that opened
    // this path without care would hang the test, so the expected answer also shows that it
    // returns.
    ASSERT_EQ(::mkfifo(source_of(piped).c_str(), 0600), 0);
    const std::int64_t folder_source = import("folder.txt", "A folder will stand here.");
    fs::remove(source_of(folder_source));
    fs::create_directory(source_of(folder_source));
    struct Row {
        const char* name;
        std::int64_t book;
        std::string answer;
    };
    const Row rows[] = {
        {"edited", edited, "error: The original book file has changed since import."},
        {"missing", missing, "error: The original book file is unavailable on this device."},
        {"a pipe", piped, "error: The original book file is unavailable on this device."},
        {"a folder", folder_source, "error: The original book file is unavailable on this device."},
        {"no such book", 9999, "error: Book not found."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("cloud_upload_signed", upload_args(row.book, {"refused"})), row.answer);
    }
    // Every row fails before the first byte goes out: a changed file must be noticed ahead of the
    // transfer, not after some slices have been stored.
    EXPECT_TRUE(requests_to(upload_path).empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(TransferCommandsTest, ARefusedUploadAnswersTheStoragesText) {
    server.route("PUT", upload_path + "denied", [](const HttpRequest&) { return HttpReply::text(403, "denied"); });
    const std::int64_t book = import("denied.txt", pattern(100));
    // The storage's own body, "denied", is appended after the status, so the user sees why the
    // upload was refused.
    EXPECT_EQ(reply("cloud_upload_signed", upload_args(book, {"denied"})),
              "error: Book upload failed (HTTP 403): denied");
    // The slice's one chunk was reported as it went; the command's own last event never came.
    EXPECT_EQ(progress(), (std::vector<Event>{{"upload", 100, 100}}));
}

// ---- Download -------------------------------------------------------------------------------------

TEST_F(TransferCommandsTest, ADownloadRestoresTheBookWithItsProgress) {
    // Cut to exactly 1000 bytes so that it agrees with the expectedTotal passed below.
    const std::string book_text = text_book(1).substr(0, 1000);
    const std::string fingerprint = base::sha256_hex(book_text);
    store_object("whole", book_text);
    const std::string answer = reply(
        "cloud_download_signed",
        download_args(snapshot(fingerprint, "txt", numbered_pages({1})), {"whole"}, R"(,"expectedTotal":1000)"));
    // Success answers with the new book's id as a number and failure with a text starting with
    // "error". The check has to stop the test here, because std::stoll throws on such a text.
    ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
    const std::int64_t book = std::stoll(answer);

    // The part's one event, then the command's own.
    EXPECT_EQ(progress(), (std::vector<Event>{{"download", 1000, 1000}, {"download", 1000, 1000}}));
    EXPECT_EQ(json::parse(events.emitted().front().payload)["hash"], fingerprint);
    const fs::path stored = kept(book_text, "txt");
    EXPECT_TRUE(read_bytes(stored) == book_text);
    EXPECT_EQ(kept_files(), std::vector<std::string>{stored.filename().string()});  // no temporary left
    const auto summary = store::get_book_summary(db(), book).value();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->title, "Restored");
    // The restored book refers to the kept copy inside the library folder, so later reads of its
    // source use that file.
    EXPECT_EQ(fs::path(summary->source_path), stored);
    // The page text comes from the snapshot and not from the downloaded file, whose own words
    // begin with "word0".
    EXPECT_EQ(store::list_book_pages(db(), book).value().at(0).text, "Snapshot page 1");
}

TEST_F(TransferCommandsTest, PartsAreJoinedInUrlOrderAndTheLastEventHasTheJoinedSize) {
    const std::string first = pattern(300'000, 'a');
    // A different first letter makes the two parts differ. If they were equal, joining them in the
    // wrong order would give the same fingerprint and pass unnoticed.
    const std::string second = pattern(300'000, 'k');
    store_object("first", first);
    store_object("second", second);
    // The URLs below list "second" before "first", and the fingerprint is taken over that order.
    // Joining by name or by arrival would fail the integrity check.
    const std::string fingerprint = base::sha256_hex(second + first);
    // The second run claims a total of 10 bytes for a download of 600,000, to show what a wrong
    // expectation does to the events.
    for (const char* expected : {"", R"(,"expectedTotal":10)"}) {
        SCOPED_TRACE(expected);
        const std::size_t before = progress().size();
        const std::string answer = reply(
            "cloud_download_signed",
            download_args(snapshot(fingerprint, "txt", numbered_pages({1})), {"second", "first"}, expected));
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        const auto all = progress();
        // Cuts off the events of the previous run at the front and the command's closing event at
        // the end, leaving those sent while the parts were arriving.
        const std::vector<Event> during(all.begin() + static_cast<std::ptrdiff_t>(before), all.end() - 1);
        ASSERT_FALSE(during.empty());
        // While parts arrive the total is simply what the caller expected: 0 when nothing was
        // given, or 10 even after more than 10 bytes have come in.
        for (const Event& e : during) EXPECT_EQ(e.total, *expected ? 10u : 0u);
        // Never below what arrived, whatever the front end expected.
        EXPECT_EQ(all.back(), (Event{"download", 600'000, 600'000}));
    }
    EXPECT_TRUE(read_bytes(kept(second + first, "txt")) == second + first);
}

TEST_F(TransferCommandsTest, AFailedDownloadAnswersItsPartsTextAndWritesNothing) {
    HttpReply redirect = HttpReply::text(302, "");
    redirect.headers.push_back({"Location", url(download_path, "whole")});
    server.route("GET", download_path + "moved", [redirect](const HttpRequest&) { return redirect; });
    server.route("GET", download_path + "broken", [](const HttpRequest&) { return HttpReply::text(500, "broken"); });
    // Shared with the handler, which the server may still run after the test has moved on.
    auto release = std::make_shared<std::promise<void>>();
    // Set only once the held handler stops waiting, so it tells whether the command returned
    // before that part was answered.
    auto held_answered = std::make_shared<std::atomic<bool>>(false);
    server.route("GET", download_path + "held",
                 [held_answered, released = release->get_future().share()](const HttpRequest&) {
                     // The limit ends the wait even if nobody releases it. A command that did wait
                     // for this part would come back after a minute with the flag set, and the
                     // test would fail instead of hanging.
                     released.wait_for(60s);
                     *held_answered = true;
                     return HttpReply::text(200, "late");
                 });
    // A well-formed fingerprint that stands for no served object. It is never compared here, since
    // each row fails before there is a complete file.
    const std::string any = snapshot(std::string(64, 'a'), "txt", numbered_pages({1}));
    struct Row {
        const char* name;
        std::string args;
        std::string answer;
    };
    // Download failures give only the status: the body "broken" does not appear in the answer for
    // HTTP 500, whereas a refused upload quotes the storage's text.
    const Row rows[] = {
        {"redirect", download_args(any, {"moved"}), "error: Book download failed (HTTP 302)."},
        {"one part fails, the other is still held", download_args(any, {"held", "broken"}),
         "error: Book download failed (HTTP 500)."},
        {"no url", R"({"snapshot":)" + any + R"(,"signedUrls":[],"signedUrl":""})", "error: No download URL provided."},
        {"an empty entry", R"({"snapshot":)" + any + R"(,"signedUrls":["",")" + url(download_path, "moved") + "\"]}",
         "error: Invalid storage URL."},
        {"an upload url", R"({"snapshot":)" + any + R"(,"signedUrl":")" + url(upload_path, "x") + "\"}",
         "error: Storage URL is not for this Brindlemoor project."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("cloud_download_signed", row.args), row.answer);
    }
    // This has to be read before the release below, which allows the handler to set the flag.
    EXPECT_FALSE(*held_answered) << "the command waited for the held part";
    // Lets the handler finish now, so that the server does not have to sit out the rest of the 60
    // seconds.
    release->set_value();
    EXPECT_TRUE(progress().empty());
    EXPECT_FALSE(fs::exists(folder() / "downloaded_sources"));
    // The redirect was not followed, and refused lists sent nothing.
    EXPECT_EQ(requests_to(download_path + "whole").size(), 0u);
    // Two rows name "moved", but only the redirect row sends a request. The other has an empty
    // entry before it in the list and is refused as a whole.
    EXPECT_EQ(requests_to(download_path + "moved").size(), 1u);
}

TEST_F(TransferCommandsTest, WithoutARuntimeTheDownloadRunsAndThenAsksForIt) {
    const std::string book_text = text_book(1);
    store_object("whole", book_text);
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("cloud_download_signed",
                    download_args(snapshot(base::sha256_hex(book_text), "txt", numbered_pages({1})), {"whole"})),
              "error: Start the runtime first.");
    EXPECT_EQ(requests_to(download_path + "whole").size(), 1u);
    ASSERT_FALSE(progress().empty());
    // No expected total was given, so events sent during the transfer carry a total of 0. One with
    // the full size is the command's closing event, which therefore comes before the runtime is
    // asked for.
    EXPECT_EQ(progress().back(), (Event{"download", book_text.size(), book_text.size()}));
    EXPECT_FALSE(fs::exists(folder() / "downloaded_sources"));
}

// ---- Restore ----------------------------------------------------------------------------------------

TEST_F(TransferCommandsTest, TheRestoreChecksTheFileBeforeKeepingIt) {
    const std::string book_text = text_book(1);
    store_object("whole", book_text);
    const std::string fingerprint = base::sha256_hex(book_text);
    struct Row {
        const char* name;
        std::string snapshot;
        std::string answer;
    };
    // The fingerprint is compared exactly: sha256_hex gives lower case, so the same digest in
    // capitals counts as a mismatch. The markdown row has the right fingerprint and is refused for
    // its format alone.
    const Row rows[] = {
        {"another fingerprint", snapshot(std::string(64, 'b'), "txt", numbered_pages({1})),
         "error: Downloaded book failed its integrity check."},
        {"the fingerprint in capitals", snapshot(base::text::ascii_upper(fingerprint), "txt", numbered_pages({1})),
         "error: Downloaded book failed its integrity check."},
        {"markdown", snapshot(fingerprint, "md", numbered_pages({1})), "error: Unsupported document format."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("cloud_download_signed", download_args(row.snapshot, {"whole"})), row.answer);
    }
    // Not even the folder exists, so all three refusals happen before anything is written.
    EXPECT_FALSE(fs::exists(folder() / "downloaded_sources"));
}

TEST_F(TransferCommandsTest, TheRestoreCompletesPagesAndSectionsFromTheDocument) {
    // A three-page and a ten-page PDF with outlines, and a text book of five pages.
    // Lines repeated on every page would be taken for running heads, so each page has its own words.
    const std::vector<std::string> words = {"amber", "birch", "cedar", "delta", "ember",
                                            "fjord", "grove", "heath", "inlet", "jetty"};
    auto make = [&](const std::string& name, int pages) {
        testsupport::PdfSpec spec;
        for (int i = 0; i < pages; ++i)
            spec.pages.push_back({{"The " + words[i] + " river of " + name + " bends.",
                                   "Herons wade in the " + words[i] + " shallows."}});
        // Each outline entry is a title and its page. These two become the section titles expected
        // below when the snapshot has no sections of its own.
        spec.outline = {{"Opening", 1}, {"Middle", 2}};
        const fs::path path = temp.path() / (name + ".pdf");
        testsupport::make_pdf(path, spec);
        return read_bytes(path);
    };
    const std::string three = make("Three", 3);
    const std::string ten = make("Ten", 10);
    const std::string five = text_book(5);
    store_object("three", three);
    store_object("ten", ten);
    store_object("five", five);
    // One section under a title found in none of the documents, so its survival shows that the
    // snapshot's sections were left alone.
    const json kept_sections =
        json::array({{{"kind", "chapter"}, {"title", "Kept"}, {"start_page", 1}, {"end_page", 1}}});
    auto pages_of = [&](std::int64_t book) {
        std::vector<std::string> texts;
        // The result is held in a local for the loop. Looping straight over value() of a temporary
        // could leave the loop reading a vector that is already gone.
        const auto pages = store::list_book_pages(db(), book).value();
        for (const auto& page : pages) texts.push_back(page.text);
        return texts;
    };
    auto titles_of = [&](std::int64_t book) {
        std::vector<std::string> titles;
        const auto sections = store::list_book_sections(db(), book).value();
        for (const auto& section : sections) titles.push_back(section.title);
        return titles;
    };

    {
        SCOPED_TRACE("pages 1 and 3 against a three-page document are replaced by 1, 2 and 3");
        const std::string answer = reply("cloud_download_signed",
                                         download_args(snapshot(base::sha256_hex(three), "pdf", numbered_pages({1, 3})),
                                                       {"three"}));
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        const auto texts = pages_of(std::stoll(answer));
        ASSERT_EQ(texts.size(), 3u);
        // The sentences name the document, so they prove that the pages come from the PDF; page 1
        // is replaced as well, although the snapshot had it.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(texts[i].find("The " + words[i] + " river of Three bends."), std::string::npos) << texts[i];
        EXPECT_EQ(titles_of(std::stoll(answer)), (std::vector<std::string>{"Opening", "Middle"}));
    }
    {
        SCOPED_TRACE("twelve pages against a ten-page document stay; only missing sections are filled");
        // Twelve pages differ from the expected ten, but they are in order and more than the
        // document can offer, so replacing them would lose text. The empty section list is still
        // filled from the outline.
        json twelve = numbered_pages({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        const std::string answer =
            reply("cloud_download_signed", download_args(snapshot(base::sha256_hex(ten), "pdf", twelve), {"ten"},
                                                         R"(,"expectedPageCount":10)"));
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        const auto texts = pages_of(std::stoll(answer));
        ASSERT_EQ(texts.size(), 12u);
        EXPECT_EQ(texts[11], "Snapshot page 12");
        EXPECT_EQ(titles_of(std::stoll(answer)), (std::vector<std::string>{"Opening", "Middle"}));
    }
    {
        SCOPED_TRACE("pages in order and as many as expected: the document is not asked");
        // The document itself has five pages while snapshot and expectation both say three. Had
        // the document been consulted for pages, five could have come back instead of these three.
        const std::string in_order = snapshot(base::sha256_hex(five), "txt", numbered_pages({1, 2, 3}), kept_sections);
        const std::string answer =
            reply("cloud_download_signed", download_args(in_order, {"five"}, R"(,"expectedPageCount":3)"));
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
        EXPECT_EQ(pages_of(std::stoll(answer)),
                  (std::vector<std::string>{"Snapshot page 1", "Snapshot page 2", "Snapshot page 3"}));
        EXPECT_EQ(titles_of(std::stoll(answer)), std::vector<std::string>{"Kept"});
    }
}

TEST_F(TransferCommandsTest, ARestoreWithoutPagesOrAGoodKeptFileFailsAndKeepsTheFile) {
    const std::string not_a_pdf = "these bytes are no PDF at all";
    store_object("unloadable", not_a_pdf);
    EXPECT_EQ(reply("cloud_download_signed",
                    download_args(snapshot(base::sha256_hex(not_a_pdf), "pdf", json::array()), {"unloadable"})),
              "error: book has no pages");
    // The bytes passed the integrity check and were stored before the restore found no pages, and
    // that later failure does not remove them.
    EXPECT_TRUE(read_bytes(kept(not_a_pdf, "pdf")) == not_a_pdf);

    // A damaged file under the final name is neither rewritten nor replaced.
    const std::string book_text = text_book(1);
    store_object("whole", book_text);
    const fs::path stored = kept(book_text, "txt");
    // Puts wrong bytes under the name that the restore will want to use. The name promises a
    // certain hash, so the restore has to check the content and not just that the file exists.
    testsupport::write_text_file(stored, "damaged");
    struct stat before {};
    ASSERT_EQ(::stat(stored.c_str(), &before), 0);
    const std::string args =
        download_args(snapshot(base::sha256_hex(book_text), "txt", numbered_pages({1})), {"whole"});
    EXPECT_EQ(reply("cloud_download_signed", args), "error: downloaded source does not match the book");
    struct stat after {};
    ASSERT_EQ(::stat(stored.c_str(), &after), 0);
    EXPECT_EQ(read_bytes(stored), "damaged");
    // Writing into the file would change its bytes, while renaming a new file over it would keep
    // the path but give another inode. The two checks together rule out both.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Anything but a regular file there is refused, never read: a pipe would hold the restore.
    fs::remove(stored);
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    EXPECT_EQ(reply("cloud_download_signed", args), "error: reading downloaded source");
    fs::remove(stored);
    fs::create_directory(stored);
    EXPECT_EQ(reply("cloud_download_signed", args), "error: reading downloaded source");

    // No book came of any of these.
    EXPECT_EQ(store::list_books(db()).value().size(), 0u);
}

// ---- The signing token ------------------------------------------------------------------------------

// Everything written to file descriptor 2 while alive.
class CapturedStandardError {
public:
    // Works on the file descriptor, so it also catches output that bypasses the C++ streams.
    // Flushing first sends text already buffered to the old target. The old descriptor is saved
    // before dup2 overwrites 2, and the extra descriptor can be closed because 2 then keeps the
    // file open.
    explicit CapturedStandardError(const fs::path& file) : m_file(file) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() { restore(); }
    // Ends the capture before reading, so the flush in restore() has put everything into the file.
    // Anything written to standard error afterwards goes to the original target again.
    std::string text() {
        restore();
        return read_bytes(m_file);
    }

private:
    // Runs from text() and again from the destructor, and the second call must do nothing. The
    // flush comes before the switch back, otherwise captured text still in the buffer would land
    // on the real standard error.
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    fs::path m_file;
    // A negative value means there is nothing to restore, either before the constructor has saved
    // the descriptor or after restore() has put it back.
    int m_saved = -1;
};

TEST_F(TransferCommandsTest, TheSigningTokenAppearsInNoAnswerNoStandardErrorLineAndNoFile) {
    const std::string token = "sig-7f3a9c1e5b";
    // The storage repeats the signed URL, token included, in its error body. Upload failures quote
    // that body, so this is the most direct way for the token to reach an answer.
    server.route("PUT", upload_path + "echo", [&](const HttpRequest& r) {
        return HttpReply::text(403, "cannot write " + r.path + "?token=" + token);
    });
    server.route("PUT", upload_path + "slow", [](const HttpRequest&) {
        HttpReply r = HttpReply::text(200, "");
        // Three seconds without a response head against the 300 ms timeout set below, so this
        // upload fails in the transport and not with an HTTP status.
        r.delay_before_head = 3s;
        return r;
    });
    server.route("GET", download_path + "cut", [](const HttpRequest&) {
        HttpReply r;
        // Some bytes arrive and then the connection drops, so the download breaks off in the
        // middle of the body.
        r.chunks = {{"partial"}};
        r.drop_after_chunks = true;
        return r;
    });
    const std::int64_t book = import("secret.txt", pattern(50));
    const std::string any = snapshot(std::string(64, 'a'), "txt", numbered_pages({1}));
    handle.cloud_transfer.timeout = 300ms;

    std::vector<std::string> answers;
    std::string standard_error;
    {
        // Everything the four commands log goes to a file inside the test folder. The braces bring
        // the real standard error back before the expectations below report anything.
        CapturedStandardError captured(temp.path() / "stderr.txt");
        answers.push_back(reply("cloud_upload_signed", upload_args(book, {"echo?token=" + token})));
        answers.push_back(reply("cloud_upload_signed", upload_args(book, {"slow?token=" + token})));
        answers.push_back(reply("cloud_download_signed", download_args(any, {"cut?token=" + token})));
        answers.push_back(reply("cloud_download_signed", download_args(any, {"missing?token=" + token})));
        standard_error = captured.text();
    }
    // The quoted text keeps the object's path but loses the query from the question mark on, not
    // just the token's value.
    EXPECT_EQ(answers[0], "error: Book upload failed (HTTP 403): cannot write " + upload_path + "echo");
    // Only the beginning is fixed, since the rest describes the transport failure; the loop below
    // still searches the whole answer for the token.
    EXPECT_TRUE(answers[1].starts_with("error: Book upload failed: ")) << answers[1];
    EXPECT_EQ(answers[2], "error: Could not read the downloaded book.");
    EXPECT_EQ(answers[3], "error: Book download failed (HTTP 404).");
    for (const auto& answer : answers) EXPECT_EQ(answer.find(token), std::string::npos) << answer;
    EXPECT_EQ(standard_error.find(token), std::string::npos) << standard_error;
    // The token did reach the storage, where it belongs.
    EXPECT_EQ(requests_to(upload_path + "echo").at(0).params.find("token")->second, token);
    // No file this test's folders hold (library, data folder, logs) carries it.
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
        // The captured output lies in the same folder and was searched above, so it is skipped
        // here. Other regular files, the database included, are searched as raw bytes.
        if (!entry.is_regular_file() || entry.path().filename() == "stderr.txt") continue;
        EXPECT_EQ(read_bytes(entry.path()).find(token), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace app::testing
