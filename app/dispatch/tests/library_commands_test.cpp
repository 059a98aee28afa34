// The library commands on a real library file: a book's study settings, the library lists, the
// metadata writers and book deletion.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/tests/library_fixture.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

// Splices rest in as raw JSON members, so it must come without outer braces. With book 7 and
// "mode":"deep" the result is {"bookId":7,"mode":"deep"}; with rest left empty it is {"bookId":7}.
std::string book_args(std::int64_t book, const std::string& rest = "") {
    return R"({"bookId":)" + std::to_string(book) + (rest.empty() ? "" : "," + rest) + "}";
}

// The helpers read the library file directly through db(), so a test can compare what a command
// answered with what was really stored. The three that read a summary dereference it without a
// check, so the book must still exist when they are called.
class LibraryCommandsTest : public LibraryTest {
protected:
    // Empty when the book has no mode stored, which differs from a stored empty string.
    std::optional<std::string> stored_mode(std::int64_t book) {
        return store::get_book_summary(db(), book).value()->mode;
    }
    std::string title(std::int64_t book) { return store::get_book_summary(db(), book).value()->title; }
    std::string category(std::int64_t book) { return store::get_book_summary(db(), book).value()->category; }
    // Looks at page 1 only, so a test has to save its script there for the answer to mean
    // anything.
    bool has_script(std::int64_t book, const std::string& mode) {
        return store::get_page_script(db(), page_id(book, 1), mode).value().has_value();
    }
};

// Commands with arguments that decode and get past every check made before the runtime.
const std::vector<std::pair<std::string, std::string>> library_commands = {
    {"set_book_study_mode", R"({"bookId":1,"mode":"deep","startPage":1})"},
    {"set_book_study_foundation", R"({"bookId":1,"fromZero":true})"},
    {"book_language", R"({"bookId":1})"},
    {"recent_books", "{}"},
    {"book_sections", R"({"bookId":1})"},
    {"study_history", R"({"bookId":1})"},
    {"recent_history", "{}"},
    {"book_progress", R"({"bookId":1})"},
    {"save_book_metadata", R"({"bookId":1,"title":"Rivers","category":"Geography"})"},
    {"fill_missing_book_category", R"({"bookId":1,"category":"Geography"})"},
    {"fill_missing_book_title", R"({"bookId":1,"title":"Rivers"})"},
};

// Pins the order of the two refusals. The library stays marked as failed in the second half, yet
// the missing runtime is what gets reported, so the runtime is looked up before its library is
// locked.
TEST_F(LibraryCommandsTest, EveryCommandNeedsARuntimeAndAnUnmarkedLibrary) {
    // The fixture and the runtime share this one lock object, so marking it here is what the
    // commands see.
    library->failed = true;
    for (const auto& [command, args] : library_commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Library lock failed");
    }
    // Tested apart from the table because deletion puts its own sentence in front of the lock
    // failure, while the missing runtime below is answered without that prefix.
    EXPECT_EQ(reply("delete_book", R"({"bookId":1})"), "error: Could not delete this study: Library lock failed");
    (void)state.replace(nullptr);
    for (const auto& [command, args] : library_commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Start the runtime first.");
    }
    EXPECT_EQ(reply("delete_book", R"({"bookId":1})"), "error: Start the runtime first.");
}

// ---- Study settings ------------------------------------------------------------------------------

