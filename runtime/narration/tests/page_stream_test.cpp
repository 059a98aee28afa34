/*
 * Checks how a streamed model reply becomes released sentences, recorded clips and a stored page
 * script. The first tests drive one sink, with the test holding the far ends of its two channels;
 * a middle one checks how released sentences join the final split; the rest run whole requests and
 * then look in the library, the log and the server's requests. Two pieces of context state matter
 * throughout: the generation, copied into a sink or request when it is built so that a later
 * cancel makes it old, and the streaming-page record, which must already name the page for the
 * sink to update it.
 */
#include "runtime/narration/page_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tts/text_front_end.h"
#include "voice_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using narration_test::chat_pieces;
using narration_test::Narrating;

constexpr std::string_view voice_key = "velmora-v1.3-af_heart-warm-teacher";

// Everything a sink borrows, owned for one page.
struct SinkParts {
    // The sink appends each delta here as it takes it, including the one on which it decides to
    // stop.
    std::string script;
    std::vector<std::string> released;
    std::optional<base::Error> error;
    // The sink gets the sending half. The test keeps the receiving half and reads the jobs in the
    // worker's place, so these tests synthesize no speech.
    std::pair<base::Sender<SentenceJob>, base::Receiver<SentenceJob>> jobs = base::make_channel<SentenceJob>();
    // The other way round: the test sends clip messages as the worker would, and the sink receives
    // them.
    std::pair<base::Sender<SentenceAudioResult>, base::Receiver<SentenceAudioResult>> clips =
        base::make_channel<SentenceAudioResult>();
    // Stays an empty function unless a clip is awaited. Calling an empty std::function throws, so
    // a sink that gave notice without an awaited index would not go unnoticed.
    std::function<void()> ready;
    std::unordered_set<std::uint64_t> stored;
    // Declared last so that it is destroyed first, before the members it refers to. Copying or
    // moving the parts after make() would leave the sink referring to the old object.
    std::optional<PageNarrationSink> sink;

    // The generation is read at this call: a cancel before it has no effect on the sink, one after
    // it makes the sink old. A second call replaces the sink but keeps whatever the other parts
    // already hold.
    PageNarrationSink& make(NarrationContext& context, store::LibraryDb& db, std::int64_t page_id,
                            std::optional<std::uint64_t> awaited) {
        return sink.emplace(PageNarrationSink{.script = script,
                                              .narration = context,
                                              .expected_generation = context.generation.load(),
                                              .released = released,
                                              .error = error,
                                              .sentences = jobs.first,
                                              .page_id = page_id,
                                              .clips = clips.second,
                                              .voice_key = voice_key,
                                              .library = db,
                                              .mode = NarrationMode::Casual,
                                              .awaited_index = awaited,
                                              .ready = ready,
                                              .stored = stored});
    }

    // The jobs the worker would have received, in order.
    std::vector<std::pair<std::uint64_t, std::string>> sent() {
        // Reading empties the channel, so a second call would return only the jobs sent since the
        // first.
        std::vector<std::pair<std::uint64_t, std::string>> out;
        while (auto job = jobs.second.try_recv()) out.emplace_back(job->index, job->text);
        return out;
    }
};

class PageSink : public Narrating {
protected:
    void SetUp() override {
        Narrating::SetUp();
        page = pages(add_book({std::string(narration_test::english_page)})).front();
        // The record starts with no sentences and marked as finished. The sink writes false when
        // it updates the record, so the flag alone tells an updated record from an untouched one.
        context->streaming_page = StreamingPage{{}, "casual", page.id, true};
    }

    // A failed lookup is reported as a test failure and then returned as nothing, the same value
    // as a clip that was never recorded.
    std::optional<std::string> recorded(std::uint64_t index, const std::string& voice) {
        auto path = store::get_cached_audio_path(*db, page.id, "casual", static_cast<std::int64_t>(index), voice);
        EXPECT_TRUE(path) << path.error().render();
        return path ? *path : std::nullopt;
    }

    store::BookPage page;
};

