// The page script, passage script, source text and teaching range commands on a real library file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/tests/library_fixture.h"

namespace app::testing {
namespace {

// Drives four read commands through reply and compares the full answer text, so field order and
// spacing count too. Each test first stores books, scripts, range ends or a mode, then sends JSON
// arguments, mostly built by book_args. Scripts and range ends are stored apart, both under a mode
// key such as brief_page_v3, and the passage lookup finds a pair only when both use the same key.
// The two row tables make a new book for each row, so one row's data cannot answer for another.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// The rest is pasted in as raw JSON members without braces. It must not be empty, or the comma
// before it would leave invalid JSON. With book 3 and "page":2 the result is
// {"bookId":3,"page":2}.
std::string book_args(std::int64_t book, const std::string& rest) {
    return R"({"bookId":)" + std::to_string(book) + "," + rest + "}";
}

class ScriptCommandsTest : public LibraryTest {
protected:
    // The range end of the script stored at that page, under the key the command reads.
    void put_end(std::int64_t book, std::int64_t ordinal, const std::string& value,
                 const std::string& mode_key = "brief_page_v3") {
        // The key holds the page row's id, not its ordinal, so a page outside the book's normal
        // run has to be inserted before its end is stored. The value goes in as raw text, which
        // lets the rows store ends that are not integers.
        put("teaching_source_end_" + std::to_string(page_id(book, ordinal)) + "_" + mode_key, value);
    }
};

TEST_F(ScriptCommandsTest, EveryCommandNeedsARuntimeAndAnUnmarkedLibrary) {
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"page_script", R"({"bookId":1,"startPage":1,"endPage":2})"},
        {"cached_passage_script", R"({"bookId":1,"page":1})"},
        {"source_pages", R"({"bookId":1,"startPage":1,"endPage":2})"},
        {"teaching_source_range", R"({"bookId":1,"page":1})"},
    };
    // The runtime is still in place here, so the lock error can only come from this mark.
    library->failed = true;
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Library lock failed");
    }
    (void)state.replace(nullptr);
    // The library is still marked as failed, yet the answer changes, which fixes the order of the
    // checks: the runtime first, then the library.
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Start the runtime first.");
    }
}

TEST_F(ScriptCommandsTest, PageScriptAnswersTheBooksPagesOfTheRangeWithTheModeAskedFor) {
    const std::int64_t book = add_book("rivers", 3);
    save_script(book, 2, "brief_page_v3", {"Rivers bend.", "They carry silt."});
    save_script(book, 3, "deep", {"Deep only."});
    // The range 0 to 5 yields only pages 1 to 3, which exist. The word "casual" is answered as the
    // key brief_page_v3, and page 3 stays empty because its only script is stored under "deep".
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":0,"endPage":5,"mode":"casual")")),
              R"([{"page":1,"mode":"brief_page_v3","sentences":[]},)"
              R"({"page":2,"mode":"brief_page_v3","sentences":["Rivers bend.","They carry silt."]},)"
              R"({"page":3,"mode":"brief_page_v3","sentences":[]}])");
    // A range that runs backwards is an empty list and not an error, and so is a range in a book
    // that does not exist.
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":3,"endPage":1,"mode":"brief")")), "[]");
    EXPECT_EQ(reply("page_script", book_args(book + 1, R"("startPage":1,"endPage":3,"mode":"brief")")), "[]");
    // The widest range there is: counting its pages as end - start + 1 would overflow 64 bits. No
    // mode is sent or stored, so the mode is null.
    const std::string whole_range = R"("startPage":-9223372036854775808,"endPage":9223372036854775807)";
    EXPECT_EQ(reply("page_script", book_args(book, whole_range)),
              R"([{"page":1,"mode":null,"sentences":[]},{"page":2,"mode":null,"sentences":[]},)"
              R"({"page":3,"mode":null,"sentences":[]}])");
}