TEST_F(LibraryCommandsTest, StudyModeStoresTheModeTheWordNames) {
    // The book has a single page, yet each row sends startPage 9 and succeeds, so the start page
    // is not checked against the page count.
    const std::int64_t book = add_book("rivers", 1);
    // Words are matched without regard to case, as "Story" shows, and a word that names no mode,
    // such as "xyz", falls back to the detailed page mode and is not refused.
    const std::pair<const char*, const char*> rows[] = {
        {"Story", "story_retelling_v2"}, {"casual", "brief_page_v3"}, {"xyz", "detailed_page_v1"}};
    for (const auto& [word, mode] : rows) {
        SCOPED_TRACE(word);
        const std::string args = R"("mode":")" + std::string(word) + R"(","startPage":9)";
        EXPECT_EQ(reply("set_book_study_mode", book_args(book, args)), "null");
        EXPECT_EQ(stored_mode(book), mode);
    }
    // startPage is required although the replies above do not depend on its value; leaving it out
    // fails while the arguments are decoded.
    EXPECT_EQ(reply("set_book_study_mode", book_args(book, R"("mode":"deep")")),
              "error: invalid args `startPage` for command `set_book_study_mode`: command set_book_study_mode missing "
              "required key startPage");
    // This library holds one book, so the next id belongs to none.
    EXPECT_EQ(reply("set_book_study_mode", book_args(book + 1, R"("mode":"deep","startPage":1)")),
              "error: Book not found");
    // Neither refused call changed the mode that the last row, "xyz", had stored.
    EXPECT_EQ(stored_mode(book), "detailed_page_v1");
}

