// import_fixture.h: a dispatcher over a recording runtime on a real library file, with a narration
// context whose model is a loopback chat-completions server, tesseract as the OCR tool, the events
// kept (and seen as they are emitted), the diagnostic lines kept, and PDFs and text files made by
// the test. Lesson key points come from the stand-in until the narration layer makes them.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/detail/import.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "base/files.h"
#include "ingest/bundled_ocr.h"
#include "llm/llm.h"
#include "runtime/narration/context.h"
#include "store/store.h"
#include "testsupport/scan_fixtures.h"
#include "testsupport/testsupport.h"

namespace app::testing {

struct SeenEvent {
    std::string event;
    std::string payload;
    bool operator==(const SeenEvent&) const = default;
};

inline void PrintTo(const SeenEvent& e, std::ostream* os) { *os << e.event << " " << e.payload; }

// Keeps every event; `on_emit` sees each one on the emitting thread before it is kept.
class WatchedEvents final : public EventSink {
public:
    std::function<void(const SeenEvent&)> on_emit;  // set before any work starts

    void emit(std::string_view event, std::string payload) override {
        SeenEvent seen{std::string(event), std::move(payload)};
        if (on_emit) on_emit(seen);
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(seen));
    }
    std::vector<SeenEvent> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<SeenEvent> m_events;
};

// A reply of the chat-completions endpoint carrying `text` as one streamed piece.
inline testsupport::HttpReply model_reply(const std::string& text) {
    const nlohmann::json chunk = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
    return testsupport::HttpReply::sse({chunk.dump(), "[DONE]"});
}

// Lines of `words` words each, so a page holds as many words as a test needs.
inline std::vector<std::string> prose_lines(const std::string& topic, int lines) {
    std::vector<std::string> out;
    for (int i = 0; i < lines; ++i)
        out.push_back("The " + topic + " chapter explains how rivers carve valleys over many years.");
    return out;
}

// A born-digital PDF whose pages all carry readable text.
inline void make_text_pdf(const std::filesystem::path& path, int pages) {
    testsupport::PdfSpec spec;
    for (int i = 1; i <= pages; ++i) spec.pages.push_back({prose_lines("page " + std::to_string(i), 6)});
    testsupport::make_pdf(path, spec);
}

// A born-digital PDF whose font is renamed to a legacy Hindi font (a name of the same length, so
// every offset holds).
inline void make_renamed_font_pdf(const std::filesystem::path& path, const testsupport::PdfSpec& spec,
                                  const std::string& font_name, const std::string& legacy_name) {
    ASSERT_EQ(font_name.size(), legacy_name.size());
    const auto plain = path.parent_path() / (path.stem().string() + ".plain.pdf");
    testsupport::make_pdf(plain, spec);
    std::string bytes = base::read_file(plain).value();
    std::size_t renamed = 0;
    for (std::size_t at = bytes.find(font_name); at != std::string::npos; at = bytes.find(font_name, at)) {
        bytes.replace(at, legacy_name.size(), legacy_name);
        ++renamed;
    }
    ASSERT_GT(renamed, 0u);
    testsupport::write_text_file(path, bytes);
}

// Its text is figures only, which no conversion turns into Devanagari, so its pages read as
// unreadable until they are recognised.
inline void make_legacy_font_pdf(const std::filesystem::path& path, int pages = 1) {
    testsupport::PdfSpec spec;
    for (int i = 0; i < pages; ++i) spec.pages.push_back({{"12 34 56 78", std::to_string(90 + i) + " 12 34 56"}});
    make_renamed_font_pdf(path, spec, "DejaVuSans", "KrutiDev10");
}

// Pages of Hindi drawn in a Devanagari font that the file names as a legacy one.
inline void make_hindi_legacy_font_pdf(const std::filesystem::path& path, int pages) {
    testsupport::PdfSpec spec;
    for (int i = 0; i < pages; ++i) {
        testsupport::PdfPage page{{"भारत एक विशाल देश है"}};
        page.font = "Lohit Devanagari";
        page.font_size = 24;
        spec.pages.push_back(page);
    }
    make_renamed_font_pdf(path, spec, "Lohit-Devanagari", "Kruti-Devanagari");
}

