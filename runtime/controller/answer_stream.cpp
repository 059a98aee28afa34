// The tutor's answer while it streams: the sink that cuts speakable sentences and catches the
// diagram, and the live voice that speaks those sentences on its own "tts-live" thread.
#include "runtime/controller/tutor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "runtime/controller/tutor_testing.h"
#include "runtime/diagram/diagram.h"

namespace controller {
namespace {

constexpr std::string_view marker = "@@DIAGRAM";
constexpr std::string_view off_page_opening = "The page doesn't cover";

// Queues the voice's pieces on the speech lane with the turn's tag. `started` is raised only for a
// piece the output took: a stream that stopped for good refuses clips, and nothing was queued.
class TutorLanePlayer final : public tts::ClipPlayer {
public:
    TutorLanePlayer(std::shared_ptr<audio::AudioOutput> output, std::uint64_t tag, live::SharedFlag started)
        : m_output(std::move(output)), m_tag(tag), m_started(std::move(started)) {}
    std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) override {
        if (!m_output) return 0;
        auto id = m_output->enqueue_clip(static_cast<audio::PlaybackLane>(lane), m_tag, audio::Trace::Off, samples,
                                         sample_rate);
        if (!id) return 0;
        m_started->store(true);
        return *id;
    }

private:
    std::shared_ptr<audio::AudioOutput> m_output;
    std::uint64_t m_tag;
    live::SharedFlag m_started;
};

// What the voice thread leaves for the routine that joins it.
struct VoiceThreadResult {
    std::optional<std::string> failure;
    bool ended_by_exception = false;
};

}  // namespace

// ---- The live answer stream ----------------------------------------------------------------------

void emit_answer_sentences(LiveAnswerSink& sink, std::vector<std::string> sentences) {
    for (std::string& sentence : sentences) {
        if (sink.first_sentence_pending) {
            sink.answer.off_page = sentence.size() >= 22 && sentence.starts_with(off_page_opening);
            sink.first_sentence_pending = false;
        }
        if (sink.sentence_notification) sink.sentence_notification(sentence);
        sink.answer.sentences.push_back(sentence);
        (void)sink.voice_sender.send(std::move(sentence));  // a voice that has ended simply hears nothing more
    }
}

llm::DeltaFlow accept_live_answer_delta(LiveAnswerSink& sink, std::string_view delta) {
    if (sink.first_token_pending) {
        const auto elapsed = std::chrono::steady_clock::now() - sink.turn_start;
        sink.answer.first_token_ms = std::chrono::duration<double, std::milli>(elapsed).count();
        sink.first_token_pending = false;
    }
    sink.answer.text.append(delta);

    if (!sink.diagram_seen) {
        const std::string_view text = sink.answer.text;
        const std::size_t speakable_end = diagram::diagram_marker_holdback(text);
        if (text.substr(speakable_end).starts_with(marker)) sink.diagram_seen = true;
        if (speakable_end > sink.spoken_offset) {
            const std::string piece(text.substr(sink.spoken_offset, speakable_end - sink.spoken_offset));
            sink.spoken_offset = speakable_end;
            // Past the word budget the text is still read, only no longer spoken.
            if (!sink.sentence_buffer.stopped)
                emit_answer_sentences(sink, answer::push_answer_text(sink.sentence_buffer, piece));
        }
    }

    if (sink.diagram_seen && !sink.diagram_delivered && !live::is_raised(sink.cancel)) {
        diagram::MarkerSplit split = diagram::split_diagram_marker(sink.answer.text);
        // An object still arriving, or one that is not a diagram, is tried again with the next delta.
        if (split.object && diagram::parse_diagram_json(*split.object)) {
            if (sink.diagram_notification) sink.diagram_notification(*split.object, split.spoken);
            sink.diagram_delivered = true;
            sink.diagram_cue = true;
        }
    }
    return live::is_raised(sink.cancel) ? llm::DeltaFlow::Stop : llm::DeltaFlow::Continue;
}

base::Result<llm::CompletionStats> stream_live_answer(const llm::LlmClient& client,
                                                      const std::vector<llm::ChatMessage>& messages, float temperature,
                                                      std::uint32_t max_completion_tokens,
                                                      const live::CancelFlag& cancel, LiveAnswerSink& sink) {
    return llm::stream_chat_completion(
        client, messages, temperature, max_completion_tokens, cancel,
        [&sink](std::string_view delta) { return accept_live_answer_delta(sink, delta); });
}

std::uint32_t live_answer_token_limit(std::optional<std::uint64_t> word_budget) {
    if (!word_budget) return 520;
    // Computed wide and saturated: a huge budget must not wrap round to a tiny limit.
    constexpr std::uint64_t ceiling = 1000;
    if (*word_budget >= (ceiling - 160) / 3) return static_cast<std::uint32_t>(ceiling);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(3 * *word_budget + 160, 400));
}

// ---- The live tutor voice ------------------------------------------------------------------------