// Choosing a foundation drops the lesson scripts made under the other choice but spares story
// scripts. Two settings per book carry the state: the choice itself, and a marker for the choice
// that the cached scripts were last cleared for.
TEST_F(LibraryCommandsTest, FoundationClearsNonStoryContentOncePerChoice) {
    const std::int64_t book = add_book("rivers", 1);
    const std::string choice = "study_plan_from_zero_" + std::to_string(book);
    const std::string marker = "study_foundation_cache_v1_" + std::to_string(book);
    // Saved once, before the loop, so its presence after every row proves that it outlived both
    // clearing calls.
    save_script(book, 1, "story_retelling_v2", {"Once upon a time."});
    struct Row {
        const char* name;
        bool from_zero;
        bool clears;
    };
    // The rows share one book and must run in this order, because each starts from the settings
    // the previous one left. The first clears as no marker exists yet, the second repeats the
    // choice and keeps the script, the third changes it and clears, and the fourth repeats again.
    const Row rows[] = {
        {"first from zero", true, true},
        {"from zero again", true, false},
        {"back to false", false, true},
        {"false again", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Put back before each call, so whether it is there afterwards speaks for this row alone.
        save_script(book, 1, "brief_page_v3", {"A brief lesson."});
        EXPECT_EQ(reply("set_book_study_foundation", book_args(book, row.from_zero ? R"("fromZero":true)"
                                                                                     : R"("fromZero":false)")),
                  "null");
        EXPECT_EQ(has_script(book, "brief_page_v3"), !row.clears);
        EXPECT_TRUE(has_script(book, "story_retelling_v2"));
        EXPECT_EQ(setting(choice), row.from_zero ? "1" : "0");
        EXPECT_EQ(setting(marker), row.from_zero ? "1" : "0");
    }
}

// A stored choice that equals the requested one is not enough to skip the clearing. Here the
// choice is already "1" but the marker is absent, so the first call clears and writes the marker,
// and only the second call leaves the script in place.
TEST_F(LibraryCommandsTest, FoundationClearsOnceWhenTheMarkerWasNeverWritten) {
    const std::int64_t book = add_book("rivers", 1);
    put("study_plan_from_zero_" + std::to_string(book), "1");
    save_script(book, 1, "deep", {"Deep."});
    EXPECT_EQ(reply("set_book_study_foundation", book_args(book, R"("fromZero":true)")), "null");
    EXPECT_FALSE(has_script(book, "deep"));
    EXPECT_EQ(setting("study_foundation_cache_v1_" + std::to_string(book)), "1");
    save_script(book, 1, "deep", {"Deep."});
    EXPECT_EQ(reply("set_book_study_foundation", book_args(book, R"("fromZero":true)")), "null");
    EXPECT_TRUE(has_script(book, "deep"));
}

// Installs a document language detector for one test.
class DetectedLanguage {
public:
    // The detector ignores the text it is given and returns the fixed code. The lambda holds its
    // own copy of the code, so it stays valid after the constructor returns.
    explicit DetectedLanguage(std::optional<std::string> code) {
        store::set_language_detection({.guess_text_language = {},
                                       .detect_document_language = [code](const std::vector<std::string>&) {
                                           return code;
                                       }});
    }
    // Puts back empty hooks, not the ones that were set before, so two of these objects should not
    // be alive at once: the first to go would switch off the other's detector.
    ~DetectedLanguage() { store::set_language_detection({}); }
};

// The output language is the preference when one is set, otherwise the one that matches the
// source, otherwise English. Source codes have three letters and output codes two, so "hin"
// becomes "hi" and "fra" becomes "fr".
TEST_F(LibraryCommandsTest, BookLanguageAnswersPreferenceSourceAndTheLanguageNarrationUses) {
    const std::int64_t stored_hindi = add_book("hindi", 1);
    put("book_source_language_" + std::to_string(stored_hindi), "hin");
    const std::int64_t chosen = add_book("chosen", 1);
    ASSERT_TRUE(store::set_book_output_language(db(), chosen, "es"));
    const std::int64_t detected = add_book("detected", 1);
    const std::int64_t undetected = add_book("undetected", 1);

    EXPECT_EQ(reply("book_language", book_args(stored_hindi)), R"({"preference":"auto","source":"hin","output":"hi"})");
    // Has to be asked before the detector below is installed, since with it this book would get a
    // source too.
    EXPECT_EQ(reply("book_language", book_args(undetected)), R"({"preference":"auto","source":null,"output":"en"})");
    // An id without a book gets the defaults and no error.
    EXPECT_EQ(reply("book_language", book_args(999)), R"({"preference":"auto","source":null,"output":"en"})");
    // Stays installed until the end of the test, so the two books asked about below are the ones
    // it answers for.
    DetectedLanguage french("fra");
    EXPECT_EQ(reply("book_language", book_args(detected)), R"({"preference":"auto","source":"fra","output":"fr"})");
    // Asking for the language also writes: the detected source is kept in the settings under the
    // same key that was filled by hand for the Hindi book.
    EXPECT_EQ(setting("book_source_language_" + std::to_string(detected)), "fra");
    // The preference decides the output, but the source is still detected and reported beside it.
    EXPECT_EQ(reply("book_language", book_args(chosen)), R"({"preference":"es","source":"fra","output":"es"})");
}

// ---- Lists ---------------------------------------------------------------------------------------

TEST_F(LibraryCommandsTest, AnEmptyLibraryListsNothing) {
    EXPECT_EQ(reply("recent_books"), "[]");
    EXPECT_EQ(reply("recent_history"), "[]");
    EXPECT_EQ(reply("book_sections", book_args(1)), "[]");
    EXPECT_EQ(reply("study_history", book_args(1)), "[]");
    EXPECT_EQ(reply("book_progress", book_args(1)), "null");
    // Five commands were sent and four calls recorded: book_progress does not show up among the
    // runtime's calls. The limit of 250 for the history is added by the command, as the request
    // carries no number.
    EXPECT_EQ(runtime->calls(), (std::vector<std::string>{"recent_books", "recent_history 250", "book_sections 1",
                                                          "study_history 1"}));
}

// A book's activity is its last study time, or its import time if it was never studied. That gives
// beta (1 March), then delta and gamma (both 5 January), then alpha (3 January), although alpha
// was imported first and beta before delta and gamma.
TEST_F(LibraryCommandsTest, RecentBooksSortByActivityAndFallBackPerRow) {
    const std::int64_t alpha = add_book("alpha", 2);
    const std::int64_t beta = add_book("beta", 1);
    const std::int64_t gamma = add_book("gamma", 1);
    const std::int64_t delta = add_book("delta", 3);
    const auto id = [](std::int64_t book) { return std::to_string(book); };
    // Alpha has no study log, so its own overview is answered; beta's is set as well, but only to
    // show that a log entry takes its place.
    sql("UPDATE book SET imported_at='2024-01-01 10:00:00',overview='Alpha overview' WHERE id=" + id(alpha));
    sql("UPDATE book SET imported_at='2024-01-02 10:00:00',overview='Beta overview',mode='deep' WHERE id=" + id(beta));
    // Never studied and imported at the same instant: the higher id first.
    sql("UPDATE book SET imported_at='2024-01-05 00:00:00' WHERE id IN (" + id(gamma) + "," + id(delta) + ")");
    // A saved reading position counts as study by itself: alpha has no log entry, and this
    // timestamp becomes its last_studied_at.
    sql("INSERT INTO position(book_id,page_ordinal,sentence_index,updated_at) VALUES (" + id(alpha) +
        ",2,0,'2024-01-03 08:00:00')");
    // The newest entry by id carries the overview; the latest by time is the activity.
    sql("INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" + id(beta) +
        ",'Geo',1,1,'Older entry','2024-03-01 09:00:00'),(" + id(beta) +
        ",'Geo',1,1,'Newest entry','2024-02-01 09:00:00')");
    // The hashes come from the source files' content, so they are read back from the store and not
    // written out. The first value() unwraps the result of the call, the second the optional hash.
    const std::string beta_hash = store::get_book_source_hash(db(), beta).value().value();
    const std::string gamma_hash = store::get_book_source_hash(db(), gamma).value().value();
    const std::string delta_hash = store::get_book_source_hash(db(), delta).value().value();
    const std::string alpha_hash = store::get_book_source_hash(db(), alpha).value().value();
    // Compared as one string, so the order of the keys and the nulls for absent values are part of
    // what is checked.
    EXPECT_EQ(reply("recent_books"),
              "[{\"id\":" + id(beta) + R"(,"title":"beta","mode":"deep","category":"Uncategorized",)"
              R"("imported_at":"2024-01-02 10:00:00","last_studied_at":"2024-03-01 09:00:00","source_sha256":")" +
                  beta_hash + R"(","page_count":1,"overview":"Newest entry","format":"txt"},)"
              "{\"id\":" + id(delta) + R"(,"title":"delta","mode":null,"category":"Uncategorized",)"
              R"("imported_at":"2024-01-05 00:00:00","last_studied_at":null,"source_sha256":")" +
                  delta_hash + R"(","page_count":3,"overview":null,"format":"txt"},)"
              "{\"id\":" + id(gamma) + R"(,"title":"gamma","mode":null,"category":"Uncategorized",)"
              R"("imported_at":"2024-01-05 00:00:00","last_studied_at":null,"source_sha256":")" +
                  gamma_hash + R"(","page_count":1,"overview":null,"format":"txt"},)"
              "{\"id\":" + id(alpha) + R"(,"title":"alpha","mode":null,"category":"Uncategorized",)"
              R"("imported_at":"2024-01-01 10:00:00","last_studied_at":"2024-01-03 08:00:00","source_sha256":")" +
                  alpha_hash + R"(","page_count":2,"overview":"Alpha overview","format":"txt"}])");
}

