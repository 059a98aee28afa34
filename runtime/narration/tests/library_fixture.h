// library_fixture.h: a real library file in a temporary folder, books imported into it, and the
// loopback chat-completions endpoint the outline tests talk to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "llm/llm.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace store {
inline void PrintTo(const BookSection& s, std::ostream* os) {
    *os << "{" << s.kind << ", \"" << s.title << "\", " << s.start_page << "-" << s.end_page << "}";
}
}  // namespace store

namespace narration_test {

// Waits for a condition another thread makes true, looking every 2 ms; false after two minutes.
template <class Condition>
bool eventually(Condition condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// English prose of about forty words, under 250 characters; the language guesser reads it as "en".
inline constexpr std::string_view english_page =
    "The river carries water from the hills to the sea, and along the way it shapes the valley, feeds the "
    "fields and gives the towns on its banks their drinking water every day of the year.";
// Hindi prose of more than twenty words.
inline constexpr std::string_view hindi_page =
    "भारत एक विशाल देश है। यहाँ अनेक भाषाएँ बोली जाती हैं और हर राज्य की अपनी संस्कृति है। नदियाँ पहाड़ों से "
    "निकलकर मैदानों में बहती हैं और किसानों को खेती के लिए पानी देती हैं।";

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::open_library_db(library_path());
        ASSERT_TRUE(opened) << opened.error().render();
        db.emplace(std::move(*opened));
    }

    std::filesystem::path library_path() const { return dir / "study.sqlite3"; }

    // A book whose source is `source` (a text file written here when it does not exist yet).
    std::int64_t add_book(const std::vector<std::string>& texts, const std::vector<store::BookSection>& sections = {},
                          std::filesystem::path source = {}) {
        if (source.empty()) source = dir / ("book" + std::to_string(++m_books) + ".txt");
        if (!std::filesystem::exists(source)) testsupport::write_text_file(source, "source " + source.string());
        const std::string extension = source.extension().string();
        auto id = store::import_book(*db, "Book", source.string(), extension.empty() ? "txt" : extension.substr(1),
                                     texts, sections);
        EXPECT_TRUE(id) << id.error().render();
        return id ? *id : 0;
    }

    std::vector<store::BookPage> pages(std::int64_t book) {
        auto listed = store::list_book_pages(*db, book);
        EXPECT_TRUE(listed) << listed.error().render();
        return listed ? *listed : std::vector<store::BookPage>{};
    }

    std::optional<std::string> setting(const std::string& key) {
        auto value = store::get_setting(*db, key);
        EXPECT_TRUE(value) << value.error().render();
        return value ? *value : std::nullopt;
    }

    void put(const std::string& key, const std::string& value) { ASSERT_TRUE(store::put_setting(*db, key, value)); }

    std::string page_text(std::int64_t book, std::int64_t ordinal) {
        auto rows = store::list_book_pages_in_range(*db, book, ordinal, ordinal);
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && rows->size() == 1 ? rows->front().text : std::string();
    }

    testsupport::TempDir dir;
    std::optional<store::LibraryDb> db;

private:
    int m_books = 0;
};

// A chat-completions reply streaming `text` as one piece.
inline testsupport::HttpReply chat_reply(std::string_view text) {
    std::string event = R"({"choices":[{"index":0,"delta":{"content":)";
    base::json::write_string(event, text);
    event += "}}]}";
    return testsupport::HttpReply::sse({event, "[DONE]"});
}

inline std::shared_ptr<llm::LlmClient> client_for(const testsupport::LoopbackServer& server) {
    using namespace std::chrono_literals;
    return llm::new_llm_client({.base_url = server.base_url() + "/v1",
                                .access_token = "sk-test",
                                .model = "gpt-4.1",
                                .reasoning_effort = "none",
                                .timeouts = {.connect = 2000ms, .response_head = 10000ms, .body = 20000ms}});
}

// The request body of a recorded chat request, parsed.
inline nlohmann::json request_json(const testsupport::HttpRequest& request) {
    return nlohmann::json::parse(request.body);
}

}  // namespace narration_test