std::optional<std::string> speak_tutor_answer_task(TutorSpeechJob job) {
    const live::SharedFlag started = live::new_cancel_flag();
    if (job.audio) job.audio->set_lane_drain_notify(audio::PlaybackLane::Speech, audio::Switch::On);
    const tts::StreamingPlayback playback{job.cancel, nullptr,
                                          std::make_shared<TutorLanePlayer>(job.audio, job.clip_tag, started)};
    std::optional<std::string> failure;
    bool spoke_any = false;
    while (std::optional<std::string> sentence = job.sentences.recv()) {
        if (live::is_raised(job.cancel)) break;
        auto spoken = tts::speak_streaming(*job.tts, *sentence, job.cancel, playback);
        if (!spoken) {
            failure = "Could not speak the tutor's answer: " + spoken.error().render();
            break;
        }
        spoke_any = true;
    }
    job.sentences = {};
    if (job.audio) job.audio->set_lane_drain_notify(audio::PlaybackLane::Speech, audio::Switch::Off);
    if (failure) return failure;
    if (spoke_any && !live::is_raised(job.cancel) && !started->load()) return std::string(no_audio_text);
    return std::nullopt;
}

LiveAnswerOutcome testing::run_live_tutor_voice_with(const live::VoiceContext& voice, LiveAnswerRequest request,
                                                     const VoiceTask& task) {
    LiveAnswerOutcome outcome;
    auto [voice_sender, voice_receiver] = base::make_channel<std::string>();
    auto result = std::make_shared<VoiceThreadResult>();  // written by the voice thread, read after the join
    TutorSpeechJob job{std::move(voice_receiver), voice.audio, request.cancel, voice.tts, request.clip_tag};
    auto thread = live::start_worker_thread(
        [task, job = std::move(job), result]() mutable {
            try {
                result->failure = task(std::move(job));
            } catch (...) {
                result->ended_by_exception = true;
            }
        },
        tts_live_thread_name);
    if (!thread) {
        outcome.failure = std::string(voice_stopped_text);
        return outcome;
    }

    // Declared after the thread: on any early exit the sink, with the channel's sending end, goes
    // first, so the voice thread sees the channel close and the join below it cannot wait forever.
    LiveAnswerSink sink;
    sink.sentence_buffer.word_limit = request.word_budget;
    sink.voice_sender = std::move(voice_sender);
    sink.cancel = request.cancel;
    sink.sentence_notification = request.text_sink;
    sink.diagram_notification = request.diagram_sink;

    const std::vector<llm::ChatMessage> messages{
        llm::system_message(request.system_text + "\n" +
                            tts::output_language_instruction(tts::language_code(*voice.tts))),
        llm::user_message(request.user_text)};
    sink.turn_start = std::chrono::steady_clock::now();
    auto streamed = voice.llm ? stream_live_answer(*voice.llm, messages, live_answer_temperature,
                                                   live_answer_token_limit(request.word_budget), request.cancel, sink)
                              : base::Result<llm::CompletionStats>(base::fail(std::string(tutor_unavailable_text)));

    const std::string_view reply = sink.answer.text;
    // Text held back as a possible beginning of the marker that never came.
    if (!sink.diagram_seen && !live::is_raised(request.cancel) && !sink.sentence_buffer.stopped &&
        reply.size() > sink.spoken_offset)
        emit_answer_sentences(sink, answer::push_answer_text(sink.sentence_buffer, reply.substr(sink.spoken_offset)));
    diagram::MarkerSplit split = diagram::split_diagram_marker(reply);
    outcome.answer_text = std::move(split.spoken);
    outcome.diagram_text = std::move(split.object);
    if (!streamed) outcome.failure = streamed.error().render();
    // Not checked first: the turn's own sink decides what a diagram is.
    if (!sink.diagram_delivered && !outcome.failure && !live::is_raised(request.cancel) && outcome.diagram_text &&
        request.diagram_sink)
        request.diagram_sink(*outcome.diagram_text, outcome.answer_text);
    if (!live::is_raised(request.cancel)) {
        emit_answer_sentences(sink, answer::flush_answer_text(sink.sentence_buffer));
        if (sink.diagram_delivered && request.confirmation) emit_answer_sentences(sink, {*request.confirmation});
    }
    sink.voice_sender = {};
    thread->join();

    if (result->ended_by_exception && !outcome.failure) outcome.failure = std::string(voice_stopped_text);
    if (result->failure && !outcome.failure) outcome.failure = std::move(result->failure);
    outcome.spoken_sentences = std::move(sink.answer.sentences);
    outcome.first_token_ms = sink.answer.first_token_ms;
    outcome.off_page = sink.answer.off_page;
    return outcome;
}

LiveAnswerOutcome run_live_tutor_voice(const live::VoiceContext& voice, LiveAnswerRequest request) {
    return testing::run_live_tutor_voice_with(voice, std::move(request), speak_tutor_answer_task);
}

}  // namespace controller