// The page learns each book's source format from the list, to name its pages and to offer the
// original page view only for a PDF.
TEST_F(LibraryCommandsTest, RecentBooksSayEachBooksSourceFormat) {
    // Imported by hand because add_book always registers its books as "txt".
    const auto source = temp / "atlas.pdf";
    ASSERT_TRUE(base::write_file_atomically(temp / "atlas.tmp", "%PDF-1.4 atlas", source));
    const std::int64_t pdf = store::import_book(db(), "atlas", source.string(), "pdf", {"Maps."}, {}).value();
    const std::int64_t text = add_book("notes", 1);
    std::vector<std::pair<std::int64_t, std::string>> formats;
    for (const auto& row : nlohmann::json::parse(reply("recent_books"))) formats.emplace_back(row["id"], row["format"]);
    // The text book was imported last and has the higher id, so it leads the list whether or not
    // the two import times are equal.
    EXPECT_EQ(formats, (std::vector<std::pair<std::int64_t, std::string>>{{text, "txt"}, {pdf, "pdf"}}));
}

TEST_F(LibraryCommandsTest, RecentHistoryAnswersThe250NewestAcrossBooks) {
    const std::int64_t rivers = add_book("rivers", 1);
    const std::int64_t hills = add_book("hills", 1);
    // 300 entries; entry i completed on day i of 2024 (from 2024-01-01), alternating books.
    std::string values;
    // Even entries belong to rivers and odd ones to hills. SQLite adds i days to the start date,
    // so entry 299 falls on 2024-10-26, still before the two tied entries of 2025.
    for (int i = 0; i < 300; ++i) {
        if (i) values += ',';
        values += "(" + std::to_string(i % 2 ? hills : rivers) + ",'Geo',1,1,'Entry " + std::to_string(i) +
                  "',datetime('2024-01-01'," + std::to_string(i) + " || ' days'))";
    }
    sql("INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES " + values);
    // Two entries at the newest instant: the later insertion first.
    sql("INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
        std::to_string(rivers) + ",'Geo',2,3,'Tie first','2025-01-01 00:00:00'),(" + std::to_string(hills) +
        ",'Geo',2,3,'Tie second','2025-01-01 00:00:00')");

    // Parsed with the ordered variant because the plain json type sorts its keys, and the dump
    // below is compared with the keys in the order they were sent.
    const auto answer = nlohmann::ordered_json::parse(reply("recent_history"));
    ASSERT_TRUE(answer.is_array());
    // The table holds 302 rows: the two tied ones take the first places, which leaves 248 for the
    // numbered entries.
    ASSERT_EQ(answer.size(), 250u);
    EXPECT_EQ(answer[0].dump(), R"({"book_id":)" + std::to_string(hills) +
                                    R"(,"title":"hills","category":"Geo","start_page":2,"end_page":3,)"
                                    R"("summary":"Tie second","completed_at":"2025-01-01 00:00:00"})");
    EXPECT_EQ(answer[1]["summary"], "Tie first");
    // Then entries 299 down to 52: the 52 oldest are left out.
    for (std::size_t i = 2; i < answer.size(); ++i)
        ASSERT_EQ(answer[i]["summary"], "Entry " + std::to_string(301 - i)) << i;
    // Entry 299 is odd and so from hills, and entry 298 is from rivers: the limit applies to all
    // books together, not to each.
    EXPECT_EQ(answer[2]["title"], "hills");
    EXPECT_EQ(answer[3]["title"], "rivers");
}

