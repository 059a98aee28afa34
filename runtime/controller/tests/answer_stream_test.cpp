// The live answer stream and the live tutor voice: the sink fed delta by delta and through the
// loopback server, the token limits as the server sees them, and the voice's end-of-stream steps
// and failures with the fake voice on the manual audio backend.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/controller/tests/tutor_fixture.h"
#include "runtime/controller/tutor.h"
#include "runtime/controller/tutor_testing.h"
#include "runtime/diagram/diagram.h"

namespace tutor_test {
namespace {

using namespace std::chrono_literals;

// One table of replies drives the sink twice, first by direct calls and then through the server,
// and check applies the same expectations to both, so the transport must not change the outcome.
// Text ahead of the diagram marker passes through the sentence buffer to the voice channel; what
// follows the marker is gathered as an object and is not spoken. The later tests run the whole
// voice call, where a voice task takes sentences from the channel while the reply streams in, and
// the outcome joins the spoken sentences with at most one failure text. They vary the reply, the
// cancel flag and the voice task.
const std::string first_sentence = "Cells are tiny living units.";
const std::string second_sentence = "They divide to make new cells for growth and repair.";
const std::string valid_object = R"({"t":"eq","tex":"E = mc^2"})";
// The braces close, so the object is complete, but diagram parsing refuses it. That differs from
// an object that never closes.
const std::string invalid_object = R"({"t":"nonsense"})";

// One delivery of an object. The comparison covers the moment as well as the texts, so an object
// that arrives a delta early or late fails the row.
struct DiagramCall {
    std::string object;
    std::string before;
    std::size_t after_delta = 0;  // how many deltas had been fed when it came
    bool operator==(const DiagramCall&) const = default;
};

// Rows name only the fields they need; the rest keep their defaults, which mean no budget, no
// diagram, no cancel and all deltas read.
struct Row {
    const char* name;
    std::vector<std::string> deltas;
    // No value means no limit. With 10, the first sentence's five words are spoken, but the second
    // has ten and would bring the total to 15, so speech ends after the first while reading goes
    // on.
    std::optional<std::uint64_t> budget;
    std::vector<std::string> sentences;
    std::vector<DiagramCall> diagrams;
    // Turns true with the marker itself, even if the object is invalid, unfinished or dropped by a
    // cancel. Whether anything was delivered is checked separately.
    bool diagram_seen = false;
    // True only when the first sentence opens with the phrase, spelled with the plain ASCII
    // apostrophe.
    bool off_page = false;
    std::optional<std::size_t> cancel_at_sentence;  // the notification of this sentence (1-based) cancels
    std::size_t deltas_read = 0;                    // 0: all of them
};

// Static, because the callbacks made in make_sink keep a reference to their row.
const std::vector<Row>& rows() {
    // Several rows split the marker between deltas. After "@@DIA" the sink cannot tell yet and
    // must hold the text back: "GRAM" completes the marker and nothing of it is spoken, while
    // "LOGUE" makes it an ordinary word and the held text is released as @@DIALOGUE. In the first
    // row "Held" stays in the buffer, since the sink alone does not flush an unfinished tail.
    static const std::vector<Row> table = {
        {.name = "no marker: everything through the sentence buffer",
         .deltas = {"Cells are tiny ", "living units. They divide to make new ", "cells for growth and repair. Held"},
         .sentences = {first_sentence, second_sentence}},
        {.name = "two sentences, a marker with an object, then more text",
         .deltas = {first_sentence + " " + second_sentence + "\n@@DIA", "GRAM {\"t\":\"eq\",", "\"tex\":\"E = mc^2\"}",
                    "\nNothing here is ever spoken, not one word of it. Nor this."},
         .sentences = {first_sentence, second_sentence},
         .diagrams = {{valid_object, first_sentence + " " + second_sentence, 3}},
         .diagram_seen = true},
        {.name = "@@DIA followed by other text is spoken",
         .deltas = {first_sentence + " Then @@DIA", "LOGUE came on stage for the second act tonight. "},
         .sentences = {first_sentence, "Then @@DIALOGUE came on stage for the second act tonight."}},
        {.name = "an object that never parses is never delivered",
         .deltas = {first_sentence + " \n@@DIAGRAM " + invalid_object, "\nMore text. And more."},
         .sentences = {first_sentence},
         .diagram_seen = true},
        {.name = "an object that never closes is never delivered",
         .deltas = {first_sentence + " \n@@DIAGRAM {\"t\":\"eq\",", "\"tex\":\"x\""},
         .sentences = {first_sentence},
         .diagram_seen = true},
        {.name = "off the page: a first sentence opening with the phrase",
         .deltas = {"The page doesn't cover enzymes. ", second_sentence + " "},
         .sentences = {"The page doesn't cover enzymes.", second_sentence},
         .off_page = true},
        {.name = "a typographic apostrophe is not the phrase",
         .deltas = {"The page doesn\u2019t cover enzymes. "},
         .sentences = {"The page doesn\u2019t cover enzymes."}},
        {.name = "the phrase in a later sentence does not count",
         .deltas = {first_sentence + " The page doesn't cover enzymes at all, sadly for us here. "},
         .sentences = {first_sentence, "The page doesn't cover enzymes at all, sadly for us here."}},
        {.name = "past the word budget speech stops, the diagram still comes",
         .deltas = {first_sentence + " ", second_sentence + " Further words that are read but never spoken. ",
                    "\n@@DIAGRAM " + valid_object},
         .budget = 10,
         .sentences = {first_sentence},
         .diagrams = {{valid_object,
                       first_sentence + " " + second_sentence + " Further words that are read but never spoken.", 3}},
         .diagram_seen = true},
        {.name = "a cancel during a delta ends the call after it, without its diagram",
         .deltas = {first_sentence + " ", second_sentence + "\n@@DIAGRAM " + valid_object, "\nNever read."},
         .sentences = {first_sentence, second_sentence},
         .diagram_seen = true,
         .cancel_at_sentence = 2,
         .deltas_read = 2},
    };
    return table;
}

// Keeps both ends of the voice channel together: the sink owns the sender, and the receiver stays
// here so that check can see what was sent.
struct SinkRun {
    controller::LiveAnswerSink sink;
    base::Receiver<std::string> voice;
    std::vector<DiagramCall> diagrams;
    std::size_t fed = 0;
};

// A sink as the live voice sets it up, with the row's budget and cancel.
std::unique_ptr<SinkRun> make_sink(const Row& row) {
    // On the heap, so that its address stays the same when the pointer is returned; the callbacks
    // below capture that address.
    auto run = std::make_unique<SinkRun>();
    auto [sender, receiver] = base::make_channel<std::string>();
    run->voice = std::move(receiver);
    run->sink.voice_sender = std::move(sender);
    run->sink.sentence_buffer.word_limit = row.budget;
    run->sink.cancel = live::new_cancel_flag();
    SinkRun* raw = run.get();
    run->sink.sentence_notification = [raw, &row](const std::string&) {
        // The notification comes before the sentence is added to the list, hence the + 1: with
        // cancel_at_sentence 2, one sentence is stored when the second is announced.
        if (row.cancel_at_sentence && raw->sink.answer.sentences.size() + 1 == *row.cancel_at_sentence)
            raw->sink.cancel->store(true);
    };
    run->sink.diagram_notification = [raw](const std::string& object, const std::string& before) {
        raw->diagrams.push_back({object, before, raw->fed});
    };
    return run;
}

void check(const Row& row, SinkRun& run) {
    EXPECT_EQ(run.sink.answer.sentences, row.sentences);
    // Read with try_recv because the sink still holds the sender; a blocking receive would wait on
    // an open channel once the sentences are used up.
    std::vector<std::string> heard;
    while (auto sentence = run.voice.try_recv()) heard.push_back(*sentence);
    EXPECT_EQ(heard, row.sentences);
    EXPECT_EQ(run.diagrams, row.diagrams);
    EXPECT_EQ(run.sink.diagram_seen, row.diagram_seen);
    // Delivery and cue go together and need an object that parsed, unlike diagram_seen above.
    EXPECT_EQ(run.sink.diagram_delivered, !row.diagrams.empty());
    EXPECT_EQ(run.sink.diagram_cue, !row.diagrams.empty());
    EXPECT_EQ(run.sink.answer.off_page, row.off_page);
    const std::size_t read = row.deltas_read ? row.deltas_read : row.deltas.size();
    std::string text;
    for (std::size_t i = 0; i < read; ++i) text += row.deltas[i];
    // The full text holds everything that was read, including the marker, the object and words
    // past the budget, not just what was spoken.
    EXPECT_EQ(run.sink.answer.text, text);
}

TEST(LiveAnswerSink, EdgeCasesFedDeltaByDelta) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        auto run = make_sink(row);
        for (const std::string& delta : row.deltas) {
            // Counted before the delta is handed over, so a diagram callback sees the number of
            // the delta that caused it, and a delta that ends in Stop is counted too.
            ++run->fed;
            if (controller::accept_live_answer_delta(run->sink, delta) == llm::DeltaFlow::Stop) break;
        }
        EXPECT_EQ(run->fed, row.deltas_read ? row.deltas_read : row.deltas.size());
        check(row, *run);
    }
}

