/*
 * These tests check how a sentence becomes a cached clip: which voice style reads it, which key
 * and path it is recorded under, and when synthesis is skipped, shared or abandoned. The first
 * group calls ensure_sentence_audio directly, then compares the database row, the file on disk and
 * the count of model runs. The second group drives synthesize_sentence_audio_task on its own
 * thread, with jobs going in through one channel and results coming back through another. Both
 * groups share the fixture's engine and context, so the engine's speaking style and the context's
 * generation counter are the state that concurrent work can disturb.
 */
#include "runtime/narration/sentence_audio.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/narration/testing.h"
#include "tts/text_front_end.h"
#include "voice_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using narration_test::Narrating;

// Each name is expected in two places: as the voice column of a cache row and as the folder that
// holds the clip. The two differ only in their ending, which is what keeps one sentence read in
// both styles from colliding.
constexpr std::string_view teacher_name = "velmora-v1.3-af_heart-warm-teacher";
constexpr std::string_view storyteller_name = "velmora-v1.3-af_heart-friendly-narrator";

using narration_test::eventually;

// Every (mode, index, voice, path) row of the audio cache.
struct CacheRow {
    std::string mode;
    std::int64_t index;
    std::string voice;
    std::string path;
};

// Reads the table directly instead of through the store's lookup, so a test can see the stored key
// itself and notice rows it did not expect. Ordering by mode and then index keeps the result
// independent of insertion order, which varies when threads write.
std::vector<CacheRow> cache_rows(store::LibraryDb& db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT mode,sentence_index,voice,path FROM audio_cache ORDER BY mode,sentence_index",
                       -1, &statement, nullptr);
    std::vector<CacheRow> rows;
    // SQLite owns the column text and may release it at the next step, so it is copied into a
    // string while the row is current.
    auto text = [&](int column) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))); };
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back({text(0), sqlite3_column_int64(statement, 1), text(2), text(3)});
    sqlite3_finalize(statement);
    return rows;
}

// The SQL texts a connection runs while it is being watched.
class StatementLog {
public:
    explicit StatementLog(store::LibraryDb& db) : m_db(db) {
        sqlite3_trace_v2(m_db.handle(), SQLITE_TRACE_STMT, &StatementLog::traced, this);
    }
    // SQLite holds a raw pointer to this object, so the callback has to be removed before the
    // object goes away. The watched database must therefore outlive the log.
    ~StatementLog() { sqlite3_trace_v2(m_db.handle(), 0, nullptr, nullptr); }
    // Hands over what was gathered and starts again from empty, so each call covers only the
    // statements run since the previous one.
    std::set<std::string> take() { return std::exchange(m_statements, {}); }

private:
    static int traced(unsigned, void* self, void* statement, void*) {
        // sqlite3_sql gives the text with its placeholders unexpanded, so the same query compares
        // equal whatever values are bound to it. The set also folds repeated runs of one query
        // into a single entry.
        static_cast<StatementLog*>(self)->m_statements.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }
    store::LibraryDb& m_db;
    std::set<std::string> m_statements;
};

class SentenceAudio : public Narrating {
protected:
    // Adds a new book on each call, so no clip from an earlier call can satisfy a later one. The
    // id comes back through the reference, and the title is set before the pages are read.
    store::BookPage page_of(const std::string& title, std::int64_t& book) {
        book = add_book({std::string(narration_test::english_page)});
        EXPECT_TRUE(store::set_book_title_by_user(*db, book, title));
        return pages(book).front();
    }

    // Looks the clip up under a key rebuilt from the text and the style the caller expects. A clip
    // stored under the other style's signature therefore comes back as no path, while a failed
    // query is also reported as a test failure.
    std::optional<std::string> recorded(std::int64_t page_id, NarrationMode mode, std::size_t index,
                                        std::string_view text, std::uint8_t style) {
        auto path = store::get_cached_audio_path(*db, page_id, mode_id(mode), static_cast<std::int64_t>(index),
                                                 tts::voice_signature(*engine, text, "en", style));
        EXPECT_TRUE(path) << path.error().render();
        return path ? *path : std::nullopt;
    }
};

// "World History" counts because "History" contains the letters "story", and "A NOVEL Approach"
// shows that case does not matter.
TEST(StoryTitles, ReadAsStoriesByTheirWords) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"Short Stories for Class 6", true}, {"Science Fiction and Society", true}, {"A NOVEL Approach", true},
        {"My Story", true},                  {"Notebook", false},                   {"Physics Part I", false},
        // Words are found anywhere, as written.
        {"World History", true},
    };
    for (const auto& [title, story] : rows) {
        SCOPED_TRACE(title);
        EXPECT_EQ(title_reads_as_story(title), story);
    }
}