TEST_F(LibraryCommandsTest, StudyHistoryAndSectionsAnswerTheBooksRows) {
    // Each section is given as kind, title, first page and last page, with both pages included.
    const std::int64_t book = add_book("rivers", 4, {{"chapter", "Sources", 1, 2}, {"lesson", "Deltas", 3, 4}});
    ASSERT_TRUE(store::add_study_log(db(), book, 1, 2, "Read the sources."));
    ASSERT_TRUE(store::add_study_log(db(), book, 3, 4, "Read the deltas."));
    // Gives the two entries distinct, known times built from their ids: id 1 becomes 2024-05-01
    // and id 2 becomes 2024-05-02. This relies on a fresh table and on ids of one digit.
    sql("UPDATE study_log SET completed_at='2024-05-0' || id || ' 12:00:00'");
    EXPECT_EQ(reply("book_sections", book_args(book)),
              R"([{"kind":"chapter","title":"Sources","start_page":1,"end_page":2},)"
              R"({"kind":"lesson","title":"Deltas","start_page":3,"end_page":4}])");
    // History runs newest first, so the second entry leads. The entries were added without a
    // category, and the answer shows the one the book has.
    EXPECT_EQ(reply("study_history", book_args(book)),
              R"([{"category":"Uncategorized","start_page":3,"end_page":4,"summary":"Read the deltas.",)"
              R"("completed_at":"2024-05-02 12:00:00"},)"
              R"({"category":"Uncategorized","start_page":1,"end_page":2,"summary":"Read the sources.",)"
              R"("completed_at":"2024-05-01 12:00:00"}])");
}

TEST_F(LibraryCommandsTest, ListFailuresOfTheRuntimeAreAnsweredWithTheirCauses) {
    // The injected error has a message and a list of causes; the reply joins them with colons
    // after the "error: " prefix.
    runtime->fail["recent_books"] = base::Error("Could not list the books", {"disk I/O error"});
    EXPECT_EQ(reply("recent_books"), "error: Could not list the books: disk I/O error");
}