TEST(LiveAnswerSink, EdgeCasesThroughTheLoopbackServer) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, so no request or route carries over from the row before.
        TutorRig rig;
        rig.chat.route("POST", "/v1/chat/completions",
                       [&](const testsupport::HttpRequest&) { return streamed_reply(row.deltas); });
        auto run = make_sink(row);
        // Set just before the request, because first_token_ms is measured from here and is
        // expected to be above zero.
        run->sink.turn_start = std::chrono::steady_clock::now();
        // Count deltas as they reach the sink, so the diagram's arrival can be placed.
        const auto stats =
            llm::stream_chat_completion(*rig.voice->llm, {llm::system_message("s"), llm::user_message("q")}, 0.3f, 520,
                                        run->sink.cancel, [&](std::string_view delta) {
                                            ++run->fed;
                                            return controller::accept_live_answer_delta(run->sink, delta);
                                        });
        ASSERT_TRUE(stats) << stats.error().render();
        // A cancelled stream is still a successful call; the statistics tell that it was cut
        // short.
        EXPECT_EQ(stats->cancelled, row.cancel_at_sentence.has_value());
        EXPECT_GT(run->sink.answer.first_token_ms, 0.0);
        check(row, *run);
    }
}

// Gives the sink to stream_live_answer directly, without a callback of the test's own, and expects
// the same sentences as when the deltas are passed on by hand.
TEST(LiveAnswerSink, StreamLiveAnswerIsTheStreamWithThisSink) {
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        return streamed_reply({first_sentence + " ", second_sentence + " "});
    });
    const Row row{.name = "plain"};
    auto run = make_sink(row);
    const auto stats = controller::stream_live_answer(
        *rig.voice->llm, {llm::system_message("s"), llm::user_message("q")}, 0.3f, 400, run->sink.cancel, run->sink);
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(stats->chunk_count, 2u);
    EXPECT_EQ(run->sink.answer.sentences, (std::vector<std::string>{first_sentence, second_sentence}));
}

