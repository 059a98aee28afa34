// cloud_bench: two cloud commands through the dispatcher beside the bare hashing of what they read,
// by `openssl dgst -sha256` (the same SHA-256 code the program uses).
//   - cloud_book_digest of a 1,000-page book with scripts and history, beside `openssl dgst` of the
//     book's snapshot text written to a file; then the digest's time split into the library open
//     and export (the snapshot the digest is of) and the digest's own part, writing the snapshot
//     text and hashing it, which is set beside `openssl dgst` of the same bytes;
//   - cloud_audio_list over 500 clips of 200 KB, beside `openssl dgst` of the same 500 files.
// Each figure is the median of several runs with a warm page cache. `openssl dgst` of an empty file
// shows the tool's own start-up, which every figure of it includes. Build in Release (for example
// build/bench) for meaningful figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "base/files.h"
#include "store/snapshot.h"
#include "testsupport/testsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int runs = 15;

template <class T>
T must(base::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().render());
    return std::move(*result);
}
void must(base::Result<void> result) {
    if (!result) throw std::runtime_error(result.error().render());
}

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <class Work>
double time_ms(Work&& work) {
    std::vector<double> samples;
    work();  // warms the page cache and the library
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(samples);
}

// Runs `openssl dgst -sha256` on the files, its output discarded; fails when it does.
void openssl_dgst(const std::vector<std::string>& files) {
    std::vector<char*> argv;
    std::vector<std::string> copies = {"openssl", "dgst", "-sha256"};
    copies.insert(copies.end(), files.begin(), files.end());
    for (auto& f : copies) argv.push_back(f.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("openssl could not start");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl dgst failed");
}

struct Fixture {
    Fixture() {
        library = std::make_shared<app::LibraryLock>(must(store::open_library_db(temp / "study.sqlite3")));
        (void)state.replace(std::make_unique<app::RecordingRuntime>(library));
    }
    std::string call(const std::string& name, const std::string& args) {
        auto promise = std::make_shared<std::promise<app::Answer>>();
        auto answered = promise->get_future();
        dispatcher.dispatch(
            {name, app::PayloadKind::Json, args, [promise](app::Answer a) { promise->set_value(std::move(a)); }});
        app::Answer answer = answered.get();
        if (!answer.ok) throw std::runtime_error(name + ": " + answer.body);
        return answer.body;
    }
    store::LibraryDb& db() { return library->db; }

    testsupport::TempDir temp;
    app::SharedLibrary library;
    app::AppState state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    app::AppHandle handle{state, models, events, credentials, {}, temp.path()};
    app::Dispatcher dispatcher{handle};
};

std::int64_t make_book(Fixture& f, const std::string& name, int pages, int sentences_per_page) {
    std::vector<std::string> texts;
    for (int i = 0; i < pages; ++i) {
        std::string text = "Page " + std::to_string(i + 1) + ". ";
        while (text.size() < 3000)
            text += "The river carries the lesson of page " + std::to_string(i + 1) + " to the sea. ";
        texts.push_back(text.substr(0, 3000));
    }
    std::vector<store::BookSection> sections;
    for (int i = 0; i * 20 < pages; ++i)
        sections.push_back({i % 3 == 0 ? "chapter" : "lesson", "Part " + std::to_string(i), i * 20 + 1,
                            std::min(pages, i * 20 + 20)});
    const fs::path source = f.temp / (name + ".txt");
    testsupport::write_text_file(source, name);
    const std::int64_t book = must(store::import_book(f.db(), name, source.string(), "txt", texts, sections));
    for (int i = 1; i <= pages; ++i) {
        std::vector<std::string> sentences;
        std::string text;
        for (int s = 0; s < sentences_per_page; ++s) {
            sentences.push_back("Sentence " + std::to_string(s) + " of page " + std::to_string(i) +
                                " explains how water shapes the land over many years.");
            text += sentences.back() + " ";
        }
        const std::int64_t page = must(store::find_page_id(f.db(), book, i));
        must(store::save_page_script(f.db(), page, "brief_page_v3", text, sentences));
    }
    return book;
}

}  // namespace