// Progress combines the saved position with the script of that page. Without a position the answer
// is null; with a position but no matching script, the page and index are still answered and only
// the text is null.
TEST_F(LibraryCommandsTest, BookProgressReadsTheSentenceAtTheSavedPosition) {
    const std::int64_t book = add_book("rivers", 3);
    EXPECT_EQ(reply("book_progress", book_args(book)), "null");
    ASSERT_TRUE(store::save_position(db(), book, 2, 1));
    EXPECT_EQ(reply("book_progress", book_args(book)), R"({"page":2,"sentence_index":1,"sentence_text":null})");
    // No stored mode: the brief script is read.
    save_script(book, 2, "brief_page_v3", {"First.", "Second."});
    // The sentence index counts from zero, so index 1 picks "Second."
    EXPECT_EQ(reply("book_progress", book_args(book)), R"({"page":2,"sentence_index":1,"sentence_text":"Second."})");

    // A French book reads its brief script under the French key only.
    const std::int64_t french = add_book("fleuves", 3);
    ASSERT_TRUE(store::set_book_output_language(db(), french, "fr"));
    ASSERT_TRUE(store::save_position(db(), french, 1, 0));
    // The mode here already names a language, so the script is kept apart from the French one and
    // the text stays null. The plain mode saved below is the one that the store files under the
    // book's own language.
    save_script(french, 1, "brief_page_v3@en", {"Plain key."});
    EXPECT_EQ(reply("book_progress", book_args(french)), R"({"page":1,"sentence_index":0,"sentence_text":null})");
    save_script(french, 1, "brief_page_v3", {"Clé française."});
    EXPECT_EQ(reply("book_progress", book_args(french)),
              R"({"page":1,"sentence_index":0,"sentence_text":"Clé française."})");
}

// ---- Metadata ------------------------------------------------------------------------------------

TEST_F(LibraryCommandsTest, ABlankTitleIsRefusedEvenWithoutARuntime) {
    // In the raw string the \t reaches the JSON parser as an escape and becomes a real tab, so the
    // title is made of mixed white space and still counts as blank.
    EXPECT_EQ(reply("save_book_metadata", R"({"bookId":1,"title":" \t ","category":"Geo"})"),
              "error: Enter a title first.");
    (void)state.replace(nullptr);
    // With no runtime this would otherwise answer "Start the runtime first.", so the title is
    // checked before the runtime is looked up. Setting userTitle to false does not get around the
    // check.
    EXPECT_EQ(reply("save_book_metadata", R"({"bookId":1,"title":"   ","category":"Geo","userTitle":false})"),
              "error: Enter a title first.");
}

// Once the learner has named a book, titles that come from metadata no longer replace that name.
// The category has no such protection and is written by every call, even when the title is held
// back.
TEST_F(LibraryCommandsTest, SaveBookMetadataKeepsTheLearnersTitleWhenUserTitleIsFalse) {
    const std::int64_t book = add_book("rivers", 1);
    const std::string mark = "book_title_user_" + std::to_string(book);
    struct Row {
        const char* name;
        const char* args;
        const char* title;
        const char* category;
    };
    // The rows build on each other. The second omits userTitle and still counts as the learner's
    // edit, which is why the third keeps "Great Rivers" while its category goes through. The
    // fourth shows that the learner can rename again and can empty the category.
    const Row rows[] = {
        {"metadata before any edit", R"("title":"From metadata","category":"Geo","userTitle":false)", "From metadata",
         "Geo"},
        {"the learner's edit, trimmed", R"("title":"  Great Rivers  ","category":" Geography ")", "Great Rivers",
         "Geography"},
        {"metadata after the edit", R"("title":"Other","category":"Science","userTitle":false)", "Great Rivers",
         "Science"},
        {"the learner again", R"("title":"Rivers","category":"","userTitle":true)", "Rivers", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("save_book_metadata", book_args(book, row.args)), "null");
        EXPECT_EQ(title(book), row.title);
        EXPECT_EQ(category(book), row.category);
    }
    EXPECT_EQ(setting(mark), "1");
    // The empty category can be filled afterwards.
    EXPECT_EQ(reply("fill_missing_book_category", book_args(book, R"("category":"History")")), "null");
    EXPECT_EQ(category(book), "History");
}

