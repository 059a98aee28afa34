/*
 * Checks how the script at a book's reading position becomes a sync record, and how a received
 * record is written back into the library. The fixture imports a three-page book and keeps the id
 * of its second page, because the received records name ordinal 2. Reading needs a saved position
 * and then picks the script by the book's mode and language. Applying changes the script with its
 * sentences and audio, several settings and the book's mode, so the tests look at the tables
 * directly as well as through store calls.
 */
#include "store/snapshot.h"
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

class ResumeTest : public LibraryTest {
protected:
    void SetUp() override {
        book = import("resume", {"p1", "p2", "p3"});
        page = must(store::find_page_id(db(), book, 2));
    }
    std::string str(std::int64_t id) { return std::to_string(id); }
    std::optional<store::SyncScript> resume() { return must(store::get_resume_script(db(), book)); }
    // The defaults pass as a current teaching script: revision 10, a page the book has, readable
    // text and two sentences. Tests then alter just the parts they are about.
    static store::SyncScript received(std::string mode, std::uint32_t revision = 10) {
        return {std::nullopt, revision, std::nullopt, 2, std::move(mode), "Received.", {"One.", "Two."}, "2020-01-01"};
    }
    // Compares with the literal stored key and resolves no language, so a script kept under plain
    // is not found by asking for plain@en.
    std::optional<std::string> stored(const std::string& mode) {
        return query_text(db(), "SELECT text FROM script WHERE page_id=" + str(page) + " AND mode='" + mode + "'");
    }

    std::int64_t book = 0;
    std::int64_t page = 0;
};

TEST_F(ResumeTest, TheScriptAtThePositionInTheBooksMode) {
    must(store::save_page_script(db(), page, "brief_page_v3", "Brief.", {"B1.", "B2."}));
    EXPECT_EQ(resume(), std::nullopt) << "no reading position";

    must(store::save_position(db(), book, 2, 1));
    // The mark is keyed by page id and stored mode. The plus sign must not stop it from parsing:
    // +3 is expected back as 3.
    must(store::put_setting(db(), "teaching_source_end_" + str(page) + "_brief_page_v3", "+3"));
    auto script = resume();
    ASSERT_TRUE(script) << "an unset mode reads as brief_page_v3";
    EXPECT_EQ(script->mode, "brief_page_v3");
    EXPECT_EQ(script->page_ordinal, 2);
    EXPECT_EQ(script->text, "Brief.");
    EXPECT_EQ(script->sentences, (std::vector<std::string>{"B1.", "B2."}));
    EXPECT_EQ(script->language_preference, "auto");
    EXPECT_EQ(script->teaching_revision, 10u);
    EXPECT_EQ(script->source_end, 3);
    EXPECT_EQ(script->updated_at, query_text(db(), "SELECT updated_at FROM script"));

    must(store::set_book_mode(db(), book, "deep"));
    must(store::set_book_output_language(db(), book, "fr"));
    // With French chosen, saving under deep lands on deep@fr. The source end set above belongs to
    // the brief_page_v3 key, so this script reports none.
    must(store::save_page_script(db(), page, "deep", "Profond.", {"P."}));
    script = resume();
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mode, "deep@fr");
    EXPECT_EQ(script->language_preference, "fr");
    EXPECT_EQ(script->source_end, std::nullopt);
}

TEST_F(ResumeTest, UnusableScriptsGiveNone) {
    must(store::save_position(db(), book, 2, 0));
    must(store::set_book_mode(db(), book, "story_retelling_v2"));
    // Goes in through SQL because save_page_script does not store refusal text.
    exec(db(), "INSERT INTO script VALUES (" + str(page) + ",'story_retelling_v2','There is no readable text.',NULL)");
    EXPECT_EQ(resume(), std::nullopt);
    EXPECT_EQ(stored("story_retelling_v2"), "There is no readable text.") << "not touched here";

    // The text is usable now, but the raw insert added no sentence rows, and that alone withholds
    // the script.
    exec(db(), "UPDATE script SET text='A story.'");
    EXPECT_EQ(resume(), std::nullopt) << "no sentences";

    must(store::set_book_mode(db(), book, "deep"));
    must(store::save_page_script(db(), page, "deep", "Deep.", {"D."}));
    // Saving recorded revision 10; putting 9 over it makes the script outdated. Unlike the refusal
    // above, this row is deleted by the read.
    must(store::put_setting(db(), "teaching_revision_" + str(page) + "_deep", "9"));
    EXPECT_EQ(resume(), std::nullopt);
    EXPECT_EQ(stored("deep"), std::nullopt) << "an outdated teaching script goes";
}

