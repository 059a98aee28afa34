// The download run against a loopback model host: resuming, status and range handling, early ends,
// verification, cancel, redirects, time-outs, a full disk, and the progress reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "app/models/models.h"
#include "app/version.h"
#include "base/files.h"
#include "testsupport/testsupport.h"

namespace app::models {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Drives download_missing_assets over HTTP from a loopback server into a temporary data folder,
// then compares the error text, the part file, the installed file, the requests the host saw and
// the progress reports. A test typically builds an Asset with file_asset, gives a server a route
// for it, and calls run, which collects the reports. Several tables clear the models folder before
// each row, because an installed file or a leftover part file changes what the next run asks for.
// on_small_disk runs its body in a forked child, so only the returned text reaches the test.
std::string content_of(std::size_t size, char salt = 'a') {
    std::string out(size, '\0');
    // The letters repeat every 23 bytes, and i / 251 shifts that cycle by one at each multiple of
    // 251, so bytes joined at a wrong offset tend to show. With salt 'a', index 0 gives 'a', index
    // 1 gives 'h', and index 251 gives (1757 + 1) % 23 = 10, which is 'k'.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(salt + (i * 7 + i / 251) % 23);
    return out;
}

// What a download host answers: the whole file, or the rest of it from a "bytes=N-" range.
HttpReply ranged(const HttpRequest& request, const std::string& content) {
    const std::string range = request.header("Range");
    if (!range.starts_with("bytes=")) return HttpReply::text(200, content, "application/octet-stream");
    // stoull stops at the dash, so "bytes=1000-" gives 1000. A start beyond the content would make
    // substr throw, so tests must ask for an offset within it.
    const std::size_t start = std::stoull(range.substr(6));
    HttpReply reply = HttpReply::text(206, content.substr(start), "application/octet-stream");
    // The last position is inclusive: offset 1000 of 2000 bytes gives "bytes 1000-1999/2000".
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(content.size() - 1) + "/" +
                                                  std::to_string(content.size())});
    return reply;
}

// `content` in chunks of `size` bytes, `gap` before each.
std::vector<testsupport::HttpChunk> drip(const std::string& content, std::size_t size, std::chrono::milliseconds gap) {
    std::vector<testsupport::HttpChunk> chunks;
    // The last chunk holds what is left: 1234 bytes in chunks of 500 become 500, 500 and 234.
    // Empty content gives no chunks at all.
    for (std::size_t at = 0; at < content.size(); at += size) chunks.push_back({content.substr(at, size), gap});
    return chunks;
}