TEST_F(ScriptCommandsTest, PageScriptWithoutAModeReadsTheBooksStoredMode) {
    const std::int64_t book = add_book("rivers", 2);
    save_script(book, 1, "brief_page_v3", {"Stored brief."});
    // No stored mode: every page without a mode, whatever scripts exist.
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":1,"endPage":2,"mode":null)")),
              R"([{"page":1,"mode":null,"sentences":[]},{"page":2,"mode":null,"sentences":[]}])");
    // Once the mode is stored, the same script that was passed over above is found. Leaving the
    // mode out and sending null both fall back to this setting.
    ASSERT_TRUE(store::set_book_mode(db(), book, "brief_page_v3"));
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":1,"endPage":2)")),
              R"([{"page":1,"mode":"brief_page_v3","sentences":["Stored brief."]},)"
              R"({"page":2,"mode":"brief_page_v3","sentences":[]}])");
}

TEST_F(ScriptCommandsTest, AWordThatNamesNoStyleReadsDetailedScripts) {
    const std::int64_t book = add_book("rivers", 1);
    save_script(book, 1, "detailed_page_v1", {"In detail."});
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":1,"endPage":1,"mode":"xyz")")),
              R"([{"page":1,"mode":"detailed_page_v1","sentences":["In detail."]}])");
    // The passage command falls back to the same key. No range end is stored, so the passage ends
    // on its own page.
    EXPECT_EQ(reply("cached_passage_script", book_args(book, R"("page":1,"mode":"xyz")")),
              R"({"page":1,"end_page":1,"sentences":["In detail."]})");
}

TEST_F(ScriptCommandsTest, AStoreFailureIsAnsweredWithItsOwnMessage) {
    const std::int64_t book = add_book("rivers", 1);
    save_script(book, 1, "brief_page_v3", {"One."});
    // The page and its script are stored before the table goes, so the read runs into SQLite's own
    // error, whose text must come through after the prefix.
    sql("DROP TABLE script_sentence");
    EXPECT_EQ(reply("page_script", book_args(book, R"("startPage":1,"endPage":1,"mode":"brief")")),
              "error: no such table: script_sentence");
}

// Each row runs on a book of its own with 20 pages (and page int64 max where the row says so).
struct PassageRow {
    const char* name;
    // One stored page of the row. The end is raw text, and nullopt writes no range end at all,
    // which differs from writing one that cannot be read.
    struct Script {
        std::int64_t page;
        std::vector<std::string> sentences;  // empty: no script, only the range end
        std::optional<std::string> end;
    };
    std::vector<Script> scripts;
    const char* mode;  // the word sent; nullptr: none, the book's stored brief mode
    std::int64_t page;
    // The exact answer, where "null" is the JSON null for no passage found.
    const char* expected;
};