// The rows together pin the order of work inside one sink call. Sentences are released first; a
// refusal then ends the call before the page record is written; clip messages are read after the
// record is written. That is why a refusal leaves the record untouched even when "A fine start."
// has gone out, while a worker error leaves a record that holds "One.".
TEST_F(PageSink, ReleasesOnlyFinishedSpeakableSentencesAndRecordsWaitingClips) {
    // Direct calls the sink and sees its return value. Loopback sends the same deltas through the
    // HTTP client, which may report a stop only through its statistics.
    enum class Feed { Direct, Loopback };
    // What becomes of the record of the page being streamed.
    enum class Mirror { Released, Untouched, Cleared };
    // The defaults describe a stream that runs to its end with no notice given and with the page
    // record updated, so a row names only what differs from that.
    struct Row {
        const char* name;
        std::vector<std::string> deltas;
        std::vector<SentenceAudioResult> waiting;  // clip messages already waiting when the stream begins
        std::optional<std::uint64_t> awaited;
        bool cancel_when_ready = false;  // the ready notification moves the generation on
        std::vector<std::string> released;
        std::optional<std::string> error;
        std::size_t taken;  // non-empty deltas the sink saw
        bool stopped = false;
        int ready_calls = 0;
        std::vector<std::pair<std::uint64_t, std::string>> recorded;  // index and voice key of each clip
        Mirror mirror = Mirror::Released;
    };
    // A clip message whose last field is true is recorded under the voice key with this suffix;
    // with false the key is used as it stands.
    const std::string notation_key = std::string(voice_key) + "-notation2";
    // A sentence is released only once more speakable text follows it. In "One is here. Two is
    // here. Three is" the first two go out and the third waits. In the first row "This is fine."
    // is followed only by the marker, so it is held back too, and no part of "@@TEACH" may slip
    // out before the rest of the marker arrives. After the diagram line nothing more is released
    // by the sink, although "Fourth one." is complete.
    const std::vector<Row> rows = {
        {.name = "a marker arriving across pieces",
         .deltas = {"Hello there. This is", " fine. @@TEACH", "ING_NOTES plan. More words."},
         .released = {"Hello there."},
         .taken = 3},
        {.name = "two finished sentences and a third in one piece",
         .deltas = {"One is here. Two is here. Three is"},
         .released = {"One is here.", "Two is here."},
         .taken = 1},
        {.name = "the same in pieces, with empty ones between",
         .deltas = {"One is here.", "", " Two is", " here. Three is", ""},
         .released = {"One is here.", "Two is here."},
         .taken = 3},
        {.name = "a diagram line in the middle",
         .deltas = {"First one. Second one. Third", " one. @@DIAGRAM {\"t\":\"flow\"}\n", "Fourth one. Fifth one. Six"},
         .released = {"First one.", "Second one."},
         .taken = 3},
        {.name = "a refusal first",
         .deltas = {"This page has no readable text. Please share it. More"},
         .error = std::string(refusal_error),
         .taken = 1,
         .stopped = true,
         .mirror = Mirror::Untouched},
        {.name = "a refusal after a sentence sent in the same piece",
         .deltas = {"A fine start. This page has no readable text. More"},
         .released = {"A fine start."},
         .error = std::string(refusal_error),
         .taken = 1,
         .stopped = true,
         .mirror = Mirror::Untouched},
        {.name = "a generation change between pieces",
         .deltas = {"One. Two", " three. Four. Five"},
         .waiting = {SentenceClip{"/clips/0.wav", 0, false}},
         .awaited = 0,
         .cancel_when_ready = true,
         .released = {"One."},
         .taken = 2,
         .stopped = true,
         .ready_calls = 1,
         .recorded = {{0, std::string(voice_key)}},
         .mirror = Mirror::Cleared},
        {.name = "the awaited clip arriving twice",
         .deltas = {"One. Two"},
         .waiting = {SentenceClip{"/clips/0.wav", 0, false}, SentenceClip{"/clips/0.wav", 0, false}},
         .awaited = 0,
         .released = {"One."},
         .taken = 1,
         .ready_calls = 1,
         .recorded = {{0, std::string(voice_key)}}},
        {.name = "a flagged clip, and no awaited index",
         .deltas = {"One. Two"},
         .waiting = {SentenceClip{"/clips/1.wav", 1, true}},
         .released = {"One."},
         .taken = 1,
         .recorded = {{1, notation_key}}},
        {.name = "a worker error",
         .deltas = {"One. Two", " three. Four"},
         .waiting = {base::fail("page too long")},
         .released = {"One."},
         .error = "page too long",
         .taken = 1,
         .stopped = true},
    };

    for (const Row& row : rows) {
        for (Feed feed : {Feed::Direct, Feed::Loopback}) {
            SCOPED_TRACE(std::string(row.name) + (feed == Feed::Direct ? ", fed directly" : ", through the loopback"));
            // Page, database and context are shared by all runs, so script and record are reset
            // here. The record may even be gone, since a cancelling row removes it. The generation
            // is not reset; make() picks up whatever it has become.
            ASSERT_TRUE(store::clear_page_script(*db, page.id, "casual"));
            context->streaming_page = StreamingPage{{}, "casual", page.id, true};
            SinkParts parts;
            // Sent before the sink exists, so the messages are found during its first call. That
            // makes the outcome independent of thread timing.
            for (const SentenceAudioResult& message : row.waiting) parts.clips.first.send(message);
            int ready_calls = 0;
            // The cancel happens inside the sink's own first call. The sink finishes that delta,
            // and takes the next one into the script before it notices the new generation: hence
            // two deltas taken but only "One." released.
            if (row.awaited) parts.ready = [&] {
                ++ready_calls;
                if (row.cancel_when_ready) cancel_narration_work(*context);
            };
            PageNarrationSink& sink = parts.make(*context, *db, page.id, row.awaited);

            bool stopped = false;
            if (feed == Feed::Direct) {
                // Stopping at the first Stop is what the client does as well, so both feeds hand
                // the sink the same deltas.
                for (const std::string& delta : row.deltas)
                    if (sink(delta) == llm::DeltaFlow::Stop) {
                        stopped = true;
                        break;
                    }
            } else {
                reply_with(row.deltas);
                auto stats = stream_page_narration(*context->llm, {llm::system_message("s"), llm::user_message("u")},
                                                   0.3f, 2200, nullptr, sink);
                ASSERT_TRUE(stats) << stats.error().render();
                // Empty deltas are not counted: the row with five pieces, two of them empty, gives
                // 3. The delta on which the sink stops is counted.
                EXPECT_EQ(stats->chunk_count, row.taken);
                // A stop asked for by the sink is not a failed stream. The call still succeeds,
                // and the reason, if there is one, is in parts.error.
                stopped = stats->cancelled;
            }

            // Rebuilds the text the sink should have seen by joining deltas until the expected
            // number of non-empty ones is reached. For {"One is here.", "", " Two is", " here.
            // Three is", ""} the loop ends after the fourth piece; the empty ones add nothing
            // either way.
            std::string taken;
            for (std::size_t i = 0, seen = 0; i < row.deltas.size() && seen < row.taken; ++i) {
                taken += row.deltas[i];
                seen += row.deltas[i].empty() ? 0 : 1;
            }
            EXPECT_EQ(parts.script, taken);
            EXPECT_EQ(stopped, row.stopped);
            EXPECT_EQ(parts.released, row.released);
            std::vector<std::pair<std::uint64_t, std::string>> expected_jobs;
            // A job's index is the sentence's position in the released list, counted from 0. Clips
            // are later recorded under that index.
            for (std::size_t i = 0; i < row.released.size(); ++i) expected_jobs.emplace_back(i, row.released[i]);
            EXPECT_EQ(parts.sent(), expected_jobs);  // each once, in order
            EXPECT_EQ(parts.error ? std::optional(parts.error->render()) : std::nullopt, row.error);
            EXPECT_EQ(ready_calls, row.ready_calls);
            switch (row.mirror) {
                case Mirror::Released:
                    // The flag must have gone from true to false: the page is still being
                    // streamed, even after a worker error.
                    EXPECT_EQ(context->streaming_page, (StreamingPage{row.released, "casual", page.id, false}));
                    break;
                case Mirror::Untouched:
                    EXPECT_EQ(context->streaming_page, (StreamingPage{{}, "casual", page.id, true}));
                    break;
                case Mirror::Cleared:  // by the cancel
                    // The second delta arrives after the cancel and must not bring the record
                    // back.
                    EXPECT_EQ(context->streaming_page, std::nullopt);
                    break;
            }

            std::unordered_set<std::uint64_t> stored;
            for (const auto& [index, key] : row.recorded) {
                stored.insert(index);
                EXPECT_EQ(recorded(index, key), "/clips/" + std::to_string(index) + ".wav");
                // Looking under the other key as well catches a clip recorded under the wrong key
                // or under both.
                EXPECT_EQ(recorded(index, key == voice_key ? notation_key : std::string(voice_key)), std::nullopt);
            }
            // A set, so the clip that arrives twice still leaves one index.
            EXPECT_EQ(parts.stored, stored);
        }
    }
}

