/*
 * Pins down the rules for lesson text and for storing page scripts: which texts count as refusals,
 * which modes carry a teaching revision, and when a script is kept, replaced or removed. A script
 * is found by page id and a key made of the mode plus an optional language suffix, and its
 * sentences, notes, audio and diagrams hang off the same key. Rows that the normal save would
 * refuse or stamp as current are planted with SQL, then a store call is made and the tables are
 * counted. Reads are not passive here, since they delete refused and outdated scripts.
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

// Builds distinct sentences by index: numbered(3) gives "Sentence 0.", "Sentence 1." and "Sentence
// 2.". Another prefix changes the text at every index while the count stays the same.
std::vector<std::string> numbered(int count, const std::string& prefix = "Sentence ") {
    std::vector<std::string> sentences;
    for (int i = 0; i < count; ++i) sentences.push_back(prefix + std::to_string(i) + ".");
    return sentences;
}

class ScriptsTest : public LibraryTest {
protected:
    void SetUp() override {
        book = import("book", {"p1", "p2", "p3"});
        page = must(store::find_page_id(db(), book, 1));
    }
    // The detection hook is set without a database handle, so it outlives the fixture's library.
    // Resetting it keeps one test's French rule from reaching the next.
    void TearDown() override { store::set_language_detection({}); }

    std::int64_t count(const std::string& sql) { return query_int(db(), sql); }
    // Takes the stored key literally, suffix included, so it can tell deep from deep@fr where a
    // store read would first resolve the language. Works for tables that have both page_id and
    // mode columns.
    std::int64_t rows_of(const std::string& table, std::int64_t page_id, const std::string& mode) {
        return count("SELECT COUNT(*) FROM " + table + " WHERE page_id=" + std::to_string(page_id) + " AND mode='" +
                     mode + "'");
    }
    std::string revision_key(std::int64_t page_id, const std::string& key) {
        return "teaching_revision_" + std::to_string(page_id) + "_" + key;
    }
    // Gives each sentence index from 0 up its own path, such as af_heart/3.wav for the fourth
    // sentence.
    void cache_audio(std::int64_t page_id, const std::string& mode, int sentences, const std::string& voice) {
        for (int i = 0; i < sentences; ++i)
            must(store::put_cached_audio_path(db(), page_id, mode, i, voice,
                                              voice + "/" + std::to_string(i) + ".wav"));
    }
    // The index is cast to text because query_texts returns strings, then parsed back. Sorting in
    // SQL lets callers compare against an ascending list.
    std::vector<std::int64_t> cached_indexes(std::int64_t page_id, const std::string& key, const std::string& voice) {
        std::vector<std::int64_t> out;
        for (const auto& text :
             query_texts(db(), "SELECT CAST(sentence_index AS TEXT) FROM audio_cache WHERE page_id=" +
                                   std::to_string(page_id) + " AND mode='" + key + "' AND voice='" + voice +
                                   "' ORDER BY sentence_index"))
            out.push_back(std::stoll(text));
        return out;
    }
    // Everything that hangs off one page script, written directly so the read under test is the
    // first operation to see it.
    void store_raw_script(std::int64_t page_id, const std::string& key, std::optional<std::string> revision,
                          const std::string& text = "A lesson.") {
        const std::string id = std::to_string(page_id);
        // One row goes into each of five tables. The diagram is addressed by book and page ordinal
        // instead of page id, so those two are looked up from the page row.
        exec(db(), "INSERT INTO script(page_id,mode,text) VALUES (" + id + ",'" + key + "','" + text + "');"
                   "INSERT INTO script_sentence VALUES (" + id + ",'" + key + "',0,'A lesson.');"
                   "INSERT INTO teaching_notes VALUES (" + id + ",'" + key + "','notes');"
                   "INSERT INTO audio_cache VALUES (" + id + ",'" + key + "',0,'v','a.wav');"
                   "INSERT INTO page_diagram(book_id,page,source,mode,spec) SELECT book_id,ordinal,'script','" +
                   key + "','{}' FROM page WHERE id=" + id + ";");
        // Without a revision no setting is written at all, which is a different case from a
        // setting that holds an old or unreadable number.
        if (revision) must(store::put_setting(db(), revision_key(page_id, key), *revision));
    }
    // Counts what store_raw_script planted: 5 while the set is whole, 0 once it is gone, and
    // anything between means a partial removal. The diagram needs a join, as it has no page id of
    // its own.
    std::int64_t leftovers(std::int64_t page_id, const std::string& key) {
        return rows_of("script", page_id, key) + rows_of("script_sentence", page_id, key) +
               rows_of("teaching_notes", page_id, key) + rows_of("audio_cache", page_id, key) +
               count("SELECT COUNT(*) FROM page_diagram d JOIN page p ON p.book_id=d.book_id AND p.ordinal=d.page "
                     "WHERE p.id=" + std::to_string(page_id) + " AND d.mode='" + key + "'");
    }
    // An English book whose second page narrates in French under "auto" (pages tagged "fr:" are
    // French); answers that page's id.
    std::int64_t french_page_of_english_book() {
        store::set_language_detection({.guess_text_language = [](std::string_view text) -> std::optional<std::string> {
            if (text.starts_with("fr:")) return std::string("fr");
            return std::nullopt;
        }});
        mixed_book = import("mixed", {"plain", "fr: texte"});
        return must(store::find_page_id(db(), mixed_book, 2));
    }

    std::int64_t book = 0;
    std::int64_t page = 0;
    std::int64_t mixed_book = 0;
};

TEST(LessonTextRules, RefusalsAreFoundAnywhereAfterFullLowerCasing) {
    struct Row {
        const char* text;
        bool refusal;
    };
    // Several rows come in near pairs that mark the borders of a match. An opening such as "As an
    // AI" is not enough by itself, a curly apostrophe does not match the straight one, and "clear
    // copy" needs its space. Capitals make no difference, and empty text is not a refusal.
    const Row rows[] = {
        {"Make a clear copy of the diagram before you start.", true},
        {"As an AI tutor, here is the page.", false},
        {"As an AI, I cannot read this page.", true},
        {"As an AI I am unable to help.", true},
        {"The provided excerpt has no text.", true},
        {"The provided excerpt shows two graphs.", false},
        {"Please look at the provided excerpt.", true},
        {"I don\u2019t have any information about it.", false},
        {"I don't have any information about it.", true},
        {"THERE IS NO READABLE TEXT HERE", true},
        {"Please share the page text.", true},
        {"Cannot be summarized.", true},
        {"Unclearcopy without space", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(store::is_refusal_text(row.text), row.refusal);
    }
}

TEST(LessonTextRules, TeachingModesAndTheirRevisions) {
    struct Row {
        const char* key;
        bool teaching;
        std::uint32_t revision;
    };
    // The part before "@" decides, so live_tutor_v1@hi gets 8 just like live_tutor_v1. Matching is
    // case-sensitive, and "@deep" has an empty mode. Keys that are no teaching mode still answer
    // 10, so the number alone does not show whether a revision is required.
    const Row rows[] = {
        {"deep", true, 10},
        {"deep@fr", true, 10},
        {"exam", true, 10},
        {"quiz", true, 10},
        {"plain", true, 10},
        {"casual", true, 10},
        {"example", true, 10},
        {"key_points", true, 10},
        {"revision_v1", true, 10},
        {"brief_page_v3@hi", true, 10},
        {"detailed_page_v1", true, 10},
        {"analogy_breakdown_v1@es", true, 10},
        {"live_tutor_v1", true, 8},
        {"live_tutor_v1@hi", true, 8},
        {"story_retelling_v2", false, 10},
        {"story_retelling_v2@fr", false, 10},
        {"brief_document_v1", false, 10},
        {"Deep", false, 10},
        {"", false, 10},
        {"@deep", false, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(store::is_teaching_mode(row.key), row.teaching);
        EXPECT_EQ(store::current_teaching_revision(row.key), row.revision);
    }
}

TEST_F(ScriptsTest, SavedScriptsReadBackWithSentencesAndRevision) {
    must(store::save_page_script(db(), page, "deep", "One. Two.", {"One.", "Two."}));
    EXPECT_EQ(must(store::get_page_script(db(), page, "deep")), "One. Two.");
    EXPECT_EQ(must(store::get_script_sentences(db(), page, "deep")), (std::vector<std::string>{"One.", "Two."}));
    EXPECT_EQ(setting(revision_key(page, "deep")), "10");
    EXPECT_EQ(must(store::get_teaching_revision(db(), page, "deep")), 10u);
    // Each underscore stands for exactly one character, so the pattern demands a date and time
    // with three fractional digits. The comparison yields 1 for the single row saved so far.
    EXPECT_EQ(count("SELECT updated_at LIKE '____-__-__ __:__:__.___' FROM script"), 1);

    // Story modes have no revision rule, yet their revision is recorded all the same.
    must(store::save_page_script(db(), page, "story_retelling_v2", "Once.", {"Once."}));
    EXPECT_EQ(setting(revision_key(page, "story_retelling_v2")), "10");
    must(store::save_page_script(db(), page, "live_tutor_v1", "Hi.", {"Hi."}));
    EXPECT_EQ(setting(revision_key(page, "live_tutor_v1")), "8");
    EXPECT_EQ(must(store::get_page_script(db(), page, "live_tutor_v1")), "Hi.");

    // No sentences is a script all the same.
    must(store::save_page_script(db(), page, "exam", "Quiet.", {}));
    EXPECT_EQ(must(store::get_page_script(db(), page, "exam")), "Quiet.");
    // An empty sentence list does not tell a script without sentences from a missing one. Only
    // get_page_script does: exam has text, while plain has no value.
    EXPECT_TRUE(must(store::get_script_sentences(db(), page, "exam")).empty());
    EXPECT_TRUE(must(store::get_script_sentences(db(), page, "plain")).empty());
    EXPECT_EQ(must(store::get_page_script(db(), page, "plain")), std::nullopt);
}

TEST_F(ScriptsTest, ResavingKeepsOnlyTheAudioOfUnchangedSentences) {
    struct Row {
        const char* name;
        std::vector<std::string> sentences;
        std::vector<std::int64_t> kept;
    };
    auto changed = numbered(10);
    changed[3] = "Sentence three, rewritten.";
    // Audio survives where the sentence at its index is unchanged. Rewriting sentence 3 drops
    // index 3 and keeps the other nine; going from ten sentences to six drops 6 to 9, which no
    // longer have a sentence.
    const Row rows[] = {
        {"sentence 3 changed", changed, {0, 1, 2, 4, 5, 6, 7, 8, 9}},
        {"6 sentences over 10", numbered(6), {0, 1, 2, 3, 4, 5}},
        {"same sentences", numbered(10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"everything shifted", numbered(10, "New "), {}},
        {"no sentences", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts again from the same ten sentences and a full cache, so what an earlier
        // row dropped does not matter. Two voices are cached because a changed sentence must lose
        // its audio in both.
        must(store::save_page_script(db(), page, "deep", "Old.", numbered(10)));
        cache_audio(page, "deep", 10, "af_heart");
        cache_audio(page, "deep", 10, "bf_emma");
        must(store::save_page_script(db(), page, "deep", "New.", row.sentences));
        EXPECT_EQ(cached_indexes(page, "deep", "af_heart"), row.kept);
        EXPECT_EQ(cached_indexes(page, "deep", "bf_emma"), row.kept);
        EXPECT_EQ(must(store::get_script_sentences(db(), page, "deep")), row.sentences);
    }
}

TEST_F(ScriptsTest, RefusalsAreNeverStoredAndAreRemovedWhenRead) {
    must(store::save_page_script(db(), page, "deep", "A good lesson.", {"A good lesson."}));
    // Saving a refusal is not an error: the call succeeds, and the good lesson already there stays
    // in place.
    must(store::save_page_script(db(), page, "deep", "Please share the page text.", {"Please share the page text."}));
    EXPECT_EQ(must(store::get_page_script(db(), page, "deep")), "A good lesson.");

    // A refusal that reached the library another way goes on its first read, also for a story.
    exec(db(), "UPDATE script SET text='Make a clear copy of the diagram.'");
    EXPECT_EQ(must(store::get_page_script(db(), page, "deep")), std::nullopt);
    EXPECT_EQ(leftovers(page, "deep"), 0);
    store_raw_script(page, "story_retelling_v2", std::nullopt, "As an AI, I cannot tell stories.");
    EXPECT_EQ(must(store::get_page_script(db(), page, "story_retelling_v2")), std::nullopt);
    EXPECT_EQ(leftovers(page, "story_retelling_v2"), 0);
}

TEST_F(ScriptsTest, OutdatedTeachingScriptsAreRemovedOnFirstRead) {
    struct Row {
        const char* name;
        const char* key;
        std::optional<std::string> revision;
        bool current;
    };
    // The revision must equal the mode's current one; a higher number does not help, as live tutor
    // at 10 shows. 4294967306 is 2^32 + 10 and would pass as 10 if it were cut to 32 bits. "+010"
    // parses to 10 and counts as current, while a leading space makes the value unreadable. A
    // story needs no revision.
    const Row rows[] = {
        {"deep without a revision", "deep", std::nullopt, false},
        {"live tutor at the other modes' revision", "live_tutor_v1", "10", false},
        {"deep at an older revision", "deep", "9", false},
        {"revision that is not a number", "deep", "ten", false},
        {"negative revision", "deep", "-10", false},
        {"revision with a space", "deep", " 10", false},
        {"revision past 32 bits", "deep", "4294967306", false},
        {"deep at revision 10", "deep", "10", true},
        {"plus sign and leading zero", "deep", "+010", true},
        {"live tutor at 8", "live_tutor_v1", "8", true},
        {"story without a revision", "story_retelling_v2", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows reuse the same page and often the same key, so the tables are emptied first.
        // script_sentence is not named, yet the exact count of 5 below relies on its rows going
        // along with their script.
        exec(db(), "DELETE FROM script; DELETE FROM teaching_notes; DELETE FROM audio_cache; DELETE FROM page_diagram;"
                   "DELETE FROM setting WHERE key GLOB 'teaching_revision_*';");
        store_raw_script(page, row.key, row.revision);
        must(store::save_local_diagram(db(), book, 1, 2, {"{\"local\":1}"}));
        // The sentence read comes first on purpose: it has to spot and remove an outdated script
        // by itself, without a text read before it.
        EXPECT_EQ(must(store::get_script_sentences(db(), page, row.key)).size(), row.current ? 1u : 0u);
        EXPECT_EQ(must(store::get_page_script(db(), page, row.key)).has_value(), row.current);
        EXPECT_EQ(leftovers(page, row.key), row.current ? 5 : 0);
        // Local diagrams and the revision setting itself stay.
        EXPECT_EQ(count("SELECT COUNT(*) FROM page_diagram WHERE source='local'"), 1);
        // The setting must keep its original spelling, so a read may neither delete an outdated
        // revision nor rewrite "+010" as 10.
        EXPECT_EQ(setting(revision_key(page, row.key)), row.revision);
    }
    // With no revision recorded the answer is 0, not an error, and 0 matches no current revision.
    EXPECT_EQ(must(store::get_teaching_revision(db(), page, "exam")), 0u);
}

TEST_F(ScriptsTest, ModesAreStoredUnderThePagesLanguage) {
    must(store::set_book_output_language(db(), book, "fr"));
    must(store::save_page_script(db(), page, "deep", "Bonjour.", {"Bonjour."}));
    EXPECT_EQ(rows_of("script", page, "deep@fr"), 1);
    EXPECT_EQ(rows_of("script", page, "deep"), 0);
    EXPECT_EQ(setting(revision_key(page, "deep@fr")), "10");
    // The bare mode takes on the book's French and a suffixed one names its key outright, so both
    // reach the same row.
    for (const char* mode : {"deep", "deep@fr"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(must(store::get_page_script(db(), page, mode)), "Bonjour.");
        EXPECT_EQ(must(store::get_script_sentences(db(), page, mode)), std::vector<std::string>{"Bonjour."});
        EXPECT_EQ(must(store::get_teaching_revision(db(), page, mode)), 10u);
    }
    // "@en" always means the plain English key.
    EXPECT_EQ(must(store::get_page_script(db(), page, "deep@en")), std::nullopt);
    // Notes go through the same language step as scripts; otherwise they would sit under deep,
    // apart from the lesson they belong to.
    must(store::put_teaching_notes(db(), page, "deep", "notes"));
    EXPECT_EQ(rows_of("teaching_notes", page, "deep@fr"), 1);

    // Hindi: a document detected as "hin" narrates as hi under "auto".
    auto hindi = import("hindi", {"पृष्ठ"});
    auto hindi_page = must(store::find_page_id(db(), hindi, 1));
    must(store::put_setting(db(), "book_source_language_" + std::to_string(hindi), "hin"));
    must(store::save_page_script(db(), hindi_page, "live_tutor_v1", "नमस्ते।", {"नमस्ते।"}));
    EXPECT_EQ(rows_of("script", hindi_page, "live_tutor_v1@hi"), 1);
    // The revision is chosen by the mode without its suffix, 8 here, but recorded under the full
    // key.
    EXPECT_EQ(setting(revision_key(hindi_page, "live_tutor_v1@hi")), "8");
    EXPECT_EQ(must(store::get_page_script(db(), hindi_page, "live_tutor_v1@hi")), "नमस्ते।");
}

TEST_F(ScriptsTest, ClearingAfterARefusalRemovesExactlyTheRowThatWasRead) {
    // The page's English script is read with the "@en" key.
    auto french_page = french_page_of_english_book();
    store_raw_script(french_page, "deep@fr", "10", "Une leçon.");
    // Marked as current, so the text is the only reason to remove it.
    store_raw_script(french_page, "deep", "10", "No readable text here.");
    // The read resolves deep@en to the key deep, and the removal has to use that same key.
    // Resolving a bare deep again for this French page would give deep@fr and delete the good
    // lesson instead.
    EXPECT_EQ(must(store::get_page_script(db(), french_page, "deep@en")), std::nullopt);
    EXPECT_EQ(rows_of("script", french_page, "deep"), 0);
    EXPECT_EQ(rows_of("script", french_page, "deep@fr"), 1);
    EXPECT_EQ(must(store::get_page_script(db(), french_page, "deep")), "Une leçon.");
}

TEST_F(ScriptsTest, InvalidatingDiscardsOnlyOutdatedScriptsOfTheBooksKey) {
    auto page2 = must(store::find_page_id(db(), book, 2));
    auto page3 = must(store::find_page_id(db(), book, 3));
    // Page 1 is behind, page 2 is current and page 3 has no revision, which counts as outdated.
    // The exam script on page 3 is outdated as well, but it belongs to a key that is not being
    // invalidated.
    store_raw_script(page, "deep", "9");
    store_raw_script(page2, "deep", "10");
    store_raw_script(page3, "deep", std::nullopt);
    store_raw_script(page3, "exam", std::nullopt);
    store_raw_script(page3, "story_retelling_v2", std::nullopt);

    // Stories have no revision rule, so a missing revision discards nothing and the answer is
    // false.
    EXPECT_FALSE(must(store::invalidate_outdated_scripts(db(), book, "story_retelling_v2")));
    EXPECT_EQ(leftovers(page3, "story_retelling_v2"), 5);

    EXPECT_TRUE(must(store::invalidate_outdated_scripts(db(), book, "deep")));
    EXPECT_EQ(leftovers(page, "deep"), 0);
    EXPECT_EQ(leftovers(page2, "deep"), 5);
    EXPECT_EQ(leftovers(page3, "deep"), 0);
    EXPECT_EQ(leftovers(page3, "exam"), 5);
    // The result tells whether anything was discarded, so a repeat finds only the current script
    // and answers false.
    EXPECT_FALSE(must(store::invalidate_outdated_scripts(db(), book, "deep")));
}

TEST_F(ScriptsTest, InvalidatingAnEnglishBookLeavesAFrenchPagesCurrentScript) {
    auto french_page = french_page_of_english_book();
    store_raw_script(french_page, "deep", "9", "Old English lesson.");
    store_raw_script(french_page, "deep@fr", "10", "Une leçon.");
    // The key comes from the book, which is English, and not from each page. Resolved per page it
    // would become deep@fr here, and the old English lesson would be missed.
    EXPECT_TRUE(must(store::invalidate_outdated_scripts(db(), mixed_book, "deep")));
    EXPECT_EQ(rows_of("script", french_page, "deep"), 0);
    EXPECT_EQ(leftovers(french_page, "deep@fr"), 5);
}

TEST_F(ScriptsTest, ClearingTeachingContentKeepsStoriesDiagramsAndRevisions) {
    // All of these are at revision 10, so clearing goes by the kind of mode and not by age.
    store_raw_script(page, "deep", "10");
    store_raw_script(page, "exam@fr", "10");
    store_raw_script(page, "story_retelling_v2", "10");
    store_raw_script(page, "Story_retelling_v2@fr", "10");
    auto other = import("other", {"x"});
    auto other_page = must(store::find_page_id(db(), other, 1));
    store_raw_script(other_page, "deep", "10");

    must(store::clear_teaching_content(db(), book));
    for (const char* key : {"deep", "exam@fr"}) {
        SCOPED_TRACE(key);
        // Adds up four tables instead of calling leftovers, because the diagrams are meant to
        // stay.
        EXPECT_EQ(rows_of("script", page, key) + rows_of("script_sentence", page, key) +
                      rows_of("teaching_notes", page, key) + rows_of("audio_cache", page, key),
                  0);
        EXPECT_EQ(setting(revision_key(page, key)), "10");
    }
    EXPECT_EQ(leftovers(page, "story_retelling_v2"), 5);
    EXPECT_EQ(leftovers(page, "Story_retelling_v2@fr"), 5);
    // Four scripts were planted in this book with one diagram each, and all four diagrams remain,
    // including those of the cleared lessons.
    EXPECT_EQ(count("SELECT COUNT(*) FROM page_diagram WHERE book_id=" + std::to_string(book)), 4);
    EXPECT_EQ(rows_of("script", other_page, "deep"), 1);
}

TEST_F(ScriptsTest, TeachingNotesLiveBesideTheScript) {
    // Notes may be stored before any script exists for the key, and a second put replaces the
    // first.
    must(store::put_teaching_notes(db(), page, "deep", "first"));
    must(store::put_teaching_notes(db(), page, "deep", "second"));
    EXPECT_EQ(must(store::get_teaching_notes(db(), page, "deep")), "second");
    EXPECT_EQ(must(store::get_teaching_notes(db(), page, "exam")), std::nullopt);

    must(store::save_page_script(db(), page, "deep", "Lesson.", {"Lesson."}));
    EXPECT_EQ(must(store::get_teaching_notes(db(), page, "deep")), "second");
    // Removes more than audio: the notes and the script of that mode go too. Saving a script, by
    // contrast, leaves the notes alone.
    must(store::delete_page_audio(db(), page, "deep"));
    EXPECT_EQ(must(store::get_teaching_notes(db(), page, "deep")), std::nullopt);
    EXPECT_EQ(must(store::get_page_script(db(), page, "deep")), std::nullopt);
}

TEST_F(ScriptsTest, AFailedSaveLeavesNothingBehind) {
    // An id far beyond the few pages imported here, so the insert breaks the foreign key to the
    // page table.
    const std::int64_t missing = page + 1000;
    auto saved = store::save_page_script(db(), missing, "deep", "Lesson.", {"Lesson."});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("FOREIGN KEY"), std::string::npos) << saved.error().render();
    // The setting's key is plain text with the page id inside it, and settings accept ids of pages
    // that do not exist. Only undoing the whole save keeps a stray revision from staying behind.
    EXPECT_EQ(setting(revision_key(missing, "deep")), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM script"), 0);
}

}  // namespace
