// `download_models` and `models_status` through the dispatcher, with a test manifest whose assets
// a loopback model host serves: one run per process, the outcome kept for the status, the events.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch/tests/harness.h"
#include "app/models/models.h"
#include "base/files.h"
#include "base/json.h"

namespace app::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Repeats a run of 19 characters that begins at `salt`: 'a' gives a to s, then a again. Different
// salts give assets different bytes and so different hashes.
std::string content_of(std::size_t size, char salt) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(salt + i % 19);
    return out;
}

// The id also names the URL path, the label and the destination file. It goes into the manifest
// JSON unescaped, so it must hold no quotes or backslashes.
struct TestAsset {
    std::string id;
    std::string content;
    std::string check;  // default: "installed/{id}.bin"
};

class ModelCommandsTest : public DispatchTest {
protected:
    // The manifest is set through free functions and outlives the fixture. Without this a later
    // test in the same process would still see the test assets instead of the embedded ones.
    ~ModelCommandsTest() override { models::use_embedded_manifest(); }

    void use_manifest(const std::vector<TestAsset>& assets) { use_manifest(assets, server); }
    // Hash and size are taken from `content`, so a route serving the same asset matches the
    // manifest. An asset "voice" of 500 bytes gets the path /files/voice, "bytes":500 and the
    // destination installed/voice.bin.
    void use_manifest(const std::vector<TestAsset>& assets, const testsupport::LoopbackServer& host) {
        std::string text = R"({"_comment":"test","version":3,"assets":[)";
        for (std::size_t i = 0; i < assets.size(); ++i) {
            const auto& a = assets[i];
            const std::string dest = "installed/" + a.id + ".bin";
            text += (i ? "," : "") + std::string(R"({"id":")") + a.id + R"(","label":"Label )" + a.id +
                    R"(","detail":"Detail )" + a.id + R"(","url":")" + host.base_url() + "/files/" + a.id +
                    R"(","sha256":")" + base::sha256_hex(a.content) + R"(","bytes":)" +
                    std::to_string(a.content.size()) + R"(,"kind":"file","dest":")" + dest + R"(","check":")" +
                    (a.check.empty() ? dest : a.check) + R"("})";
        }
        // An ASSERT in a helper leaves only the helper: if the manifest is refused, the test has
        // failed but its body still runs on.
        ASSERT_TRUE(models::use_test_manifest(text + "]}"));
    }

    // Cuts the content into chunks of at most 1000 bytes, each with the same `gap`: 3000 bytes
    // make 3 chunks. The route holds its own copy of the content, so it does not depend on the
    // asset's lifetime.
    static void serve(testsupport::LoopbackServer& host, const TestAsset& a, std::chrono::milliseconds gap = 0ms) {
        host.route("GET", "/files/" + a.id, [content = a.content, gap](const HttpRequest&) {
            HttpReply reply;
            for (std::size_t at = 0; at < content.size(); at += 1000) reply.chunks.push_back({content.substr(at, 1000), gap});
            return reply;
        });
    }

    // The callback shares ownership of the promise, which therefore lives until the answer arrives
    // although this function has long returned. The callback must run just once: a second
    // set_value throws.
    std::future<Answer> call_async(std::string name) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        dispatcher.dispatch(Invocation{std::move(name), PayloadKind::Json, "{}",
                                       [promise](Answer answer) { promise->set_value(std::move(answer)); }});
        return answered;
    }

    // The time limit turns a lost answer into a failed comparison instead of a hang. get() empties
    // the future, so call this once per future.
    static std::string text_of(std::future<Answer>& answer) {
        if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
        Answer a = answer.get();
        return a.ok ? a.body : "error: " + a.body;
    }

    // Waits until the kept progress report satisfies `ready`.
    bool wait_for_progress(const std::function<bool(const DownloadProgress&)>& ready) {
        // Looks about every 5 ms for up to 30 s. It sees only the latest report, so `ready` should
        // describe a state that lasts, not a phase that may pass between two looks.
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            {
                // Held for the look alone and released before the sleep, so the download can go on
                // storing reports. `ready` runs under this lock and must not take models.mutex
                // itself.
                std::lock_guard lock(models.mutex);
                if (models.last_progress && ready(*models.last_progress)) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::string models_dir_json() { return base::json::to_json((temp.path() / "data" / "models").string()); }

    testsupport::LoopbackServer server;
};

TEST_F(ModelCommandsTest, TheStatusOfTheEmbeddedManifestBeforeAnyRun) {
    // The six sizes add up to 509785987, and with nothing installed the missing bytes equal the
    // total. The middle dot's two bytes sit in an ordinary literal because raw literals leave
    // escapes undecoded.
    EXPECT_EQ(reply("models_status"),
              R"({"ready":false,"total_bytes":509785987,"missing_bytes":509785987,"items":[)"
              R"({"id":"tts-velmora","label":"Narrator voice","detail":"Narrator voice","bytes":8462503,"present":false},)"
              R"({"id":"tts-runtime","label":"Voice engine","detail":"ONNX Runtime","bytes":125194303,"present":false},)"
              R"({"id":"vad","label":"Voice detection","detail":"Silero )"
              "\xC2\xB7"
              R"( knows when you start and stop talking","bytes":643854,"present":false},)"
              R"({"id":"stt-multilingual-0","label":"Multilingual speech recognition","detail":"Understands spoken )"
              R"(questions in multiple languages","bytes":112442483,"present":false},)"
              R"({"id":"stt-multilingual-1","label":"Multilingual speech recognition","detail":"Understands spoken )"
              R"(questions in multiple languages","bytes":262226114,"present":false},)"
              R"({"id":"stt-multilingual-2","label":"Multilingual speech recognition","detail":"Understands spoken )"
              R"(questions in multiple languages","bytes":816730,"present":false}],)"
              R"("progress":null,"running":false,"error":null,"dir":)" +
                  models_dir_json() + "}");

    // Without a data folder there is no record, only the resolver's error.
    handle.data_folder = base::fail("The data folder is unknown: HOME is not set");
    EXPECT_EQ(reply("models_status"), "error: The data folder is unknown: HOME is not set");
    EXPECT_EQ(reply("download_models"), "error: The data folder is unknown: HOME is not set");
    EXPECT_FALSE(models.running.load());
}