// A record for a different page belongs to some other stream. The sink still releases its own
// sentences and goes on, but must not write them into that record.
TEST_F(PageSink, LeavesTheRecordOfAnotherPageAlone) {
    const StreamingPage other{{"Elsewhere."}, "casual", page.id + 1, false};
    context->streaming_page = other;
    SinkParts parts;
    PageNarrationSink& sink = parts.make(*context, *db, page.id, std::nullopt);
    EXPECT_EQ(sink("One. Two. Three"), llm::DeltaFlow::Continue);
    EXPECT_EQ(parts.released, (std::vector<std::string>{"One.", "Two."}));
    EXPECT_EQ(context->streaming_page, other);
}

// Released sentences keep their positions because their clips are already tied to those indexes.
// Dropping or re-cutting one would shift each later sentence onto the wrong clip.
TEST(FinalSentenceList, KeepsTheReleasedSentencesFirst) {
    struct Row {
        const char* name;
        std::vector<std::string> released;
        std::string spoken;
        std::vector<std::string> expected;
    };
    // In the fourth row "Gone." is not in the final text, yet it stays at index 1; "Two." is
    // matched after it, and only "Three." is added. The unfinished "Four" in the first row is
    // included, because at this point the reply has ended.
    const std::vector<Row> rows = {
        {"released sentences lead the split", {"One.", "Two."}, "One. Two. Three. Four", {"One.", "Two.", "Three.", "Four"}},
        {"nothing released", {}, "One. Two.", {"One.", "Two."}},
        {"a sentence re-cut at a quote",
         {"He said \"Stop.\""},
         "He said \"Stop.\" Then he left. Done.",
         {"He said \"Stop.\"", "Then he left.", "Done."}},
        {"a released sentence the final text lacks",
         {"One.", "Gone.", "Two."},
         "One. Two. Three.",
         {"One.", "Gone.", "Two.", "Three."}},
        {"more released than the final text holds", {"One.", "Two.", "Three."}, "One. Two.", {"One.", "Two.", "Three."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(final_sentence_list(row.released, row.spoken), row.expected);
    }
}

// ---- The whole request ----

class StreamedPage : public Narrating {
protected:
    void SetUp() override {
        Narrating::SetUp();
        // Book 3, page 12.
        add_book({"first"});
        add_book({"second"});
        // Different numbers for book and page let the log line and the error text show which of
        // the two was printed where.
        std::vector<std::string> texts(12, std::string(narration_test::english_page));
        book = add_book(texts);
        ASSERT_EQ(book, 3);
        page = pages(book).back();
        ASSERT_EQ(page.ordinal, 12);
    }

    // The generation is read when the request is built, so a test that cancels must build the
    // request first if it wants an old one. Each request has its own cancel flag, and the voice
    // key is made for empty text.
    StreamedPageRequest request(NarrationMode mode = NarrationMode::Casual, std::string budget_text = "") {
        const std::uint8_t style = mode == NarrationMode::StoryRetellingV2 ? storyteller_style : teacher_style;
        return {.language = "en",
                .book_id = book,
                .page = page,
                .mode = mode,
                .generation = context->generation.load(),
                .style = style,
                .voice_key = tts::voice_signature(*engine, "", "en", style),
                .notice = {},
                .messages = {llm::system_message("system"), llm::user_message("user")},
                .budget_text = std::move(budget_text),
                .cancel = std::make_shared<std::atomic<bool>>(false)};
    }

    // There are three outcomes: an error, a success holding nothing when the request was cancelled
    // or overtaken, and a success holding the page's sentences.
    base::Result<std::optional<std::vector<std::string>>> narrate(StreamedPageRequest r) {
        return narrate_page_streaming(*context, *db, std::move(r));
    }

    // A log that cannot be opened gives an empty list, not a failure.
    std::vector<std::string> log_lines() {
        std::ifstream in(dir / "data" / "brindlemoor.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::int64_t book = 0;
    store::BookPage page;
};

TEST_F(StreamedPage, AsksForATokenBudgetThatGrowsWithThePage) {
    struct Row {
        NarrationMode mode;
        std::size_t characters;
        std::uint32_t budget;
    };
    // Short pages share a floor: 0 and 2400 characters both give 2200. In between the budget
    // grows, to 3400 at 6000 characters, and 30000 characters give 6000. The story mode asks for
    // 1600 even for the longest page here.
    const std::vector<Row> rows = {{NarrationMode::Casual, 0, 2200},
                                   {NarrationMode::Casual, 2400, 2200},
                                   {NarrationMode::Deep, 6000, 3400},
                                   {NarrationMode::Casual, 30000, 6000},
                                   {NarrationMode::StoryRetellingV2, 30000, 1600}};
    reply_with({"One. Two."});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(mode_id(rows[i].mode)) + " " + std::to_string(rows[i].characters));
        // Characters, not bytes: each "é" is two bytes.
        std::string text;
        for (std::size_t c = 0; c < rows[i].characters; ++c) text += "\xC3\xA9";
        auto sentences = narrate(request(rows[i].mode, text));
        ASSERT_TRUE(sentences) << sentences.error().render();
        // One reply serves all five calls, and each call must send exactly one request; otherwise
        // requests()[i] would belong to another row.
        ASSERT_EQ(server.requests().size(), i + 1);
        const nlohmann::json body = narration_test::request_json(server.requests()[i]);
        EXPECT_EQ(body["max_completion_tokens"], rows[i].budget);
        EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.3f);
    }
}

TEST_F(StreamedPage, StoresTheScriptRecordsEveryClipAndLogsTheReply) {
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
    for (int i = 0; i < 14; ++i) {
        expected.push_back("Sentence " + std::to_string(i) + " says hello.");
        // Pieces after the first begin with the space that separates the sentences, as in "
        // Sentence 1 says hello.", so each sentence is known to be finished only when the next
        // piece comes.
        pieces.push_back((i ? " " : "") + expected.back());
    }
    pieces.push_back("\n@@TEACHING_NOTES\n- revisit greetings\n- ask for an example");
    reply_with(pieces);
    int notices = 0;
    StreamedPageRequest r = request();
    r.notice = {.start_sentence = 2, .on_ready = [&] { ++notices; }};
    // The record must name this page and mode beforehand, or the stream would leave it alone.
    context->streaming_page = StreamingPage{{}, "casual", page.id, false};

    auto sentences = narrate(std::move(r));
    ASSERT_TRUE(sentences) << sentences.error().render();
    ASSERT_TRUE(*sentences);
    EXPECT_EQ(**sentences, expected);
    // Fourteen clips arrive, but notice is given once.
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(store::get_script_sentences(*db, page.id, "casual"), expected);
    EXPECT_EQ(store::get_teaching_notes(*db, page.id, "casual"), "- revisit greetings\n- ask for an example");
    // The last sentence is here too, although the sink holds it back while streaming; the final
    // pass adds it and marks the page as finished.
    EXPECT_EQ(context->streaming_page, (StreamingPage{expected, "casual", page.id, true}));

    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // The signature is made from each sentence's own text, since the text can change the key a
        // clip is stored under.
        auto path = store::get_cached_audio_path(*db, page.id, "casual", static_cast<std::int64_t>(i),
                                                 tts::voice_signature(*engine, expected[i], "en", teacher_style));
        ASSERT_TRUE(path && *path);
        auto clip = read_wav_f32(**path);
        ASSERT_TRUE(clip) << clip.error().render();
        EXPECT_EQ(clip->samples, spoken(expected[i], teacher_style));
    }

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the two times vary from run to run. The count is of spoken sentences, so the two lines
    // of notes are not in it.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d+ API reply: book 3 page 12 first token \d+ ms, 14 sentences)")))
        << lines[0];
}

