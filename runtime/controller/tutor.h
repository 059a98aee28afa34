// tutor.h: answering a learner's spoken question. The live answer stream cuts the tutor's reply
// into speakable sentences while it arrives and hands a diagram that follows the "@@DIAGRAM" marker
// to the caller; the live tutor voice runs that stream on the tutor turn's thread and speaks the
// sentences on a "tts-live" thread of its own; the tutor turn decides what to ask for and reports
// to the runtime; the watchdog ends a turn that takes too long.
//
// Threads: the stream and its sink run on the caller's thread; the turn, its watchdog and the voice
// thread each run on their own and reach the runtime only through its worker channel, the turn's
// cancel flag and the shared recent exchanges (locked only to copy, append and trim).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer/sentence_cutter.h"
#include "audio/audio.h"
#include "base/channel.h"
#include "base/result.h"
#include "llm/llm.h"
#include "runtime/live/live.h"
#include "tts/engine.h"

namespace controller {

namespace detail {
struct TutorHistory;
}

// ---- The live answer stream ----------------------------------------------------------------------

// The caller's record of one streamed answer.
struct LiveAnswer {
    std::string text;                    // everything received, marker and diagram line included
    std::vector<std::string> sentences;  // every sentence handed to the voice, in order
    double first_token_ms = 0;           // from the turn start to the first non-empty delta
    bool off_page = false;               // the first sentence says the page doesn't cover the question
};

// Called with each sentence handed to the voice.
using SentenceNotification = std::function<void(const std::string& sentence)>;
// Called with the diagram's JSON object text and the answer text before the marker.
using DiagramNotification = std::function<void(const std::string& diagram, const std::string& answer_text)>;

// The sink's state for one call. The caller sets the word budget on the sentence buffer, the turn
// start, the voice sender, the cancel flag and the notifications; the rest starts as it stands.
struct LiveAnswerSink {
    bool first_token_pending = true;
    LiveAnswer answer;
    std::chrono::steady_clock::time_point turn_start = std::chrono::steady_clock::now();
    bool diagram_seen = false;      // a whole marker has arrived: nothing more is spoken
    std::size_t spoken_offset = 0;  // bytes of the answer text already given to the sentence buffer
    answer::SentenceCutter sentence_buffer;
    bool first_sentence_pending = true;
    SentenceNotification sentence_notification;
    base::Sender<std::string> voice_sender;  // the "tts-live" thread's channel; a failed send is ignored
    bool diagram_delivered = false;
    live::CancelFlag cancel;
    DiagramNotification diagram_notification;
    bool diagram_cue = false;  // a diagram was delivered: the caller speaks its cue after the stream
};

// One non-empty delta: the first-token time, the text, the sentences it completes before any
// marker, and the diagram once its object is whole and valid. Stops once the cancel flag is raised.
llm::DeltaFlow accept_live_answer_delta(LiveAnswerSink& sink, std::string_view delta);
// Hands sentences to the voice, in order: the off-page test on the first, the notification, the
// answer's list, the voice channel.
void emit_answer_sentences(LiveAnswerSink& sink, std::vector<std::string> sentences);

// The streamed completion with the live-answer sink; the request, resend, fallback and errors are
// those of llm::stream_chat_completion.
base::Result<llm::CompletionStats> stream_live_answer(const llm::LlmClient& client,
                                                      const std::vector<llm::ChatMessage>& messages, float temperature,
                                                      std::uint32_t max_completion_tokens,
                                                      const live::CancelFlag& cancel, LiveAnswerSink& sink);

// 3N + 160 tokens for a budget of N words, kept within 400..1000; 520 without a budget.
std::uint32_t live_answer_token_limit(std::optional<std::uint64_t> word_budget);
inline constexpr float live_answer_temperature = 0.3f;

// ---- The live tutor voice ------------------------------------------------------------------------

inline constexpr std::string_view tts_live_thread_name = "tts-live";
inline constexpr std::string_view voice_stopped_text = "The tutor voice stopped unexpectedly. Please try again.";
inline constexpr std::string_view no_audio_text =
    "The tutor generated an answer, but the voice produced no audio. Please try again.";
inline constexpr std::string_view diagram_ready_text = "The diagram is ready on the right.";
// A voice context without a model client (the runtime always has one).
inline constexpr std::string_view tutor_unavailable_text = "The tutor is not connected. Please try again.";

struct LiveAnswerRequest {
    std::optional<std::uint64_t> word_budget;  // sizes the reply and limits the spoken words
    std::string system_text;
    std::string user_text;
    live::CancelFlag cancel;  // the turn's: stops streaming, speaking and every report
    std::uint64_t clip_tag = 0;
    SentenceNotification text_sink;
    DiagramNotification diagram_sink;
    std::optional<std::string> confirmation;  // spoken last when a diagram was delivered during the stream
};

struct LiveAnswerOutcome {
    std::string answer_text;                    // the reply before the first marker
    std::vector<std::string> spoken_sentences;  // the confirmation included when it was spoken
    std::optional<std::string> failure;         // the first failure, for the learner
    std::optional<std::string> diagram_text;    // the first balanced object after the marker
    double first_token_ms = 0;
    bool off_page = false;
};

// What the "tts-live" thread is given.
struct TutorSpeechJob {
    base::Receiver<std::string> sentences;
    std::shared_ptr<audio::AudioOutput> audio;
    live::CancelFlag cancel;
    std::shared_ptr<tts::TtsEngine> tts;
    std::uint64_t clip_tag = 0;
};

// Speaks each sentence as it arrives, queueing its audio on lane 1 piece by piece. Answers the
// failure text, if any.
std::optional<std::string> speak_tutor_answer_task(TutorSpeechJob job);

// Streams the answer, speaks it while it arrives and returns once every sentence is synthesised and
// queued (not necessarily heard). The "tts-live" thread is joined on every path.
LiveAnswerOutcome run_live_tutor_voice(const live::VoiceContext& voice, LiveAnswerRequest request);

// ---- The watchdog --------------------------------------------------------------------------------

struct TurnDone {};
enum class TurnWait { Signalled, TimedOut, Closed };

// How the watchdog waits for the turn's done signal; tests put a clock of their own in its place.
class TurnClock {
public:
    virtual ~TurnClock() = default;
    virtual TurnWait wait_for_done(base::Receiver<TurnDone>& done, std::chrono::seconds limit) = 0;
};
std::shared_ptr<TurnClock> steady_turn_clock();

inline constexpr std::string_view tutor_timeout_text =
    "The tutor connection took too long. Narration is paused; please try again.";

// 30 s for the answer and 30 s for each topic-inventory excerpt requested before it.
std::chrono::seconds tutor_turn_time_limit(std::size_t inventory_excerpts);

struct WatchdogJob {
    base::Receiver<TurnDone> done;
    live::WorkerSender worker;
    live::CancelFlag cancel;
    std::chrono::seconds time_limit{30};
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
    std::shared_ptr<TurnClock> clock;  // null: the steady clock
};

// Without the done signal in time (or when the turn ends without one), raises the cancel flag and,
// only when it was the one to raise it, reports the time-out and AnswerAborted.
void watch_tutor_turn_task(WatchdogJob job) noexcept;

// ---- The tutor turn ------------------------------------------------------------------------------

inline constexpr std::size_t recent_exchange_limit = 6;

struct ChapterPage {
    std::int64_t ordinal = 0;
    std::string text;
};

// The chapter's non-blank pages as "\n[PDF page N] text" blocks of at most 8000 characters of
// text, gathered into chunks of at most 10000 characters.
std::vector<std::string> chunk_chapter_pages(const std::vector<ChapterPage>& pages);

struct TutorTurnJob {
    base::Sender<TurnDone> done;
    live::WorkerSender worker;
    std::string question;
    std::string system_prompt;
    std::vector<std::string> inventory_excerpts;
    std::filesystem::path library_path;
    std::string user_message;
    std::optional<std::string> anchor;  // the sentence being narrated when the learner asked
    std::optional<std::vector<ChapterPage>> chapter_pages;
    live::SharedVoiceContext voice;
    live::CancelFlag cancel;
    std::shared_ptr<detail::TutorHistory> recent_exchanges;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
    std::optional<std::string> reference_template;  // heart, animal_cell, ...
    std::int64_t page = 0;
    std::uint32_t answer_word_budget = 80;
    bool diagram_requested = false;
};

// The turn thread: note check, chapter topic inventory, template diagram, the answer, delivery
// checks, the wait for lane 1 and the exchange history. Ends with exactly one of AnswerFinished and
// AnswerAborted, or with nothing once the turn is cancelled.
void tutor_turn_task(TutorTurnJob job) noexcept;

inline constexpr std::string_view no_answer_text =
    "The tutor did not produce an answer. Narration is paused; please try your question again.";
inline constexpr std::string_view missing_diagram_text =
    "The tutor answered, but could not create a diagram. Try asking again with the topic you want illustrated.";

}  // namespace controller