TEST_F(ScriptCommandsTest, CachedPassageScriptFindsTheNearestScriptThatCoversThePage) {
    // In brief mode the search goes from the asked page back at most nine pages and takes the
    // first script whose end reaches that page. For page 14 it covers 14 down to 5, so a script at
    // 5 is found and one at 4 is not. "+16" reads as 16, but "1.5e1" and " 15" count as absent and
    // cover nothing beyond their own page. In "deep" only the asked page counts and its stored end
    // is ignored: 20 is answered as 14. The smallest and largest pages would overflow under
    // careless stepping.
    const PassageRow rows[] = {
        {"a range at 12 ending at 15 covers 14", {{12, {"Twelve."}, "15"}}, "brief", 14,
         R"({"page":12,"end_page":15,"sentences":["Twelve."]})"},
        {"the book's stored mode is used without a word", {{12, {"Twelve."}, "15"}}, nullptr, 14,
         R"({"page":12,"end_page":15,"sentences":["Twelve."]})"},
        {"page 14's own script wins", {{12, {"Twelve."}, "15"}, {14, {"Fourteen."}, std::nullopt}}, "brief", 14,
         R"({"page":14,"end_page":14,"sentences":["Fourteen."]})"},
        {"page 13 ending at 14 wins over 12", {{12, {"Twelve."}, "15"}, {13, {"Thirteen."}, "14"}}, "brief", 14,
         R"({"page":13,"end_page":14,"sentences":["Thirteen."]})"},
        {"a range end without a script is passed over", {{12, {"Twelve."}, "15"}, {13, {}, "20"}}, "brief", 14,
         R"({"page":12,"end_page":15,"sentences":["Twelve."]})"},
        {"an end of 13 does not cover 14", {{12, {"Twelve."}, "13"}}, "brief", 14, "null"},
        {"an end that is no integer counts as absent", {{12, {"Twelve."}, "1.5e1"}, {11, {"Eleven."}, " 15"}},
         "brief", 14, "null"},
        {"the page's own end is used as stored", {{14, {"Fourteen."}, "+16"}}, "brief", 14,
         R"({"page":14,"end_page":16,"sentences":["Fourteen."]})"},
        {"the page's own unreadable end is the page", {{14, {"Fourteen."}, "sixteen"}}, "brief", 14,
         R"({"page":14,"end_page":14,"sentences":["Fourteen."]})"},
        {"nine pages back is the limit", {{5, {"Five."}, "20"}}, "brief", 14,
         R"({"page":5,"end_page":20,"sentences":["Five."]})"},
        {"ten pages back is not seen", {{4, {"Four."}, "20"}}, "brief", 14, "null"},
        {"page 6 looks back to page 1", {{1, {"One."}, "6"}}, "brief", 6,
         R"({"page":1,"end_page":6,"sentences":["One."]})"},
        {"a non-brief mode never looks back", {{13, {"Deep thirteen."}, "15"}}, "deep", 14, "null"},
        {"a non-brief mode reads its own page", {{14, {"Deep fourteen."}, "20"}}, "deep", 14,
         R"({"page":14,"end_page":14,"sentences":["Deep fourteen."]})"},
        {"page 0", {{1, {"One."}, "6"}}, "brief", 0, "null"},
        {"a negative page", {{1, {"One."}, "6"}}, "brief", -3, "null"},
        {"the smallest page", {{1, {"One."}, "6"}}, "brief", int64_min, "null"},
        {"the largest page", {{int64_max, {"Far."}, "9223372036854775807"}}, "brief", int64_max,
         R"({"page":9223372036854775807,"end_page":9223372036854775807,"sentences":["Far."]})"},
    };
    int number = 0;
    for (const PassageRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book("book" + std::to_string(++number), 20);
        // The row without a word needs this stored mode. The "deep" rows also show that a word
        // sent with the command wins over it.
        ASSERT_TRUE(store::set_book_mode(db(), book, "brief_page_v3"));
        // Scripts and ends must be stored under the key that the sent word leads to: "brief" reads
        // brief_page_v3, while "deep" is its own key.
        const std::string mode_key = row.mode && std::string(row.mode) == "deep" ? "deep" : "brief_page_v3";
        for (const auto& script : row.scripts) {
            // add_book made pages 1 to 20 only, so a page beyond them needs its row before a
            // script or an end can be attached to it.
            if (script.page > 20)
                sql("INSERT INTO page(book_id,ordinal,text) VALUES (" + std::to_string(book) + "," +
                    std::to_string(script.page) + ",'Far away.')");
            if (!script.sentences.empty()) save_script(book, script.page, mode_key, script.sentences);
            if (script.end) put_end(book, script.page, *script.end, mode_key);
        }
        // Carries its own leading comma because it follows the page number. With no word it is
        // empty, and the arguments hold no mode member at all.
        const std::string mode = row.mode ? std::string(R"(,"mode":")") + row.mode + "\"" : "";
        EXPECT_EQ(reply("cached_passage_script", book_args(book, R"("page":)" + std::to_string(row.page) + mode)),
                  row.expected);
    }
}

TEST_F(ScriptCommandsTest, CachedPassageScriptWithoutAModeToReadAnswersNull) {
    const std::int64_t book = add_book("rivers", 3);
    save_script(book, 2, "brief_page_v3", {"Two."});
    // Page 2 has a script, but with no mode sent or stored there is no key to read it by. The last
    // call sends the word and finds it.
    EXPECT_EQ(reply("cached_passage_script", book_args(book, R"("page":2)")), "null");
    EXPECT_EQ(reply("cached_passage_script", book_args(book + 7, R"("page":2)")), "null");
    EXPECT_EQ(reply("cached_passage_script", book_args(book, R"("page":2,"mode":"brief")")),
              R"({"page":2,"end_page":2,"sentences":["Two."]})");
}