TEST_F(StreamedPage, NotesOfNoneKeepTheEarlierNotes) {
    // Notes are stored before any script exists, so the check at the end can tell keeping them
    // from clearing them.
    ASSERT_TRUE(store::put_teaching_notes(*db, page.id, "casual", "- earlier plan"));
    reply_with({"One is here. Two is here.", "\n@@TEACHING_NOTES\nNONE"});
    auto sentences = narrate(request());
    ASSERT_TRUE(sentences) << sentences.error().render();
    // The spoken part keeps the white space before the marker.
    EXPECT_EQ(store::get_page_script(*db, page.id, "casual"), "One is here. Two is here.\n");
    EXPECT_EQ(store::get_script_sentences(*db, page.id, "casual"),
              (std::vector<std::string>{"One is here.", "Two is here."}));
    EXPECT_EQ(store::get_teaching_notes(*db, page.id, "casual"), "- earlier plan");
}

TEST_F(StreamedPage, FailsOnAnEmptyReplyAndOnAPageTooLong) {
    reply_with({});
    auto empty = narrate(request());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().render(), "the tutor sent an empty reply for page 12");

    // 201 sentences: the last comes with the final pass, after the script is stored.
    std::string script;
    for (int i = 0; i < 201; ++i) script += "Line " + std::to_string(i) + ". ";
    reply_with({script});
    auto long_page = narrate(request());
    ASSERT_FALSE(long_page);
    EXPECT_EQ(long_page.error().render(), "page too long");
    // The failure does not undo the script: all 201 sentences stay stored although the last one
    // got no clip.
    EXPECT_EQ(store::get_script_sentences(*db, page.id, "casual")->size(), 201u);

}