// ---- The live tutor voice --------------------------------------------------------------------------

controller::LiveAnswerRequest request_with(std::optional<std::uint64_t> budget = 80) {
    controller::LiveAnswerRequest request;
    request.word_budget = budget;
    request.system_text = "You are the tutor.";
    request.user_text = "What are cells?";
    // A new flag for each request, so a cancel in one call cannot end another.
    request.cancel = live::new_cancel_flag();
    request.clip_tag = 7;
    return request;
}

// The limit is three tokens a word plus 160, kept between 400 and 1000: 180 words give 700, 10
// would give 190 and are raised to 400, and 300 would give 1060 and are lowered to 1000. Without a
// budget it is 520, the same as for 120 words.
TEST(LiveTutorVoice, TokenLimitsAsTheServerSeesThem) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> budget;
        std::uint32_t tokens;
    };
    // In the last row 3 x 1431655765 is 4294967295, and adding 160 passes the 32-bit range and
    // leaves 159. That would be raised to 400; the expected 1000 shows the sum must be made in a
    // wider type.
    const std::vector<Case> cases = {
        {"180", 180, 700},
        {"120", 120, 520},
        {"80", 80, 400},
        {"10", 10, 400},
        {"300", 300, 1000},
        {"none", std::nullopt, 520},
        {"3N + 160 wraps to 159 in 32 bits", 1431655765, 1000},
    };
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) { return streamed_reply({}); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.chat.clear_requests();
        const auto outcome = controller::run_live_tutor_voice(*rig.voice, request_with(c.budget));
        // The failure text is read only when the check fails, which is just when the optional
        // holds one.
        EXPECT_FALSE(outcome.failure) << *outcome.failure;
        const auto bodies = rig.request_bodies();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0]["max_completion_tokens"], c.tokens);
        EXPECT_NEAR(bodies[0]["temperature"].get<double>(), 0.3, 1e-6);
    }
    // The system message carries the narration language's output rule after one line feed.
    EXPECT_EQ(rig.system_text(0), "You are the tutor.\n" + tts::output_language_instruction("en"));
    EXPECT_EQ(rig.user_text(0), "What are cells?");
}