TEST_F(ScriptCommandsTest, SourcePagesAnswersTheStoredTextsThatExist) {
    const std::int64_t book = add_book("rivers", 2);
    EXPECT_EQ(reply("source_pages", book_args(book, R"("startPage":5,"endPage":3)")), "[]");
    // Page 3 does not exist and is left out, where an entry with empty text might be expected.
    EXPECT_EQ(reply("source_pages", book_args(book, R"("startPage":1,"endPage":3)")),
              R"([{"page":1,"text":"rivers page 1."},{"page":2,"text":"rivers page 2."}])");
    EXPECT_EQ(reply("source_pages", book_args(book + 1, R"("startPage":1,"endPage":3)")), "[]");
}

TEST_F(ScriptCommandsTest, TeachingSourceRangeClampsTheStoredEndToTenPagesFromThePage) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        const char* expected;
    };
    // Ten pages count the page itself, so from 12 the last allowed end is 12 + 9 = 21, and 40 is
    // cut to that. An end before the page is raised to 12, and text that is not a plain 64-bit
    // integer also gives 12.
    const Row rows[] = {
        {"within ten pages", "14", "[12,14]"},
        {"beyond ten pages", "40", "[12,21]"},
        {"before the page", "7", "[12,12]"},
        {"a plus sign", "+15", "[12,15]"},
        {"a minus sign", "-15", "[12,12]"},
        {"a leading blank", " 14", "[12,12]"},
        {"a decimal point", "1.5", "[12,12]"},
        {"empty", "", "[12,12]"},
        {"two signs", "+-14", "[12,12]"},
        {"beyond 64 bits", "99999999999999999999", "[12,12]"},
        {"absent", std::nullopt, "[12,12]"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With 25 pages, page 21 is not the book's last, so the cut at 21 comes from the ten-page
        // rule and not from the end of the book.
        const std::int64_t book = add_book("book" + std::to_string(++number), 25);
        if (row.stored) put_end(book, 12, *row.stored);
        EXPECT_EQ(reply("teaching_source_range", book_args(book, R"("page":12)")), row.expected);
    }
    // A page the book lacks is its own range, whatever is stored.
    EXPECT_EQ(reply("teaching_source_range", R"({"bookId":1,"page":30})"), "[30,30]");
}

TEST_F(ScriptCommandsTest, TeachingSourceRangeReadsTheKeyOfTheBooksLanguage) {
    const std::int64_t book = add_book("fleuves", 20);
    ASSERT_TRUE(store::set_book_output_language(db(), book, "fr"));
    put_end(book, 12, "14");
    EXPECT_EQ(reply("teaching_source_range", book_args(book, R"("page":12)")), "[12,12]");
    // The end 14 under the plain key is still stored. Only the key with the language suffix
    // changes the answer for a French book.
    put_end(book, 12, "15", "brief_page_v3@fr");
    EXPECT_EQ(reply("teaching_source_range", book_args(book, R"("page":12)")), "[12,15]");
}

TEST_F(ScriptCommandsTest, TeachingSourceRangeAtTheLargestPageDoesNotOverflow) {
    const std::int64_t book = add_book("far", 1);
    // The far page is inserted directly, since add_book numbers its pages from 1. Adding nine to
    // this ordinal would overflow, so the upper limit has to stop at the page itself.
    sql("INSERT INTO page(book_id,ordinal,text) VALUES (" + std::to_string(book) + ",9223372036854775807,'Far.')");
    for (const char* stored : {"9223372036854775807", "5"}) {
        SCOPED_TRACE(stored);
        put_end(book, int64_max, stored);
        EXPECT_EQ(reply("teaching_source_range", book_args(book, R"("page":9223372036854775807)")),
                  "[9223372036854775807,9223372036854775807]");
    }
}

}  // namespace
}  // namespace app::testing