TEST_F(SentenceAudio, StoryTitlesAndTheStoryRetellingAreReadByTheStoryteller) {
    const std::string sentence = "The cat sat on the mat.";
    for (const std::string title : {"Short Stories for Class 6", "Science Fiction and Society", "Notebook"}) {
        std::int64_t book = 0;
        const store::BookPage page = page_of(title, book);
        // Walking the numeric values up to narration_mode_count brings a newly added mode into
        // this test without an edit here.
        for (std::uint8_t value = 0; value < narration_mode_count; ++value) {
            const NarrationMode mode = *narration_mode_from_value(value);
            SCOPED_TRACE(title + " in " + std::string(mode_id(mode)));
            // Either condition is enough: a story title selects the storyteller in all modes, and
            // the retelling selects it even for "Notebook". "Notebook" in casual mode meets
            // neither and gets the teacher.
            const bool storyteller = title != "Notebook" || mode == NarrationMode::StoryRetellingV2;
            const std::uint8_t style = storyteller ? storyteller_style : teacher_style;
            ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, mode, 0, sentence));
            EXPECT_EQ(tts::speaking_style(*engine), style);
            const auto path = recorded(page.id, mode, 0, sentence, style);
            ASSERT_TRUE(path);
            EXPECT_EQ(*path, (dir / "data" / "audio" / std::to_string(book) / mode_id(mode) /
                              (storyteller ? storyteller_name : teacher_name) / "page-1-sentence-0.wav")
                                 .string());
            auto clip = read_wav_f32(*path);
            ASSERT_TRUE(clip) << clip.error().render();
            // The key and folder could be right while the audio was spoken in the wrong style, so
            // the samples are compared with a synthesis in the expected one.
            EXPECT_EQ(clip->samples, spoken(sentence, style));
        }
    }
}

TEST_F(SentenceAudio, TheStoryRetellingNeverReadsTheBook) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    StatementLog log(*db);
    // Runs the summary query once to learn its SQL text. Exactly one statement has to be logged,
    // or the first element of the set could be some other query.
    ASSERT_TRUE(store::get_book_summary(*db, book));
    const std::set<std::string> summary = log.take();
    ASSERT_EQ(summary.size(), 1u);

    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::StoryRetellingV2, 0, "Good day."));
    const std::set<std::string> story = log.take();
    EXPECT_FALSE(story.contains(*summary.begin()));
    // The watch sees the read where a mode does make it.
    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::Casual, 0, "Good day."));
    EXPECT_TRUE(log.take().contains(*summary.begin()));
}

TEST_F(SentenceAudio, ADeletedClipIsMadeAgainUnderTheSamePath) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::Deep, 3, "We learn today."));
    const auto path = recorded(page.id, NarrationMode::Deep, 3, "We learn today.", teacher_style);
    ASSERT_TRUE(path);
    // Counted after the first synthesis, so any later increase comes from a repeated one.
    const std::size_t runs = model_runs();

    // Cached: no synthesis.
    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::Deep, 3, "We learn today."));
    EXPECT_EQ(model_runs(), runs);

    // Only the file goes; the cache row still names it. A row alone must therefore not count as a
    // hit.
    std::filesystem::remove(*path);
    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::Deep, 3, "We learn today."));
    EXPECT_GT(model_runs(), runs);
    EXPECT_EQ(recorded(page.id, NarrationMode::Deep, 3, "We learn today.", teacher_style), path);
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

// Without a second look at the cache after the claim is won, the thread that waited would
// synthesise the sentence again and the run count would be 2.
TEST_F(SentenceAudio, TwoThreadsAskingForOneSentenceSynthesiseItOnce) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    const std::size_t before = model_runs();
    std::atomic<int> succeeded{0};
    {
        // Both callers find no clip and meet on the claim the test holds.
        std::optional<Claim> held(claim_page_generation(*context, {page.id, "casual#2"}));
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                // Each thread opens its own connection, so the two callers have only the context
                // and its engine in common.
                auto connection = store::open_library_db(library_path());
                ASSERT_TRUE(connection);
                if (ensure_sentence_audio(*context, *connection, book, page, NarrationMode::Casual, 2, "Hello world."))
                    ++succeeded;
            });
        }
        // Releasing the claim before both threads wait on it could let one finish before the other
        // starts, and the test would then show only an ordinary cache hit.
        ASSERT_TRUE(eventually([&] { return testing::claim_waiters(*context) == 2; }));
        held.reset();
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(succeeded.load(), 2);
    EXPECT_EQ(model_runs() - before, 1u);  // one short sentence is one model run
}