TEST_F(ModelCommandsTest, NothingMissingAnswersNullWithoutAnEvent) {
    const TestAsset voice{"voice", content_of(500, 'a')};
    use_manifest({voice});
    // The file lies at the asset's check path with the manifest's own content, so the run has
    // nothing to fetch: no request, no event, no .partial folder.
    testsupport::write_text_file(temp / "data" / "models" / "installed" / "voice.bin", voice.content);
    EXPECT_EQ(reply("download_models"), "null");
    EXPECT_TRUE(events.emitted().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(temp / "data" / "models" / ".partial"));
    EXPECT_TRUE(reply("models_status").starts_with(R"({"ready":true,"total_bytes":500,"missing_bytes":0,)"));
}

TEST_F(ModelCommandsTest, AFailedRunIsKeptForTheStatusAndTheNextRunClearsIt) {
    const TestAsset first{"first", content_of(3000, 'a')};
    const TestAsset second{"second", content_of(2000, 'k')};
    use_manifest({first, second});
    serve(server, first);
    std::atomic<bool> published{false};
    // Answers 404 until `published` is set, so the same manifest fails in the first run, after
    // `first` is installed, and succeeds in the second.
    server.route("GET", "/files/second", [&published, content = second.content](const HttpRequest&) {
        return published.load() ? HttpReply::text(200, content) : HttpReply::text(404, "not here");
    });

    const std::string failure = "HTTP 404 Not Found for " + server.base_url() + "/files/second";
    EXPECT_EQ(reply("download_models"), "error: " + failure);

    std::vector<std::string> phases;
    for (const auto& e : events.emitted()) {
        EXPECT_EQ(e.event, "models:progress");
        const auto report = nlohmann::json::parse(e.payload);
        const std::string seen = report["id"].get<std::string>() + " " + report["phase"].get<std::string>();
        // Only neighbours are merged: many download reports in a row count as one entry, while a
        // phase that came back later would show up again.
        if (phases.empty() || phases.back() != seen) phases.push_back(seen);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"first download", "first verify", "first extract", "first done"}));
    // The overall total of 5000 is 3000 + 2000, as both assets were missing when the run began.
    // This text must be both the last event and the progress the status keeps.
    const std::string last_report =
        R"({"id":"first","phase":"done","received":3000,"total":3000,"overall_received":3000,"overall_total":5000,"bytes_per_sec":0})";
    EXPECT_EQ(events.emitted().back().payload, last_report);

    EXPECT_EQ(reply("models_status"),
              R"({"ready":false,"total_bytes":5000,"missing_bytes":2000,"items":[)"
              R"({"id":"first","label":"Label first","detail":"Detail first","bytes":3000,"present":true},)"
              R"({"id":"second","label":"Label second","detail":"Detail second","bytes":2000,"present":false}],)"
              R"("progress":)" +
                  last_report + R"(,"running":false,"error":)" + base::json::to_json(failure) +
                  R"(,"dir":)" + models_dir_json() + "}");

    published.store(true);
    EXPECT_EQ(reply("download_models"), "null");
    // The second run counts only what it had to fetch: its overall total is 2000, not 5000,
    // because `first` stayed installed. Its success also puts the kept error back to null.
    EXPECT_EQ(reply("models_status"),
              R"({"ready":true,"total_bytes":5000,"missing_bytes":0,"items":[)"
              R"({"id":"first","label":"Label first","detail":"Detail first","bytes":3000,"present":true},)"
              R"({"id":"second","label":"Label second","detail":"Detail second","bytes":2000,"present":true}],)"
              R"("progress":{"id":"second","phase":"done","received":2000,"total":2000,"overall_received":2000,)"
              R"("overall_total":2000,"bytes_per_sec":0},"running":false,"error":null,"dir":)" +
                  models_dir_json() + "}");
}