class ImportTest : public ::testing::Test {
protected:
    ImportTest()
        : handle{state, models, events, credentials, {}, temp.path() / "data"},
          client(llm::new_llm_client({.base_url = model.base_url() + "/v1/",
                                      .access_token = "sk-test",
                                      .model = "gpt-4.1",
                                      .reasoning_effort = "none",
                                      .timeouts = {std::chrono::seconds(2), std::chrono::seconds(10),
                                                   std::chrono::seconds(10)}})),
          narration(context_for(temp / "data" / "study.sqlite3")) {
        ingest::set_ocr_resource_dir(testsupport::installed_ocr_tools().folder);
        handle.log = log_file;
        dispatcher.emplace(handle);
    }
    ~ImportTest() override {
        dispatcher.reset();
        std::fclose(log_file);
    }

    // A narration context over the library at `file`, its model the loopback server.
    std::shared_ptr<narration::NarrationContext> context_for(const std::filesystem::path& file) {
        return narration::new_narration_context({file, file.parent_path() / "audio", file.parent_path()}, nullptr,
                                                nullptr, client);
    }

    void SetUp() override { open_library(temp / "data" / "study.sqlite3"); }

    // Puts a recording runtime over a library at `file` in the slot.
    void open_library(const std::filesystem::path& file) {
        library = std::make_shared<LibraryLock>(store::open_library_db(file).value());
        auto fake = std::make_unique<RecordingRuntime>(library);
        if (narration->locations.library != file) narration = context_for(file);
        fake->narration = narration;
        runtime = fake.get();
        (void)state.replace(std::move(fake));
    }

    // Lets every command and background task end, then starts a fresh dispatcher.
    void drain() {
        dispatcher.reset();
        dispatcher.emplace(handle);
    }

    Answer call(std::string name, std::string args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        dispatcher->dispatch({std::move(name), PayloadKind::Json, std::move(args),
                              [promise](Answer answer) { promise->set_value(std::move(answer)); }});
        if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answered.get();
    }
    std::string reply(std::string name, std::string args) {
        Answer answer = call(std::move(name), std::move(args));
        return answer.ok ? answer.body : "error: " + answer.body;
    }
    std::string import(const std::filesystem::path& path) {
        return reply("import_document", nlohmann::json{{"path", path.string()}}.dump());
    }
    std::int64_t imported(const std::filesystem::path& path) {
        const std::string answer = import(path);
        try {
            return std::stoll(answer);
        } catch (...) {
            ADD_FAILURE() << "import of " << path << " answered " << answer;
            return 0;
        }
    }

    store::LibraryDb& db() { return library->db; }
    std::optional<std::string> setting(const std::string& key) { return store::get_setting(db(), key).value(); }
    std::vector<store::BookPage> pages(std::int64_t book) { return store::list_book_pages(db(), book).value(); }
    std::string query_text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db().handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        std::string out;
        if (sqlite3_step(statement) == SQLITE_ROW)
            if (const unsigned char* text = sqlite3_column_text(statement, 0))
                out = reinterpret_cast<const char*>(text);
        sqlite3_finalize(statement);
        return out;
    }
    int total_changes() { return sqlite3_total_changes(db().handle()); }

    // Everything the tasks wrote to their log so far.
    std::string log_text() {
        std::fflush(log_file);
        std::rewind(log_file);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log_file)) > 0;) out.append(buffer, n);
        std::fseek(log_file, 0, SEEK_END);
        return out;
    }

    // The model answers each request with the text `answer` gives for it.
    void model_answers(std::function<std::string(const testsupport::HttpRequest&)> answer) {
        model.route("POST", "/v1/chat/completions",
                    [answer](const testsupport::HttpRequest& request) { return model_reply(answer(request)); });
    }

    testsupport::TempDir temp;
    testsupport::LoopbackServer model;
    AppState state;
    ModelsState models;
    WatchedEvents events;
    MemoryCredentialStore credentials;
    std::FILE* log_file = std::tmpfile();
    AppHandle handle;
    std::shared_ptr<llm::LlmClient> client;
    std::shared_ptr<narration::NarrationContext> narration;
    SharedLibrary library;
    RecordingRuntime* runtime = nullptr;
    std::optional<Dispatcher> dispatcher;
};

}  // namespace app::testing
