/*
 * Fixes the exact JSON that command results turn into. Records of different types are filled by
 * position, passed through `to_json` and compared as whole strings, so the tests guard key names,
 * key order, escaping and the way missing values are written. Because members are given by
 * position, reordering the fields of a record changes what these rows mean, even where they still
 * compile.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

using namespace app;
using base::json::to_json;

TEST(CommandResults, PageScriptListIsByteExact) {
    // The first script has no mode and no sentences, which must give null and [] rather than
    // missing keys.
    const std::vector<PageScript> scripts = {{3, std::nullopt, {}},
                                             {4, "casual", {"First sentence.", "Second sentence."}}};
    EXPECT_EQ(to_json(scripts),
              R"([{"page":3,"mode":null,"sentences":[]},{"page":4,"mode":"casual","sentences":["First sentence.","Second sentence."]}])");
}

TEST(CommandResults, EveryRecordWritesEveryKeyInOrder) {
    nlohmann::json spec;
    // `t` is set before `a`, yet the rows expect `a` first: a json object sorts its keys, while
    // the records around it keep their own fixed order.
    spec["t"] = "bar";
    spec["a"] = 1.5;
    struct Row {
        const char* name;
        // Holds finished text because the records have different types; `to_json` runs while the
        // table is being built.
        std::string written;
        const char* expected;
    };
    // Optional members appear once empty and once filled where both forms matter. A page count of
    // 0 stays 0 and does not turn into null. Quotes, line feeds and tabs inside texts are escaped.
    // An absent optional result is the whole text null, while an empty list is [].
    const Row rows[] = {
        {"book without optional values", to_json(RecentBook{7, "Optics", std::nullopt, "Physics", "2026-01-02 10:00:00",
                                                            std::nullopt, std::nullopt, 120, std::nullopt, "pdf"}),
         R"({"id":7,"title":"Optics","mode":null,"category":"Physics","imported_at":"2026-01-02 10:00:00","last_studied_at":null,"source_sha256":null,"page_count":120,"overview":null,"format":"pdf"})"},
        {"book with every value", to_json(RecentBook{1, "T", "story", "C", "i", "l", "ab", 0, "O", "txt"}),
         R"({"id":1,"title":"T","mode":"story","category":"C","imported_at":"i","last_studied_at":"l","source_sha256":"ab","page_count":0,"overview":"O","format":"txt"})"},
        {"passage", to_json(PassageScript{5, 7, {"A."}}), R"({"page":5,"end_page":7,"sentences":["A."]})"},
        {"page diagram not tied to a sentence", to_json(PageDiagramItem{-2, "page", std::nullopt, std::nullopt, spec}),
         R"({"page":-2,"source":"page","sentence_index":null,"anchor":null,"spec":{"a":1.5,"t":"bar"}})"},
        {"page diagram tied to a sentence", to_json(PageDiagramItem{2, "answer", 4, "light", nullptr}),
         R"({"page":2,"source":"answer","sentence_index":4,"anchor":"light","spec":null})"},
        {"answer diagram", to_json(AnswerDiagramItem{9, 2, "Why?", "Because\n\"so\"", std::nullopt, spec, "now"}),
         R"({"id":9,"page":2,"question":"Why?","answer":"Because\n\"so\"","anchor":null,"spec":{"a":1.5,"t":"bar"},"created_at":"now"})"},
        {"study log", to_json(StudyLogEntry{"lesson", 1, 3, "s", "c"}),
         R"({"category":"lesson","start_page":1,"end_page":3,"summary":"s","completed_at":"c"})"},
        {"recent study", to_json(RecentStudyEntry{4, "T", "quiz", 1, 2, "s", "c"}),
         R"({"book_id":4,"title":"T","category":"quiz","start_page":1,"end_page":2,"summary":"s","completed_at":"c"})"},
        {"progress without sentence text", to_json(BookProgress{3, 0, std::nullopt}),
         R"({"page":3,"sentence_index":0,"sentence_text":null})"},
        {"source page", to_json(SourcePage{1, "Tab\there"}), R"({"page":1,"text":"Tab\there"})"},
        {"voice", to_json(VoiceOption{"af_heart", "Heart"}), R"({"id":"af_heart","label":"Heart"})"},
        {"device", to_json(DeviceIdentity{"d-1", "desk", "linux", "0.1.0"}),
         R"({"device_id":"d-1","name":"desk","os":"linux","app_version":"0.1.0"})"},
        {"absent optional result", to_json(std::optional<BookProgress>()), "null"},
        {"absent passage", to_json(std::optional<PassageScript>()), "null"},
        {"empty list", to_json(std::vector<RecentBook>{}), "[]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The comparison is by text and not by parsed JSON, since parsing would hide a change in
        // key order.
        EXPECT_EQ(row.written, row.expected);
    }
}