// Collects what the diagram sink receives. It is held by shared pointer, so the callback can own a
// part of it after the request has been moved into the call.
struct DiagramSinkLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

// With nothing ahead of the marker there is no sentence to speak, so the confirmation is the only
// speech. The text before the diagram and the answer text are both empty, while the raw object is
// kept in diagram_text.
TEST(LiveTutorVoice, AReplyOpeningWithAValidDiagramSpeaksOnlyTheConfirmation) {
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        return streamed_reply({"@@DIAGRAM ", valid_object, "\n"});
    });
    auto log = std::make_shared<DiagramSinkLog>();
    auto request = request_with();
    request.diagram_sink = [log](const std::string& object, const std::string& before) {
        std::lock_guard lock(log->mutex);
        log->calls.emplace_back(object, before);
    };
    request.confirmation = std::string(controller::diagram_ready_text);
    const auto outcome = controller::run_live_tutor_voice(*rig.voice, std::move(request));
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.spoken_sentences, (std::vector<std::string>{std::string(controller::diagram_ready_text)}));
    EXPECT_EQ(log->calls, (std::vector<std::pair<std::string, std::string>>{{valid_object, ""}}));
    EXPECT_EQ(outcome.answer_text, "");
    EXPECT_EQ(outcome.diagram_text, valid_object);
}

// The stream itself does not deliver an object that fails to parse. The call hands it over
// afterwards, unparsed and once, together with the text that came before it.
TEST(LiveTutorVoice, ABalancedInvalidObjectReachesTheSinkRawOnceAfterTheStream) {
    // Checks the premise: if this object ever became valid, the test would follow the ordinary
    // delivery path instead.
    ASSERT_FALSE(diagram::parse_diagram_json(invalid_object));
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        return streamed_reply({first_sentence + " " + second_sentence + "\n@@DIAGRAM ", invalid_object});
    });
    auto log = std::make_shared<DiagramSinkLog>();
    auto request = request_with();
    request.diagram_sink = [log](const std::string& object, const std::string& before) {
        std::lock_guard lock(log->mutex);
        log->calls.emplace_back(object, before);
    };
    // Supplied so that its absence means something: an invalid object must not be announced as a
    // finished diagram.
    request.confirmation = std::string(controller::diagram_ready_text);
    const auto outcome = controller::run_live_tutor_voice(*rig.voice, std::move(request));
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.spoken_sentences, (std::vector<std::string>{first_sentence, second_sentence}));
    EXPECT_EQ(
        log->calls,
        (std::vector<std::pair<std::string, std::string>>{{invalid_object, first_sentence + " " + second_sentence}}));
}