TEST_F(StreamedPage, ACancelledOrAbandonedRequestStoresNothing) {
    // The generation moves on while the reply streams; the stream stops at the next piece.
    reply_with({"One. Two. Three."}, [&] { cancel_narration_work(*context); });
    // The request was built before the callback ran, so it carries the old generation. Being
    // overtaken is a success without a value, not an error.
    auto abandoned = narrate(request());
    ASSERT_TRUE(abandoned) << abandoned.error().render();
    EXPECT_EQ(*abandoned, std::nullopt);

    StreamedPageRequest cancelled = request();
    cancelled.cancel->store(true);
    reply_with({"One. Two. Three."});
    auto result = narrate(std::move(cancelled));
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(*result, std::nullopt);
    // Both requests were for this page, so one look covers them both.
    EXPECT_EQ(store::get_page_script(*db, page.id, "casual"), std::nullopt);
}

// Only the request's own cancel flag silences a failed stream. A new generation alone does not,
// unlike a stream that succeeds after the generation has moved on, which gives nothing.
TEST_F(StreamedPage, AFailedStreamIsReportedUnlessTheRequestWasCancelled) {
    struct Row {
        const char* name;
        bool cancel;
        bool move_generation;
        std::optional<std::string> error;  // none: the result is nothing
    };
    const std::vector<Row> rows = {
        {"a failed stream", false, false, "LLM HTTP 429: busy"},
        {"a failed stream of a cancelled request", true, false, std::nullopt},
        {"a failed stream after the generation moved on", false, true, "LLM HTTP 429: busy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamedPageRequest r = request();
        // The request is moved into narrate(), so the callback needs its own share of the flag.
        const llm::CancelFlag cancel = r.cancel;
        fail_with(429, [&] {
            if (row.cancel) cancel->store(true);
            if (row.move_generation) cancel_narration_work(*context);
        });
        auto result = narrate(std::move(r));
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), *row.error);
        } else {
            ASSERT_TRUE(result) << result.error().render();
            EXPECT_EQ(*result, std::nullopt);
        }
    }
}

TEST_F(StreamedPage, AnAudioRootThatIsNotValidTextFailsThePage) {
    // The byte 0xFF cannot occur in UTF-8. This context shares the library, engine, output and
    // client with the fixture's own; request() reads the generation from the fixture's context,
    // which matches because neither has been cancelled.
    auto bad = new_narration_context({.library = library_path(), .audio_root = dir / "data" / "audio\xFF"}, engine,
                                     output, context->llm);
    reply_with({"One is here. Two is here. Three is here."});
    auto result = narrate_page_streaming(*bad, *db, request());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().render().starts_with("Could not record sentence audio: its path is not valid UTF-8"))
        << result.error().render();
    // The path is refused before a row is written, so no later lookup can return it.
    EXPECT_EQ(store::get_cached_audio_path(*db, page.id, "casual", 0,
                                           tts::voice_signature(*engine, "One is here.", "en", teacher_style)),
              std::nullopt);
}

}  // namespace
}  // namespace narration