int main() {
    try {
        Fixture f;

        // A 1,000-page book with a script on every page, a position and 200 history entries.
        const std::int64_t book = make_book(f, "digest", 1000, 12);
        must(store::save_position(f.db(), book, 500, 3));
        for (int i = 0; i < 200; ++i)
            must(store::add_study_log(f.db(), book, i + 1, i + 3, "Studied part " + std::to_string(i)));
        const std::string book_args = R"({"bookId":)" + std::to_string(book) + "}";
        const std::string snapshot = f.call("cloud_book_snapshot", book_args);
        const fs::path snapshot_file = f.temp / "snapshot.json";
        testsupport::write_text_file(snapshot_file, snapshot);
        const fs::path empty_file = f.temp / "empty";
        testsupport::write_text_file(empty_file, "");
        const double start_up_ms = time_ms([&] { openssl_dgst({empty_file.string()}); });
        std::printf("openssl dgst -sha256 of an empty file (the tool's start-up): %.2f ms\n", start_up_ms);

        const double digest_ms = time_ms([&] { (void)f.call("cloud_book_digest", book_args); });
        const double digest_sum_ms = time_ms([&] { openssl_dgst({snapshot_file.string()}); });
        std::printf("cloud_book_digest, 1,000 pages (%.1f MB snapshot): %.2f ms; openssl dgst of the snapshot: %.2f "
                    "ms; ratio %.2f\n",
                    snapshot.size() / 1e6, digest_ms, digest_sum_ms, digest_ms / digest_sum_ms);
        // Where the digest's time goes: the store's export on a connection of its own, then the
        // digest's own writing and hashing of the snapshot.
        const fs::path db_file = f.temp / "study.sqlite3";
        const double export_ms = time_ms([&] {
            store::LibraryDb own = must(store::open_library_db(db_file));
            (void)must(store::export_book_snapshot(own, book));
        });
        const store::SyncBook exported = must(store::export_book_snapshot(f.db(), book));
        const double write_hash_ms = time_ms([&] { (void)base::sha256_hex(store::serialize_sync_book(exported)); });
        std::printf("  of which: open and export %.2f ms (%.0f%% of the digest); write and hash %.2f ms\n", export_ms,
                    100.0 * export_ms / digest_ms, write_hash_ms);
        std::printf("  the digest's own part (write and hash) %.2f ms; openssl dgst of the same bytes %.2f ms; "
                    "ratio %.2f\n",
                    write_hash_ms, digest_sum_ms, write_hash_ms / digest_sum_ms);

        // 500 clips of 200 KB: 50 pages of 10 cached sentences.
        const std::int64_t clips_book = make_book(f, "clips", 50, 10);
        std::mt19937 random(47);
        std::vector<std::string> files;
        const fs::path folder = f.temp / "audio";
        fs::create_directories(folder);
        for (int page = 1; page <= 50; ++page) {
            const std::int64_t page_id = must(store::find_page_id(f.db(), clips_book, page));
            for (int s = 0; s < 10; ++s) {
                std::string clip(200 * 1000, '\0');
                for (char& c : clip) c = static_cast<char>(random());
                const fs::path path = folder / (std::to_string(page) + "-" + std::to_string(s) + ".wav");
                testsupport::write_text_file(path, clip);
                must(store::put_cached_audio_path(f.db(), page_id, "brief_page_v3", s, "af_heart", path.string()));
                files.push_back(path.string());
            }
        }
        const std::string clips_args = R"({"bookId":)" + std::to_string(clips_book) + "}";
        const double list_ms = time_ms([&] { (void)f.call("cloud_audio_list", clips_args); });
        const double list_sum_ms = time_ms([&] { openssl_dgst(files); });
        std::printf("cloud_audio_list, 500 clips of 200 KB: %.2f ms; openssl dgst of the same files: %.2f ms; "
                    "ratio %.2f\n",
                    list_ms, list_sum_ms, list_ms / list_sum_ms);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloud_bench: %s\n", e.what());
        return 1;
    }
}