// Both sides are checked: the stored category must be blank or "uncategorized", and the offered
// one must be neither. Case and surrounding spaces do not count in either comparison.
TEST_F(LibraryCommandsTest, FillMissingCategoryFillsOnlyAPlaceholder) {
    const std::int64_t blank = add_book("blank", 1);
    const std::int64_t spaced = add_book("spaced", 1);
    const std::int64_t physics = add_book("physics", 1);
    ASSERT_TRUE(store::set_book_category(db(), blank, ""));
    sql("UPDATE book SET category='  uncategorized  ' WHERE id=" + std::to_string(spaced));
    ASSERT_TRUE(store::set_book_category(db(), physics, "Physics"));
    // None of these offers is a real category, so the blank book must stay blank and not take on
    // the placeholder word.
    for (const char* word : {"Uncategorized", "UNCATEGORIZED", "  uncategorized ", "   "}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(reply("fill_missing_book_category", book_args(blank, R"("category":")" + std::string(word) + "\"")),
                  "null");
        EXPECT_EQ(category(blank), "");
    }
    // The same offer goes to both books; only the one holding the padded placeholder takes it, and
    // it is stored trimmed.
    for (const std::int64_t book : {spaced, physics})
        EXPECT_EQ(reply("fill_missing_book_category", book_args(book, R"("category":" Geography ")")), "null");
    EXPECT_EQ(category(spaced), "Geography");
    EXPECT_EQ(category(physics), "Physics");
    // Nothing to fill reaches no runtime at all.
    (void)state.replace(nullptr);
    // Answers null where other commands report the missing runtime, because the offered word is
    // rejected first.
    EXPECT_EQ(reply("fill_missing_book_category", book_args(blank, R"("category":"uncategorized")")), "null");
}