// Runs `body` in a child process that sees a tmpfs of `bytes` bytes at `folder`, in a mount namespace
// of its own (entered as an unprivileged user may), so that writes there run out of room for real.
// Answers what the body answered, or none when this system lets no process make such a namespace.
std::optional<std::string> on_small_disk(const std::filesystem::path& folder, std::size_t bytes,
                                         const std::function<std::string()>& body) {
    std::filesystem::create_directories(folder);
    int channel[2];
    if (::pipe(channel) != 0) return std::nullopt;
    // The ids are read before the fork, because inside a new user namespace they no longer read as
    // the real ones until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const auto write_file = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return written;
        };
        // A privileged process gets its mount namespace directly. Any other first needs a user
        // namespace in which it holds the right to mount. The network namespace is not changed, so
        // the body still reaches a loopback server in the parent. The kernel wants setgroups
        // denied before an unprivileged process may write gid_map, hence the order of the three
        // writes.
        bool entered = ::unshare(CLONE_NEWNS) == 0;
        if (!entered && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0)
            entered = write_file("/proc/self/setgroups", "deny") &&
                      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        // Private first: the small disk never shows outside this process.
        const std::string options = "size=" + std::to_string(bytes);
        if (!entered || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(3);
        // The body works on the child's copy of the fixture: reports, flags and failed
        // expectations stay there, and only this text crosses the pipe. The child leaves through
        // _exit, so that it runs neither the parent's exit handlers nor the fixture's destructors,
        // which would delete the shared temporary folder.
        const std::string answer = body();
        const bool sent = ::write(channel[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    // Reading ends when the last write end closes, which is why the parent closed its own copy
    // first. Draining before waitpid also keeps a child with a long answer from blocking on a full
    // pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 3 means the namespace or the mount could not be set up, and 4 that the answer was
    // not written whole. Both come back as none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

class DownloadTest : public ::testing::Test {
protected:
    // Builds an asset that matches content in size and digest, so a test spoils just the field it
    // is about. dest and check are the same path, so installing the file is also what marks the
    // asset as present for the next run.
    Asset file_asset(const std::string& id, const std::string& content) {
        Asset a;
        a.id = id;
        a.label = "Label " + id;
        a.detail = "Detail " + id;
        a.url = server.base_url() + "/files/" + id;
        a.sha256 = base::sha256_hex(content);
        a.bytes = content.size();
        a.kind = "file";
        a.dest = "installed/" + id + ".bin";
        a.check = a.dest;
        return a;
    }

    // The same asset, served by `host` instead of the fixture's server.
    Asset file_asset(const std::string& id, const std::string& content, const testsupport::LoopbackServer& host) {
        // Only the address differs. The asset must be built again whenever a row starts a new
        // server, as each has its own base address.
        Asset a = file_asset(id, content);
        a.url = host.base_url() + "/files/" + id;
        return a;
    }

    // The handler keeps its own copy of content, so the caller's string may go away while the
    // server still answers. Through ranged it serves both fresh and resumed downloads.
    void serve(const std::string& id, const std::string& content) {
        server.route("GET", "/files/" + id, [content](const HttpRequest& r) { return ranged(r, content); });
    }

    // Loopback http is switched on here whatever options the caller passes, so a test of the
    // strict rule has to call download_missing_assets itself. Reports add up over several runs in
    // one test, and cancel keeps its value between them.
    base::Result<void> run(const std::vector<Asset>& manifest, DownloadOptions options = {}) {
        options.allow_loopback_http = true;
        return download_missing_assets(
            manifest, data, cancel,
            [this](const DownloadProgress& p) {
                // on_report runs with this lock held. A hook that took the mutex again would
                // deadlock, so it should work from the report it is given.
                std::lock_guard lock(mutex);
                reports.push_back(p);
                if (on_report) on_report(p);
            },
            options);
    }

    // A success becomes a text of its own, so comparing against an expected error fails with a
    // readable message instead of reading an error that does not exist.
    static std::string error_of(const base::Result<void>& result) {
        return result ? std::string("(succeeded)") : result.error().render();
    }

    std::string part_bytes(const std::string& id) { return base::read_file(partial / (id + ".part")).value_or("<none>"); }
    std::string installed(const Asset& a) { return base::read_file(models / a.dest).value_or("<none>"); }

    // Members are initialised in the order they are declared, and each path is built from the one
    // before it, so temp, data, models and partial must stay in this order. The server is declared
    // after them and therefore goes first, before the folder is removed.
    testsupport::TempDir temp;
    std::filesystem::path data = temp / "data";
    std::filesystem::path models = data / "models";
    std::filesystem::path partial = models / ".partial";
    testsupport::LoopbackServer server;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<DownloadProgress> reports;  // guarded by mutex
    std::function<void(const DownloadProgress&)> on_report;
};

TEST_F(DownloadTest, NothingMissingSendsNothingAndRemovesThePartialFolder) {
    const std::string content = content_of(100);
    const Asset a = file_asset("voice", content);
    // The file at the check path is what makes the asset count as present, so the run has nothing
    // to ask for and nothing to report. No route is needed.
    testsupport::write_text_file(models / a.check, content);
    EXPECT_TRUE(run({a}));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(std::filesystem::is_directory(models));
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(DownloadTest, APartFileResumesWithARangeRequestAndTheProgramsUserAgent) {
    const std::string content = content_of(2000);
    const Asset a = file_asset("voice", content);
    serve("voice", content);
    // The first 1000 of 2000 bytes are on disk, so the run should ask from offset 1000. Comparing
    // the whole installed file then proves that the two halves were joined in the right place.
    testsupport::write_text_file(partial / "voice.part", content.substr(0, 1000));
    ASSERT_TRUE(run({a}));
    EXPECT_EQ(installed(a), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string("Brindlemoor/") + app::version);
    EXPECT_EQ(user_agent(), std::string("Brindlemoor/") + app::version);
    EXPECT_FALSE(std::filesystem::exists(partial));  // removed once empty
}

// Each row starts with the same 1000-byte part file and changes only the host's answer. A row
// checks the result, the part file afterwards and the exact list of ranges sent, so an extra retry
// fails it as surely as a wrong error does.
TEST_F(DownloadTest, TheAnswerToARangeDecidesWhatThePartFileKeeps) {
    const std::string content = content_of(2000);
    struct Row {
        const char* name;
        std::function<HttpReply(const HttpRequest&)> answer;
        std::string error;  // empty: installed
        std::string part_after;
        std::vector<std::string> ranges_sent;
    };
    const Row rows[] = {
        {"206 from the offset appends", [&](const HttpRequest& r) { return ranged(r, content); }, "", "<none>",
         {"bytes=1000-"}},
        {"200 starts the file again", [&](const HttpRequest&) { return HttpReply::text(200, content); }, "", "<none>",
         {"bytes=1000-"}},
        {"206 from elsewhere is asked again without a range",
         [&](const HttpRequest& r) {
             // Only the second request, sent without a range, gets the whole file. The first gets
             // 1500 bytes from offset 500. Appending those to the 1000 on disk would make 2500
             // bytes with a wrong middle, so they have to be dropped.
             if (r.header("Range").empty()) return HttpReply::text(200, content);
             HttpReply reply = HttpReply::text(206, content.substr(500));
             reply.headers.push_back({"Content-Range", "bytes 500-1999/2000"});
             return reply;
         },
         "", "<none>", {"bytes=1000-", ""}},
        {"416 keeps the part file",
         [&](const HttpRequest&) { return HttpReply::text(416, "no such range"); },
         "HTTP 416 Range Not Satisfiable for URL", content.substr(0, 1000), {"bytes=1000-"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LoopbackServer host;
        host.route("GET", "/files/voice", row.answer);
        Asset a = file_asset("voice", content, host);
        // The partial folder lies inside models, so this removes both the file the row before
        // installed and any part file. Without it the asset would count as present and no request
        // would be sent.
        std::filesystem::remove_all(models);
        testsupport::write_text_file(partial / "voice.part", content.substr(0, 1000));
        const auto result = run({a});
        if (row.error.empty()) {
            ASSERT_TRUE(result) << result.error().render();
            EXPECT_EQ(installed(a), content);
        } else {
            std::string expected = row.error;
            // The address holds a server that is new for each row, so it can only be filled in
            // here.
            expected.replace(expected.find("URL"), 3, a.url);
            EXPECT_EQ(error_of(result), expected);
        }
        EXPECT_EQ(part_bytes("voice"), row.part_after);
        std::vector<std::string> ranges;
        // A request without a Range header adds an empty string, which is how the table writes the
        // second request of the retry row.
        for (const auto& request : host.requests()) ranges.push_back(request.header("Range"));
        EXPECT_EQ(ranges, row.ranges_sent);
    }
}

TEST_F(DownloadTest, ABodyThatEndsShortIsOfflineAndKeepsWhatArrived) {
    const std::string content = content_of(2000);
    const std::string first = content.substr(0, 600);
    struct Row {
        const char* name;
        HttpReply reply;
        std::string error;  // exact, or the start when it ends with "…"
    };
    // With neither a declared length nor a cut connection, the transfer itself looks complete.
    // Only the asset's own size of 2000 shows that 600 bytes are too few.
    HttpReply no_length;
    no_length.chunks = {{first.substr(0, 300)}, {first.substr(300)}};
    HttpReply smaller_length = HttpReply::text(200, first);
    HttpReply cut_off;
    cut_off.chunks = {{first.substr(0, 300)}, {first.substr(300)}};
    // Here the reply promises 2000 bytes and sends 600, so the HTTP layer notices the loss before
    // the size check can. The wording after the prefix is then that layer's, which is why the row
    // leaves it open.
    cut_off.declared_length = 2000;
    const Row rows[] = {
        {"ends cleanly without a length", no_length, "OFFLINE: connection closed early (600 of 2000 bytes)"},
        {"ends cleanly at a smaller declared length", smaller_length,
         "OFFLINE: connection closed early (600 of 2000 bytes)"},
        {"cut off before its declared length", cut_off, "OFFLINE: …"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LoopbackServer host;
        host.route("GET", "/files/voice", [reply = row.reply](const HttpRequest&) { return reply; });
        Asset a = file_asset("voice", content, host);
        std::filesystem::remove_all(models);
        const std::string error = error_of(run({a}));
        if (row.error.ends_with("…")) {
            EXPECT_TRUE(error.starts_with("OFFLINE: ")) << error;
            // This keeps the two paths apart: a failed transfer must not be reported with the text
            // for a body that ended cleanly but short. The size check below asks for some reason
            // after the prefix.
            EXPECT_EQ(error.find("connection closed early"), std::string::npos) << error;
            EXPECT_GT(error.size(), std::string("OFFLINE: ").size());
        } else {
            EXPECT_EQ(error, row.error);
        }
        // All 600 bytes must be kept in each case, including the second chunk, so that a later run
        // can go on from there.
        EXPECT_EQ(part_bytes("voice"), first);
    }
}

TEST_F(DownloadTest, TheDigestDecidesWhetherTheDownloadIsInstalled) {
    const std::string content = content_of(1500);
    serve("voice", content);
    const std::string actual = base::sha256_hex(content);
    // Hex digests are compared without regard to case, so the same digest in capitals must still
    // install the file.
    std::string upper = actual;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string wrong = base::sha256_hex(std::string("something else"));
    struct Row {
        const char* name;
        std::string sha256;
        std::string error;
    };
    const Row rows[] = {
        {"wrong digest", wrong,
         "CHECKSUM: voice did not match (expected " + wrong + ", got " + actual + ")"},
        {"upper-case digest", upper, ""},
        {"no digest", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(models);
        Asset a = file_asset("voice", content);
        a.sha256 = row.sha256;
        const auto result = run({a});
        if (row.error.empty()) {
            ASSERT_TRUE(result) << result.error().render();
            EXPECT_EQ(installed(a), content);
        } else {
            EXPECT_EQ(error_of(result), row.error);
            EXPECT_EQ(part_bytes("voice"), "<none>");  // a wrong file is never resumed
            EXPECT_EQ(installed(a), "<none>");
        }
    }
}

// A part file at least as long as the asset goes straight to verification. At 1200 of 1200 bytes
// there is nothing left to ask for, and at 1205 there is no sensible range to request. The digest
// alone then decides between installing the file and deleting it.
TEST_F(DownloadTest, ACompletePartFileIsVerifiedWithoutARequest) {
    const std::string content = content_of(1200);
    const Asset a = file_asset("voice", content);
    serve("voice", content);
    testsupport::write_text_file(partial / "voice.part", content);
    ASSERT_TRUE(run({a}));
    EXPECT_EQ(installed(a), content);
    EXPECT_TRUE(server.requests().empty());

    // A longer one fails its digest and goes, so the next run starts clean.
    std::filesystem::remove_all(models);
    testsupport::write_text_file(partial / "voice.part", content + "extra");
    EXPECT_TRUE(error_of(run({a})).starts_with("CHECKSUM: voice did not match"));
    EXPECT_EQ(part_bytes("voice"), "<none>");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, AnAssetWithoutBytesTakesTheLengthTheHostSends) {
    const std::string content = content_of(1234);
    // This reply has no declared length, so the end of the body is the only sign of its size. The
    // route for "sized" sends the same bytes as a single text body.
    HttpReply unsized;
    unsized.chunks = drip(content, 500, 0ms);
    server.route("GET", "/files/sized", [content](const HttpRequest&) { return HttpReply::text(200, content); });
    server.route("GET", "/files/unsized", [unsized](const HttpRequest&) { return unsized; });
    for (const char* id : {"sized", "unsized"}) {
        SCOPED_TRACE(id);
        Asset a = file_asset(id, content);
        // Zero stands for a size not known in advance, so neither the short nor the long body
        // check has a number to hold against. The digest set by file_asset still has to match.
        a.bytes = 0;
        ASSERT_TRUE(run({a}));
        EXPECT_EQ(installed(a), content);
    }
}

// The host's slow answer to the first request leaves time to cancel: 60 chunks with 20 ms before
// each take about 1.2 s. The second run sends a range, gets a 206 and so skips the drip.
TEST_F(DownloadTest, ACancelStopsAtTheNextChunkAndTheNextRunResumes) {
    const std::string content = content_of(60'000);
    const Asset a = file_asset("voice", content);
    server.route("GET", "/files/voice", [content](const HttpRequest& r) {
        HttpReply reply = ranged(r, content);
        if (reply.status == 200) {  // the first run: a slow drip
            reply.chunks = drip(content, 1000, 20ms);
            reply.body.clear();
        }
        return reply;
    });
    on_report = [this](const DownloadProgress& p) {
        // Reports do not come for every chunk, so the run may stop well past 3000 bytes. The test
        // therefore only bounds the size of the part file and checks that it is an exact prefix of
        // the content.
        if (p.phase == "download" && p.received >= 3000) cancel.store(true);
    };
    EXPECT_EQ(error_of(run({a})), "CANCELLED: download stopped");
    const std::string kept = part_bytes("voice");
    EXPECT_GE(kept.size(), 3000u);
    EXPECT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));

    // Both must be reset before the second run: a cancel flag left set would stop it, and the hook
    // would set the flag again.
    on_report = nullptr;
    cancel.store(false);
    ASSERT_TRUE(run({a}));
    EXPECT_EQ(installed(a), content);
    // The resumed offset is the size of the part file itself, not the count in the last report,
    // which may lag behind it.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
}

TEST_F(DownloadTest, NetworkAndDiskFailuresCarryTheirPrefix) {
    const std::string content = content_of(3000);
    serve("voice", content);

    testsupport::LoopbackServer closed;
    Asset unreachable = file_asset("voice", content);
    unreachable.url = closed.base_url() + "/files/voice";
    // The address is taken while the server still runs and the server is stopped afterwards, so
    // the port is a real one on which nothing listens any more.
    closed.stop();
    const std::string offline = error_of(run({unreachable}));
    EXPECT_TRUE(offline.starts_with("OFFLINE: ")) << offline;

    // A full disk while the download writes, and while the install copies the verified file, which
    // then stays for the retry once there is room again.
    struct Row {
        const char* id;  // where the disk fills up
        std::size_t size;
        std::string part_after;
    };
    // The disk holds 64 KiB, or 65,536 bytes. A file of 100,000 bytes overflows it during the
    // download. One of 40,000 fits once, but the install needs a second copy, and 80,000 bytes do
    // not fit.
    const Row rows[] = {{"downloading", 100'000, "part"}, {"installing", 40'000, "whole"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        std::filesystem::remove_all(models);
        const std::string bytes = content_of(row.size);
        serve(row.id, bytes);
        const auto answer = on_small_disk(models, 64u << 10, [&] {
            const std::string error = error_of(run({file_asset(row.id, bytes)}));
            // The part file is read inside the child, because the small disk is mounted for that
            // process alone and is gone once it ends. "part" covers whatever is not the complete
            // content.
            return error + "|" + (part_bytes(row.id) == bytes ? "whole" : "part");
        });
        if (!answer) GTEST_SKIP() << "this system lets no process mount a small disk of its own";
        EXPECT_EQ(*answer, "DISK: No space left on device|" + row.part_after);
    }
}

TEST_F(DownloadTest, APartFileNameHeldByAnythingButARegularFileIsNeverWrittenThrough) {
    const std::string content = content_of(2000);
    const std::filesystem::path notes = temp / "notes.txt";
    const std::filesystem::path elsewhere = temp / "elsewhere.txt";
    const std::filesystem::path part = partial / "voice.part";
    struct Row {
        const char* name;
        std::function<void()> make;
        bool asks;  // the name is taken only once the request is on its way
    };
    // Each row would go wrong in its own way if the name were simply opened for writing. A link
    // would change or create the file it points to, /dev/full would give a disk error in place of
    // this one, and a FIFO with no reader would block the run.
    const Row rows[] = {
        {"a link to the learner's file", [&] { std::filesystem::create_symlink(notes, part); }, false},
        {"a link to nowhere yet", [&] { std::filesystem::create_symlink(elsewhere, part); }, false},
        {"a link to a full device", [&] { std::filesystem::create_symlink("/dev/full", part); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }, false},
        {"a folder", [&] { std::filesystem::create_directories(part); }, false},
        {"a link placed while the request is on its way", [&] { std::filesystem::create_symlink(notes, part); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removing the tree deletes a link itself and not its target, so notes survives from row
        // to row and is rewritten only to give each row the same start.
        std::filesystem::remove_all(models);
        testsupport::write_text_file(notes, "the learner's own notes");
        testsupport::LoopbackServer host;
        host.route("GET", "/files/voice", [&](const HttpRequest&) {
            // The handler runs after the client has sent its request, so a check made only before
            // the request would miss this link. The name has to be checked again when the file is
            // opened for the body.
            if (row.asks) row.make();
            return HttpReply::text(200, content);
        });
        Asset a = file_asset("voice", content, host);
        std::filesystem::create_directories(partial);
        if (!row.asks) row.make();
        EXPECT_EQ(error_of(run({a})), "Not a regular file");
        // A bad name found up front must cost no request. The late link is the one case in which
        // the host has been asked once.
        EXPECT_EQ(host.requests().size(), row.asks ? 1u : 0u);
        EXPECT_EQ(base::read_file(notes).value_or("<none>"), "the learner's own notes");
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
        EXPECT_EQ(installed(a), "<none>");
    }
}

// The first 1000 bytes of the reply are exactly the asset, so a run that quietly cut the body
// there would pass the digest. The test demands a failure instead, both when the length is
// declared up front and when the surplus only shows as it arrives.
TEST_F(DownloadTest, ABodyLongerThanTheAssetIsCutOffThereAndFails) {
    const std::string content = content_of(1000);
    const std::string longer = content + content_of(64'000, 'k');
    HttpReply undeclared;
    undeclared.chunks = drip(longer, 500, 0ms);
    struct Row {
        const char* name;
        HttpReply reply;
    };
    const Row rows[] = {
        {"a declared length beyond the asset", HttpReply::text(200, longer, "application/octet-stream")},
        {"an undeclared body that goes on", undeclared},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LoopbackServer host;
        host.route("GET", "/files/voice", [reply = row.reply](const HttpRequest&) { return reply; });
        Asset a = file_asset("voice", content, host);
        std::filesystem::remove_all(models);
        // Reports from the row before would otherwise still be in the list that the loop below
        // checks.
        reports.clear();
        EXPECT_EQ(error_of(run({a})), "The download of voice is larger than its 1000 bytes.");
        EXPECT_EQ(part_bytes("voice"), "<none>");  // what came is not the asset: the next run starts clean
        EXPECT_EQ(installed(a), "<none>");
        // Received bytes are never reported beyond the asset's size, so a progress display cannot
        // run past its total.
        for (const auto& report : reports) EXPECT_LE(report.received, 1000u);
    }
}

TEST_F(DownloadTest, AVerifiedFileThatDoesNotInstallGoesSoTheNextRunFetchesItAgain) {
    const std::string content = "a file that is no zip archive";
    serve("pack", content);
    Asset a = file_asset("pack", content);
    // The digest matches the content, so the run passes verification and fails only when it tries
    // to unpack. The check path lies inside the folder that unpacking would create, so the asset
    // stays missing for the second run.
    a.kind = "zip";
    a.dest = "pack";
    a.check = "pack/model.onnx";
    for (std::size_t run_number = 1; run_number <= 2; ++run_number) {
        SCOPED_TRACE(run_number);
        EXPECT_TRUE(error_of(run({a})).starts_with("Could not unpack pack: "));
        EXPECT_EQ(part_bytes("pack"), "<none>");
        // One request per run shows that the verified file was not kept. A part file left behind
        // would be complete, and the second run would fail on it again without asking the host.
        EXPECT_EQ(server.requests().size(), run_number);
    }
}

TEST_F(DownloadTest, AssetsWithoutTheBuildsAddressOrDigestAreRefusedBeforeAnyRequest) {
    const std::string content = content_of(500);
    serve("voice", content);
    const std::string zeros(64, '0');
    Asset placeholder_address = file_asset("tts-velmora", content);
    placeholder_address.url = "https://models.invalid/velmora/velmora_int8.onnx";
    Asset placeholder_digest = file_asset("vad", content);
    placeholder_digest.sha256 = zeros;
    Asset both = file_asset("stt-multilingual-2", content);
    // The host name is in capitals and has no label before it, so the reserved domain has to be
    // recognised without regard to case and also when it stands alone.
    both.url = "https://INVALID/small-tokens.txt";
    both.sha256 = zeros;
    Asset checked = file_asset("voice", content);
    // This asset still has the address that gets a manifest refused, but its file is in place. It
    // serves at the end to show that only missing assets are examined.
    Asset installed_already = placeholder_address;
    installed_already.id = "installed";
    installed_already.dest = installed_already.check = "installed/present.bin";
    testsupport::write_text_file(models / installed_already.check, content);
    // The voice setup shows 140 characters of a failure: what is wrong and where to set it are just those.
    constexpr std::string_view refusal =
        "This build has no download addresses for its speech models: set BRINDLEMOOR_MODEL_URL_* and "
        "BRINDLEMOOR_MODEL_SHA256_* as README.md details. Not set: ";
    EXPECT_EQ(refusal.find(" Not set: "), 140u);
    struct Row {
        const char* name;
        std::vector<Asset> manifest;
        std::string error;
    };
    // A setting's name ends in the asset's id in capitals with dashes turned into underscores, so
    // "tts-velmora" becomes TTS_VELMORA. Names come in manifest order, the address before the
    // digest of the same asset, with commas between them and "and" before the last.
    const Row rows[] = {
        {"an address on the reserved domain", {checked, placeholder_address},
         std::string(refusal) + "BRINDLEMOOR_MODEL_URL_TTS_VELMORA."},
        {"a digest of zeros", {placeholder_digest, checked}, std::string(refusal) + "BRINDLEMOOR_MODEL_SHA256_VAD."},
        {"every setting missing", {placeholder_address, placeholder_digest, both},
         std::string(refusal) +
             "BRINDLEMOOR_MODEL_URL_TTS_VELMORA, BRINDLEMOOR_MODEL_SHA256_VAD, BRINDLEMOOR_MODEL_URL_STT_MULTILINGUAL_2 "
             "and BRINDLEMOOR_MODEL_SHA256_STT_MULTILINGUAL_2."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(run(row.manifest)), row.error);
        // The first two rows also hold an asset that could be fetched. No request for it means
        // that the whole manifest is examined before the first download starts.
        EXPECT_TRUE(server.requests().empty());
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_TRUE(reports.empty());
    }
    // What is installed already needs no source.
    EXPECT_TRUE(run({installed_already, checked}));
    EXPECT_EQ(installed(checked), content);
}

TEST_F(DownloadTest, StatusesOutside2xxAnswerWithTheirReasonPhrase) {
    server.route("GET", "/files/missing", [](const HttpRequest&) { return HttpReply::text(404, "gone"); });
    server.route("GET", "/files/odd", [](const HttpRequest&) { return HttpReply::text(599, "odd"); });
    for (const auto& [id, text] : {std::pair{"missing", "404 Not Found"}, std::pair{"odd", "599 <unknown status code>"}}) {
        SCOPED_TRACE(id);
        const Asset a = file_asset(id, "x");
        EXPECT_EQ(error_of(run({a})), "HTTP " + std::string(text) + " for " + a.url);
        // The body of an error reply must not land in the part file, where the next run would take
        // it for the start of the asset.
        EXPECT_EQ(part_bytes(id), "<none>");
    }
    EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(http_status_text(200), "200 OK");
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToAllowedAddressesAndOnlyAFewTimes) {
    const std::string content = content_of(1500);
    serve("voice", content);
    const auto redirect = [](std::string location) {
        return [location](const HttpRequest&) {
            HttpReply reply = HttpReply::text(302, "moved");
            reply.headers.push_back({"Location", location});
            return reply;
        };
    };
    // A relative location is resolved against the address that sent it: "../files/voice" from
    // /hop/relative leads to /files/voice.
    server.route("GET", "/hop/relative", redirect("../files/voice"));
    server.route("GET", "/hop/plain", redirect("http://example.org/files/voice"));
    // This address leads back to itself, so only the limit on hops can end the run.
    server.route("GET", "/hop/loop", redirect("/hop/loop"));

    Asset a = file_asset("voice", content);
    a.url = server.base_url() + "/hop/relative";
    testsupport::write_text_file(partial / "voice.part", content.substr(0, 700));
    ASSERT_TRUE(run({a}));
    EXPECT_EQ(installed(a), content);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/files/voice");
    EXPECT_EQ(requests[1].header("Range"), "bytes=700-");  // the range survives the hop

    // The first run installed the file. Unless it is removed, the asset counts as present and the
    // redirects below are never requested.
    std::filesystem::remove_all(models);
    a.url = server.base_url() + "/hop/plain";
    EXPECT_EQ(error_of(run({a})),
              "The download of voice was redirected to http://example.org/files/voice, which is not an https address.");
    a.url = server.base_url() + "/hop/loop";
    EXPECT_EQ(error_of(run({a})), "Too many redirects for " + a.url + " (more than 5)");

    // Plain http is for the loopback host under test configuration only.
    a.url = server.base_url() + "/files/voice";
    // These are the default options, passed directly because run would allow loopback http. The
    // asset is still missing at this point, so its address does get checked.
    DownloadOptions strict;
    EXPECT_EQ(error_of(download_missing_assets({a}, data, cancel, [](const DownloadProgress&) {}, strict)),
              "The address of voice must be an https address: " + a.url);
}

TEST_F(DownloadTest, AHostThatFallsSilentIsOfflineAfterTheIdleTime) {
    const std::string content = content_of(2000);
    server.route("GET", "/files/voice", [content](const HttpRequest&) {
        HttpReply reply;
        // The second half comes after a 3 s silence, ten times the idle limit set below, so the
        // limit must strike during the gap. What came before it stays for a resume.
        reply.chunks = {{content.substr(0, 1000)}, {content.substr(1000), 3000ms}};
        return reply;
    });
    DownloadOptions options;
    options.idle_timeout = 300ms;
    EXPECT_EQ(error_of(run({file_asset("voice", content)}, options)), "OFFLINE: no data received for 0.3 s");
    EXPECT_EQ(part_bytes("voice"), content.substr(0, 1000));
}

// Two missing assets of 3000 and 2000 bytes stand around one that is already present. The run's
// counters must total 5000 and carry on from the first download to the second, while the counters
// of each asset start again at zero.
TEST_F(DownloadTest, ReportsRunDownloadVerifyExtractDoneWithTheRunsCounters) {
    const std::string first = content_of(3000, 'a');
    const std::string second = content_of(2000, 'k');
    serve("first", first);
    serve("second", second);
    const Asset a = file_asset("first", first);
    const Asset b = file_asset("second", second);
    testsupport::write_text_file(models / "elsewhere.bin", "x");
    Asset present = file_asset("present", "x");
    // The check path differs from dest, so the asset counts as present although nothing lies at
    // its dest.
    present.check = "elsewhere.bin";
    ASSERT_TRUE(run({a, present, b}));

    std::vector<std::string> phases;
    for (const auto& r : reports) {
        // Repeated reports of one phase are folded into a single item, because the number of
        // download reports depends on timing while the order of phases does not.
        if (phases.empty() || phases.back() != r.id + " " + r.phase) phases.push_back(r.id + " " + r.phase);
        EXPECT_EQ(r.overall_total, 5000u);  // the present asset is not counted
        EXPECT_EQ(r.total, r.id == "first" ? 3000u : 2000u);
        if (r.phase != "download") {
            EXPECT_EQ(r.bytes_per_sec, 0u);
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"first download", "first verify", "first extract", "first done",
                                                "second download", "second verify", "second extract", "second done"}));
    const auto find = [&](const std::string& id, const std::string& phase) {
        // The first match is returned, which for "download" is the report made before any byte of
        // that asset has arrived. That is why the second asset starts at an overall count of 3000,
        // the size of the first.
        for (const auto& r : reports)
            if (r.id == id && r.phase == phase) return r;
        return DownloadProgress{};
    };
    EXPECT_EQ(find("first", "download").received, 0u);
    EXPECT_EQ(find("first", "verify").received, 3000u);
    EXPECT_EQ(find("first", "verify").overall_received, 3000u);
    EXPECT_EQ(find("first", "done").overall_received, 3000u);
    EXPECT_EQ(find("second", "download").overall_received, 3000u);
    EXPECT_EQ(find("second", "extract").received, 2000u);
    EXPECT_EQ(find("second", "extract").overall_received, 5000u);
    EXPECT_EQ(find("second", "done").overall_received, 5000u);
}

TEST_F(DownloadTest, DownloadReportsAreThrottledAndTheRateIsTakenOverTwoSeconds) {
    const std::string content = content_of(90'000);
    server.route("GET", "/files/voice", [content](const HttpRequest&) {
        HttpReply reply;
        // 90 chunks with 30 ms before each outlast the two-second window, so at least one report
        // can carry a measured rate.
        reply.chunks = drip(content, 1000, 30ms);  // about 2.7 s
        return reply;
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run({file_asset("voice", content)}));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    std::size_t downloads = 0;
    bool measured = false;
    for (const auto& r : reports) {
        if (r.phase != "download") continue;
        ++downloads;
        // A rate needs a window of at least 2 s, so it can never exceed half of what has arrived.
        EXPECT_LE(r.bytes_per_sec * 2, r.received);
        measured = measured || r.bytes_per_sec > 0;
    }
    // One report when the answer starts, then at most one per 160 ms.
    EXPECT_LE(downloads, 2 + static_cast<std::size_t>(elapsed / 160ms));
    EXPECT_GE(downloads, 2u);
    EXPECT_TRUE(measured);
}

TEST(HttpErrorTexts, NetworkFaultsAreOffline) {
    struct Row {
        HttpFailureKind kind;
        std::string text;
    };
    // The prefix marks a failure of the connection or the transfer, whatever stage it struck. A
    // failure of kind Other keeps its reason unchanged, so it is not mistaken for a missing
    // network.
    const Row rows[] = {
        {HttpFailureKind::Connect, "OFFLINE: reason"}, {HttpFailureKind::Timeout, "OFFLINE: reason"},
        {HttpFailureKind::Send, "OFFLINE: reason"},    {HttpFailureKind::Body, "OFFLINE: reason"},
        {HttpFailureKind::Decode, "OFFLINE: reason"},  {HttpFailureKind::Other, "reason"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(describe_http_error({row.kind, "reason"}), row.text);
    }
}

}  // namespace
}  // namespace app::models