// The slash in "a/b" makes the sentence need speech notation. That changes the recorded voice key
// but not the folder, so code that derives one from the other must allow for the suffix.
TEST_F(SentenceAudio, ANotationSentenceIsKeyedWithTheSuffixAndFiledUnderThePlainVoice) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    const std::string sentence = "The ratio a/b is one half.";
    ASSERT_TRUE(tts::needs_speech_notation(sentence));
    ASSERT_TRUE(ensure_sentence_audio(*context, *db, book, page, NarrationMode::Exam, 0, sentence));

    const std::vector<CacheRow> rows = cache_rows(*db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].voice, std::string(teacher_name) + "-notation2");
    EXPECT_EQ(std::filesystem::path(rows[0].path).parent_path().filename(), teacher_name);
}

TEST_F(SentenceAudio, AnAudioRootThatIsNotValidTextFailsTheSentence) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    // The byte 0xFF never occurs in valid UTF-8, though a Linux file name may contain it. The new
    // context shares the engine, output and llm with the fixture's and differs in its audio root.
    auto bad = new_narration_context({.library = library_path(), .audio_root = dir / "data" / "audio\xFF"}, engine,
                                     output, context->llm);
    auto done = ensure_sentence_audio(*bad, *db, book, page, NarrationMode::Casual, 0, "Hello world.");
    ASSERT_FALSE(done);
    // The bad byte is shown as EF BF BD, the UTF-8 form of the replacement character, which keeps
    // the message itself valid text.
    EXPECT_EQ(done.error().render(),
              "Could not record sentence audio: its path is not valid UTF-8 (" + (dir / "data").string() +
                  "/audio\xEF\xBF\xBD/" + std::to_string(book) + "/casual/" + std::string(teacher_name) +
                  "/page-1-sentence-0.wav).");
    EXPECT_TRUE(cache_rows(*db).empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "audio\xFF"));
}

// The speaking style belongs to the shared engine, so setting it and synthesising must act as one
// step. If the other thread could switch it in between, a clip would hold one voice and be filed
// under the other.
TEST_F(SentenceAudio, ThreadsInTwoStylesNeverRecordAClipUnderTheOthersKey) {
    std::int64_t book = 0;
    const store::BookPage page = page_of("Notebook", book);
    std::vector<std::string> sentences;
    for (int i = 0; i < 12; ++i) sentences.push_back("Sentence number " + std::to_string(i) + " is here.");

    // The retelling reads in the storyteller's style, the same page in casual in the teacher's.
    auto prepare = [&](NarrationMode mode) {
        auto connection = store::open_library_db(library_path());
        ASSERT_TRUE(connection);
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            auto done = ensure_sentence_audio(*context, *connection, book, page, mode, i, sentences[i]);
            ASSERT_TRUE(done) << done.error().render();
        }
    };
    std::thread teacher(prepare, NarrationMode::Casual);
    std::thread storyteller(prepare, NarrationMode::StoryRetellingV2);
    teacher.join();
    storyteller.join();

    const std::vector<CacheRow> rows = cache_rows(*db);
    // Twelve sentences in two modes give 24 rows. A smaller number would mean that one mode had
    // reused or replaced the other's entry.
    ASSERT_EQ(rows.size(), 2 * sentences.size());
    for (const CacheRow& row : rows) {
        SCOPED_TRACE(row.mode + " " + std::to_string(row.index));
        const bool story = row.mode == "story_retelling_v2";
        const std::uint8_t style = story ? storyteller_style : teacher_style;
        EXPECT_EQ(row.voice, story ? storyteller_name : teacher_name);
        EXPECT_EQ(std::filesystem::path(row.path).parent_path().filename(), row.voice);
        auto clip = read_wav_f32(row.path);
        ASSERT_TRUE(clip) << clip.error().render();
        // This catches a style switch in the middle of a synthesis, which the key and folder
        // checks above cannot see.
        EXPECT_EQ(clip->samples, spoken(sentences[static_cast<std::size_t>(row.index)], style));
    }
}

// ---- The sentence-audio worker ----