TEST_F(LibraryCommandsTest, FillMissingTitleReplacesOnlyAPlaceholder) {
    struct Row {
        const char* stored;
        const char* after;
    };
    // Placeholder titles are recognised whatever their case and surrounding spaces, as " Document
    // " shows. The last row is a real title and has to survive.
    const Row rows[] = {
        {"untitled book", "Rivers of Europe"}, {"UNTITLED BOOK", "Rivers of Europe"}, {"document", "Rivers of Europe"},
        {" Document ", "Rivers of Europe"},    {"Imported Book", "Rivers of Europe"}, {"Rivers", "Rivers"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        // Each row gets its own book under a fresh name, because the name goes into the source
        // file and so keeps the hashes distinct.
        const std::int64_t book = add_book("book" + std::to_string(++number), 1);
        sql("UPDATE book SET title='" + std::string(row.stored) + "' WHERE id=" + std::to_string(book));
        EXPECT_EQ(reply("fill_missing_book_title", book_args(book, R"("title":"  Rivers of Europe ")")), "null");
        EXPECT_EQ(title(book), row.after);
        // A blank offer is accepted without an error and leaves the title as it was.
        EXPECT_EQ(reply("fill_missing_book_title", book_args(book, R"("title":"  ")")), "null");
        EXPECT_EQ(title(book), row.after);
    }
}

// ---- Deletion ------------------------------------------------------------------------------------

class DeleteBookTest : public LibraryCommandsTest {
protected:
    // The figures live in the same folder as the library file, one subfolder per book id.
    fs::path figures(std::int64_t book) { return temp / "library" / "figures" / std::to_string(book); }
    // The content is not a real image, since the tests only ask whether the file is still there.
    void add_figure(const fs::path& folder) {
        fs::create_directories(folder);
        testsupport::write_text_file(folder / "figure-1.png", "png");
    }
};

TEST_F(DeleteBookTest, DeleteAnswersWhetherTheBookWasOpenAndRemovesItsFigures) {
    const std::int64_t open = add_book("open", 2);
    const std::int64_t other = add_book("other", 2);
    add_figure(figures(open));
    add_figure(figures(other));
    // Marks which book the recording runtime regards as open; the reply to a deletion tells
    // whether it was this one.
    runtime->active_book = open;

    // The other book goes first, to show that deleting it answers false and leaves the open book's
    // folder untouched.
    EXPECT_EQ(reply("delete_book", book_args(other)), "false");
    EXPECT_FALSE(fs::exists(figures(other)));
    EXPECT_TRUE(fs::exists(figures(open)));
    EXPECT_EQ(reply("delete_book", book_args(open)), "true");
    EXPECT_FALSE(fs::exists(figures(open)));
    EXPECT_EQ(store::get_book_summary(db(), open).value(), std::nullopt);

    // Gone already, or never there: the store's refusal, and the folder of that id stays.
    add_figure(figures(open));
    // The first id was deleted a moment ago and the second never existed; both get the same
    // refusal.
    for (const std::int64_t book : {open, std::int64_t{999}}) {
        SCOPED_TRACE(book);
        EXPECT_EQ(reply("delete_book", book_args(book)),
                  "error: Could not delete this study: study was not found in the library");
    }
    EXPECT_TRUE(fs::exists(figures(open) / "figure-1.png"));
    // The refused deletions are recorded too, so the refusal comes from behind the runtime call
    // and not from a check made in front of it.
    EXPECT_EQ(runtime->calls(), (std::vector<std::string>{"delete_book " + std::to_string(other),
                                                          "delete_book " + std::to_string(open),
                                                          "delete_book " + std::to_string(open), "delete_book 999"}));
}

// The figures are removed only after the runtime has deleted the book. A failure there must leave
// the folder whole, as the book may still need it.
TEST_F(DeleteBookTest, ARuntimeFailureIsAnsweredWithItsCausesAndLeavesTheFiguresAlone) {
    const std::int64_t book = add_book("rivers", 1);
    add_figure(figures(book));
    runtime->fail["delete_book"] = base::Error("Could not remove the audio folder", {"Permission denied"});
    EXPECT_EQ(reply("delete_book", book_args(book)),
              "error: Could not delete this study: Could not remove the audio folder: Permission denied");
    EXPECT_TRUE(fs::exists(figures(book) / "figure-1.png"));
}

// Covers a link at two levels: the book's own folder, and the folder that holds all of them. In
// both cases the deletion itself succeeds and the files outside must survive.
TEST_F(DeleteBookTest, TheFigureCleanUpNeverFollowsALinkOutOfTheLibrary) {
    const std::int64_t linked_book = add_book("linked", 1);
    const std::int64_t under_linked_root = add_book("rooted", 1);
    const fs::path outside = temp / "outside";

    // The book's folder is a link to a folder elsewhere: only the link goes.
    add_figure(outside / "kept");
    // Creates only the parent, because the link below has to take the book's folder name itself.
    fs::create_directories(figures(linked_book).parent_path());
    fs::create_directory_symlink(outside / "kept", figures(linked_book));
    EXPECT_EQ(reply("delete_book", book_args(linked_book)), "false");
    // symlink_status looks at the link itself, where a plain exists would follow it and report on
    // the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(figures(linked_book))));
    EXPECT_TRUE(fs::exists(outside / "kept" / "figure-1.png"));

    // "figures" itself leads elsewhere: nothing under it is removed.
    fs::remove_all(temp / "library" / "figures");
    // The folder outside carries the book's id, so the path through the linked root leads to a
    // real folder that a careless clean-up would delete.
    add_figure(outside / "root" / std::to_string(under_linked_root));
    fs::create_directory_symlink(outside / "root", temp / "library" / "figures");
    EXPECT_EQ(reply("delete_book", book_args(under_linked_root)), "false");
    EXPECT_TRUE(fs::exists(outside / "root" / std::to_string(under_linked_root) / "figure-1.png"));
}

}  // namespace
}  // namespace app::testing