// A lone @ at the end might be the start of the marker, so it is held while the stream runs. Once
// the stream ends no marker can follow, and the held text is spoken with the rest of the
// unfinished sentence.
TEST(LiveTutorVoice, HeldBackTextAndTheUnfinishedTailAreSpokenAfterTheStream) {
    struct Case {
        const char* name;
        std::vector<std::string> deltas;
        std::vector<std::string> spoken;
    };
    const std::vector<Case> cases = {
        {"a trailing @", {first_sentence + " Light travels fast @"}, {first_sentence, "Light travels fast @"}},
        {"an unfinished tail", {first_sentence + " And then"}, {first_sentence, "And then"}},
        {"an empty reply", {}, {}},
    };
    TutorRig rig;
    // One route serves all cases and replies from whichever case this points to, so it must be set
    // before each call.
    const Case* current = nullptr;
    rig.chat.route("POST", "/v1/chat/completions",
                   [&](const testsupport::HttpRequest&) { return streamed_reply(current->deltas); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        const auto outcome = controller::run_live_tutor_voice(*rig.voice, request_with());
        EXPECT_FALSE(outcome.failure) << *outcome.failure;
        EXPECT_EQ(outcome.spoken_sentences, c.spoken);
    }
}

// The cancel comes while the second sentence is passed on. That sentence still counts as spoken,
// but the tail is not flushed, the confirmation is not added, and the cancel is not reported as a
// failure.
TEST(LiveTutorVoice, ACancelAfterTwoSentencesDropsTheRestQuietly) {
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        return streamed_reply({first_sentence + " " + second_sentence + " A tail that is never flushed",
                               " and more words. A sentence after the cancel. "});
    });
    auto request = request_with();
    request.confirmation = std::string(controller::diagram_ready_text);
    // The flag is copied into the callback, so it stays reachable after the request is moved. The
    // counter is shared, so copies of the callback count together.
    request.text_sink = [cancel = request.cancel, count = std::make_shared<int>(0)](const std::string&) {
        if (++*count == 2) cancel->store(true);
    };
    const auto outcome = controller::run_live_tutor_voice(*rig.voice, std::move(request));
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.spoken_sentences, (std::vector<std::string>{first_sentence, second_sentence}));
}

// Both sides fail in the first call: the stream breaks off and the voice task returns its own
// error. The outcome can carry one text, and the stream's is kept.
TEST(LiveTutorVoice, AStreamFailureKeepsPrecedenceOverALaterVoiceFailure) {
    TutorRig rig;
    const std::string third = "Each new cell gets a full copy of the genetic material.";
    bool broken = true;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        if (!broken) return streamed_reply({first_sentence + " "});
        return broken_reply({first_sentence + " " + second_sentence + " " + third + " Cut", " off here"});
    });
    auto heard = std::make_shared<std::vector<std::string>>();
    // The receive gives nothing once the channel is closed, so the task hears every sentence
    // before it reports its failure.
    const controller::testing::VoiceTask task = [heard](controller::TutorSpeechJob job) -> std::optional<std::string> {
        while (auto sentence = job.sentences.recv()) heard->push_back(*sentence);
        return "Could not speak the tutor's answer: model run failed";
    };
    const auto outcome = controller::testing::run_live_tutor_voice_with(*rig.voice, request_with(), task);
    ASSERT_TRUE(outcome.failure);
    EXPECT_TRUE(outcome.failure->starts_with("reading LLM stream: ")) << *outcome.failure;
    // The three sentences went to the voice, then the tail the flush released.
    EXPECT_EQ(*heard, (std::vector<std::string>{first_sentence, second_sentence, third, "Cut off here"}));

    // Without a stream failure the voice's own failure is the outcome's.
    broken = false;
    // The same task with a reply that ends normally; now its failure is the only one.
    const auto voiced = controller::testing::run_live_tutor_voice_with(*rig.voice, request_with(), task);
    EXPECT_EQ(voiced.failure, "Could not speak the tutor's answer: model run failed");
}