// Holds every pronunciation, in the middle of a synthesis, until the test lets it go on; then echoes
// each input id three times, as the stand-in model does.
class GatedPronunciation final : public tts::PronunciationModel {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;  // guarded by mutex
        bool open = false;     // guarded by mutex
    };
    explicit GatedPronunciation(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    base::Result<std::vector<std::int64_t>> run(std::span<const std::int64_t> chars) override {
        std::unique_lock lock(m_gate->mutex);
        m_gate->entered = true;
        m_gate->changed.notify_all();
        // Waiting releases the mutex, which lets the test observe entered and set open. The gate
        // is never closed again, so later runs pass straight through.
        m_gate->changed.wait(lock, [&] { return m_gate->open; });
        std::vector<std::int64_t> out;
        // For example, the input {5, 9} becomes {5, 5, 5, 9, 9, 9}.
        for (std::int64_t c : chars) out.insert(out.end(), {c, c, c});
        return out;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

class Worker : public SentenceAudio {
protected:
    // The fixture keeps the sending end for jobs and the receiving end for results, and the worker
    // gets the opposite ends. The generation is read here, so a cancel_narration_work call after
    // start makes the worker's copy out of date. A job's index selects its entry in paths.
    void start(std::vector<std::filesystem::path> paths, std::uint8_t style = teacher_style,
               std::shared_ptr<tts::TtsEngine> voice_engine = nullptr, std::string language = "en") {
        auto [job_sender, job_receiver] = base::make_channel<SentenceJob>();
        auto [result_sender, result_receiver] = base::make_channel<SentenceAudioResult>();
        jobs.emplace(std::move(job_sender));
        results.emplace(std::move(result_receiver));
        thread = std::thread(synthesize_sentence_audio_task,
                             SentenceAudioWorker{std::move(job_receiver), std::move(result_sender), std::move(paths),
                                                 std::move(language), context.get(),
                                                 voice_engine ? voice_engine : engine, context->generation.load(),
                                                 style});
    }
    void TearDown() override {
        // Dropping the sender closes the job channel, which releases a worker waiting for its next
        // job; joining first could wait forever. The join also has to finish before the context is
        // destroyed, because the worker holds a raw pointer to it.
        jobs.reset();
        results.reset();
        if (thread.joinable()) thread.join();
    }

    std::optional<base::Sender<SentenceJob>> jobs;
    std::optional<base::Receiver<SentenceAudioResult>> results;
    std::thread thread;
};

TEST_F(Worker, WritesEachClipAndAnswersBeyondItsPathsWithPageTooLong) {
    const auto path = dir / "audio" / "nested" / "page-1-sentence-0.wav";
    start({path}, storyteller_style);
    jobs->send({0, "The ratio a/b is one half."});
    jobs->send({1, "One more."});
    // With a single path, index 0 is the only valid one. Index 1 tests the exact boundary and 200
    // a value far beyond it, and both get an answer, so the caller is not left waiting.
    jobs->send({200, "Far too many."});

    auto first = results->recv();
    // There are two layers to test: recv gives nothing once the channel is closed, and otherwise a
    // result that may itself hold an error.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->path, path);
    EXPECT_EQ((*first)->index, 0u);
    EXPECT_TRUE((*first)->notation);
    auto clip = read_wav_f32(path);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->samples, spoken("The ratio a/b is one half.", storyteller_style));
    for (int i = 0; i < 2; ++i) {
        auto beyond = results->recv();
        ASSERT_TRUE(beyond && !*beyond);
        EXPECT_EQ(beyond->error().render(), "page too long");
    }
}

TEST_F(Worker, AGenerationChangeBetweenJobsEndsItWithoutAnswer) {
    start({dir / "a.wav", dir / "b.wav"});
    jobs->send({0, "Hello world."});
    // Waiting for the first answer puts the cancel between the two jobs. An earlier cancel could
    // catch the first synthesis and turn its answer into an error.
    auto first = results->recv();
    ASSERT_TRUE(first && *first);
    // This has to come before the second send, or the worker could pick up that job while its
    // generation still matched.
    cancel_narration_work(*context);
    jobs->send({1, "Good day."});
    // The worker has ended: its result sender is gone, though jobs could still be sent.
    EXPECT_FALSE(results->recv());
    EXPECT_FALSE(std::filesystem::exists(dir / "b.wav"));
}

TEST_F(Worker, AGenerationChangeDuringASynthesisAnswersNarrationSettingsChanged) {
    auto gate = std::make_shared<GatedPronunciation::Gate>();
    auto open_gate = [&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
    };
    // Whatever fails below, the worker is let go before the fixture joins it.
    struct LetGo {
        std::function<void()> open;
        ~LetGo() { open(); }
    } let_go{open_gate};
    // French words the lexicon lacks go through the pronunciation model, where the gate holds them.
    start({dir / "a.wav"}, teacher_style, tts::testing::make_fake_engine(voice, std::make_unique<GatedPronunciation>(gate)),
          "fr");
    jobs->send({0, "bonjour"});
    {
        // The predicate covers a worker that reached the gate before this wait began. The lock is
        // confined to this block because open_gate takes the same mutex on the same thread.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 20s, [&] { return gate->entered; }));
    }
    // The generation changes while the synthesis is held, and only then is the gate opened. In the
    // other order the clip could be finished and written before the change was noticed.
    cancel_narration_work(*context);
    open_gate();
    auto result = results->recv();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().render(), "Narration settings changed");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
}

}  // namespace
}  // namespace narration