TEST_F(ModelCommandsTest, ASecondCallerWaitsForTheRunningDownloadAndGetsItsAnswer) {
    struct Row {
        const char* name;
        bool cancel;
        std::string answer;
    };
    const Row rows[] = {
        {"cancelled", true, "error: CANCELLED: download stopped"},
        {"finished", false, "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::LoopbackServer host;
        std::filesystem::remove_all(temp / "data");
        const TestAsset quick{"quick", content_of(1000, 'a')};
        const TestAsset slow{"slow", content_of(60'000, 'k')};
        use_manifest({quick, slow}, host);
        serve(host, quick);
        // 60000 bytes make 60 chunks with a 25 ms gap each, which leaves time for the second call,
        // the status and the cancel to land inside the run.
        serve(host, slow, 25ms);
        {
            // Without the reset, an old report on `slow` could satisfy the wait below before this
            // row's run has got that far.
            std::lock_guard lock(models.mutex);
            models.last_progress.reset();  // the report the last row left
        }

        auto first = call_async("download_models");
        // Bytes received for `slow` mean that `quick` is done and the transfer is under way, so
        // the next call meets a running download.
        ASSERT_TRUE(wait_for_progress([](const DownloadProgress& p) { return p.id == "slow" && p.received > 0; }));
        auto second = call_async("download_models");
        // While the run goes on, the status already sees what it installed.
        const std::string status = reply("models_status");
        EXPECT_NE(status.find(R"({"id":"quick","label":"Label quick","detail":"Detail quick","bytes":1000,"present":true})"),
                  std::string::npos)
            << status;
        EXPECT_NE(status.find(R"("running":true,"error":null)"), std::string::npos) << status;
        if (row.cancel) {
            EXPECT_EQ(reply("cancel_model_download"), "null");
        }

        EXPECT_EQ(text_of(first), row.answer);
        EXPECT_EQ(text_of(second), row.answer);
        EXPECT_FALSE(models.running.load());
        std::size_t slow_requests = 0;
        for (const auto& request : host.requests()) slow_requests += request.path == "/files/slow";
        EXPECT_EQ(slow_requests, 1u);  // the waiting caller sent nothing
    }
}

TEST_F(ModelCommandsTest, AnAssetBesideTheExecutableIsPresentWhileDirNamesTheDataFolder) {
    // The process id keeps test processes that share one build folder out of each other's files.
    const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "models" /
                                         ("status-test-" + std::to_string(::getpid()));
    testsupport::write_text_file(beside / "voice.bin", "voice");
    // Here the check path differs from the destination: the file exists only beside the
    // executable, and nothing lies at installed/voice.bin in the data folder.
    use_manifest({{"voice", "voice", beside.filename().string() + "/voice.bin"}});
    const std::string status = reply("models_status");
    std::error_code ignored;
    std::filesystem::remove_all(beside, ignored);
    // Plain remove deletes the models folder only when it is empty, so other content in it
    // survives, and `ignored` takes the refusal.
    std::filesystem::remove(beside.parent_path(), ignored);
    EXPECT_EQ(status, R"({"ready":true,"total_bytes":5,"missing_bytes":0,"items":[)"
                      R"({"id":"voice","label":"Label voice","detail":"Detail voice","bytes":5,"present":true}],)"
                      R"("progress":null,"running":false,"error":null,"dir":)" +
                          models_dir_json() + "}");
}

}  // namespace
}  // namespace app::testing