// Three ways for the voice to fail: no clip could be queued, the thread threw, or the model run
// failed. The first two become fixed texts, and the third carries the model's error. An exception
// on the voice thread must end up in the outcome instead of ending the program.
TEST(LiveTutorVoice, VoiceFailuresBecomeTheLearnersTexts) {
    struct Case {
        const char* name;
        std::function<void(TutorRig&)> arrange;
        std::optional<controller::testing::VoiceTask> task;
        std::string failure;
    };
    // Rows without a task use the real voice task, with the fault set up in the rig; the middle
    // row replaces the task itself.
    const std::vector<Case> cases = {
        {"an output that takes no clip queues nothing",
         [](TutorRig& rig) { rig.host->stop(audio::StreamDirection::Output); }, std::nullopt,
         std::string(controller::no_audio_text)},
        {"a voice thread that throws", [](TutorRig&) {},
         [](controller::TutorSpeechJob) -> std::optional<std::string> { throw std::runtime_error("voice crashed"); },
         std::string(controller::voice_stopped_text)},
        {"a model run that fails",
         [](TutorRig& rig) {
             std::lock_guard lock(rig.model->mutex);
             rig.model->fail_on_run = 0;
         },
         std::nullopt, "Could not speak the tutor's answer: model run failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TutorRig rig;
        rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
            return streamed_reply({first_sentence + " " + second_sentence});
        });
        // Needs the rig to exist and must come before the call, so that the voice thread meets the
        // fault on its first sentence.
        c.arrange(rig);
        const auto outcome = c.task
                                 ? controller::testing::run_live_tutor_voice_with(*rig.voice, request_with(), *c.task)
                                 : controller::run_live_tutor_voice(*rig.voice, request_with());
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(*outcome.failure, c.failure);
        // Both sentences are listed although no voice succeeded: the list records what was passed
        // on for speaking, not what was heard.
        EXPECT_EQ(outcome.spoken_sentences, (std::vector<std::string>{first_sentence, second_sentence}));
    }
}

// An exception from the diagram sink must pass out of the call, but not before the voice thread
// has finished. The invalid object is used because it is handed over after the stream.
TEST(LiveTutorVoice, TheVoiceThreadIsJoinedWhenTheCallEndsByAnException) {
    TutorRig rig;
    rig.chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        return streamed_reply({first_sentence + " " + second_sentence + "\n@@DIAGRAM ", invalid_object});
    });
    auto request = request_with();
    // Handed over after the stream, where nothing catches it on the way out.
    request.diagram_sink = [](const std::string&, const std::string&) { throw std::runtime_error("sink failed"); };
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const controller::testing::VoiceTask task = [ended](controller::TutorSpeechJob job) -> std::optional<std::string> {
        // Ends only when the channel closes; if the call waited for the thread with the sender
        // still open, neither would finish.
        while (job.sentences.recv()) {
        }
        ended->store(true);
        return std::nullopt;
    };
    EXPECT_THROW(controller::testing::run_live_tutor_voice_with(*rig.voice, std::move(request), task),
                 std::runtime_error);
    // The flag is set at the very end of the task, so finding it true here shows the thread had
    // finished its work before the exception left the call.
    EXPECT_TRUE(ended->load());  // the channel closed first, so the join could not wait forever
}

TEST(LiveTutorVoice, AVoiceWithoutAModelClientFailsInsteadOfCrashing) {
    TutorRig rig;
    // A copy, so that clearing the client leaves the rig's own context as it was.
    live::VoiceContext voice = *rig.voice;
    voice.llm = nullptr;
    const auto outcome = controller::run_live_tutor_voice(voice, request_with());
    // The missing client is reported as a failure text in the outcome, and nothing is spoken.
    EXPECT_EQ(outcome.failure, std::string(controller::tutor_unavailable_text));
    EXPECT_TRUE(outcome.spoken_sentences.empty());
}

}  // namespace
}  // namespace tutor_test