TEST_F(ResumeTest, ApplyRefusesOutdatedAndEmptyScripts) {
    // Breaks two rules at once, an old revision and no sentences, so the message that comes back
    // shows which check runs first.
    auto outdated = received("deep", 9);
    outdated.sentences.clear();
    auto empty = received("plain");
    empty.sentences.clear();
    auto refusal = received("plain");
    refusal.text = "I cannot see the page. Please share a clearer copy.";
    auto missing_page = received("plain");
    missing_page.page_ordinal = 9;
    const struct {
        const char* name;
        store::SyncScript script;
        std::string message;
    } cases[] = {
        {"outdated teaching script, checked first", outdated,
         "This explanation needs refreshing for the current teaching mode."},
        {"no sentences", empty, "Invalid resume script"},
        {"refusal", refusal, "Invalid resume script"},
        {"a page the book lacks", missing_page, "The library has no matching row."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto result = store::apply_resume_script(db(), book, row.script);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.message);
    }
    // Counted over the whole table, so a refused record may not leave a row under another page or
    // mode either.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM script"), 0);
    must(store::apply_resume_script(db(), book, received("story_retelling_v2", 3)));
    EXPECT_EQ(stored("story_retelling_v2"), "Received.") << "not a teaching mode: its revision is not looked at";
}

TEST_F(ResumeTest, ApplyStoresTheScriptWithItsMarks) {
    must(store::save_page_script(db(), page, "brief_page_v3", "Old brief.", {"Old."}));
    must(store::put_cached_audio_path(db(), page, "brief_page_v3", 0, "af", "/a/0.wav"));
    // Backdated so that the timestamp check below can tell a fresh write from both this value and
    // the received 2020-01-01.
    exec(db(), "UPDATE script SET updated_at='2000-01-01 00:00:00'");
    auto brief = received("brief_page_v3");
    brief.source_end = 3;
    brief.language_preference = "es";
    must(store::apply_resume_script(db(), book, brief));
    // Applying the same record twice must give the same state: still one row, not a duplicate or
    // an error.
    must(store::apply_resume_script(db(), book, brief));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM script"), 1);
    EXPECT_EQ(stored("brief_page_v3"), "Received.");
    // The record switched the book to Spanish, so a bare brief_page_v3 would now resolve to
    // another key. The @en suffix pins the read to the plain one.
    EXPECT_EQ(must(store::get_script_sentences(db(), page, "brief_page_v3@en")),
              (std::vector<std::string>{"One.", "Two."}));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM audio_cache"), 0);
    EXPECT_EQ(query_int(db(), "SELECT julianday(updated_at)>julianday('2020-01-02') FROM script"), 1)
        << "stored with the current time, not the received one";
    // The brief mode has a prompt mark of its own, keyed by page alone; the other modes here use
    // the study mark, keyed by page and mode.
    EXPECT_EQ(setting("brief_content_prompt_v5_" + str(page)), "1");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_brief_page_v3"), std::nullopt);
    EXPECT_EQ(setting("teaching_source_end_" + str(page) + "_brief_page_v3"), "3");
    EXPECT_EQ(setting("book_output_language_" + str(book)), "es");
    EXPECT_EQ(must(store::get_book_summary(db(), book))->mode, "brief_page_v3");

    auto french = received("deep@fr");
    french.language_preference = std::nullopt;
    french.source_end = 2;
    must(store::apply_resume_script(db(), book, french));
    EXPECT_EQ(stored("deep@fr"), "Received.");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_deep@fr"), "1");
    EXPECT_EQ(setting("teaching_source_end_" + str(page) + "_deep@fr"), "2");
    EXPECT_EQ(setting("book_output_language_" + str(book)), "es") << "no preference leaves it";
    // The script keeps its language suffix, while the book's mode is stored without it: deep@fr
    // selects deep.
    EXPECT_EQ(must(store::get_book_summary(db(), book))->mode, "deep");

    // With @en the script and its source end go under plain, but the prompt mark keeps the
    // received spelling plain@en. An unknown language preference is ignored without failing the
    // apply.
    auto english = received("plain@en");
    english.source_end = 1;
    english.language_preference = "klingon";
    must(store::apply_resume_script(db(), book, english));
    EXPECT_EQ(stored("plain"), "Received.");
    EXPECT_EQ(setting("teaching_source_end_" + str(page) + "_plain"), "1");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_plain@en"), "1");
    EXPECT_EQ(setting("book_output_language_" + str(book)), "es");
}

TEST_F(ResumeTest, AFailedApplyKeepsTheLocalScript) {
    must(store::save_page_script(db(), page, "casual", "Local casual.", {"Local."}));
    // Aborts the write of the prompt mark, so the apply fails partway. The script, its sentences
    // and the book's mode must then all be as before, which holds only if they share one
    // transaction.
    exec(db(), "CREATE TRIGGER refuse_mark BEFORE INSERT ON setting WHEN NEW.key GLOB 'study_content_prompt_v3_*' "
               "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    auto result = store::apply_resume_script(db(), book, received("casual"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "refused by test");
    EXPECT_EQ(stored("casual"), "Local casual.");
    EXPECT_EQ(must(store::get_script_sentences(db(), page, "casual@en")), std::vector<std::string>{"Local."});
    EXPECT_EQ(must(store::get_book_summary(db(), book))->mode, std::nullopt);
}

}  // namespace
