/*
 * Turns one model reply into stored narration for a page while the reply is still arriving. Each
 * delta goes through the sink, which cuts finished sentences off the growing script and sends them
 * to a worker thread; the clips come back on a second channel and are recorded between deltas.
 * After the stream, the same sentence numbering carries on for the remaining text, the script is
 * saved, and the missing clips are awaited. The sentence index ties everything together: job,
 * cached clip and saved sentence must agree on it. A change of the context's generation ends the
 * work quietly, without an error.
 */
#include "runtime/narration/page_stream.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/text_helpers.h"
#include "tts/text_front_end.h"

namespace narration {
namespace {

using base::Result;

constexpr float page_temperature = 0.3f;
constexpr std::uint32_t story_token_budget = 1600;

// Any difference counts, not only a higher number, so work started under another generation is
// treated as outdated.
bool generation_moved(const NarrationContext& context, std::uint64_t generation) {
    return context.generation.load() != generation;
}

// Publishes a copy of the sentences, so page_sentences and sentence_text_at can read them under
// the same mutex while this thread goes on growing its own list. When the slot is empty or holds
// another page, nothing is written.
void mirror_streaming_page(NarrationContext& context, std::int64_t page_id, const std::vector<std::string>& sentences,
                           bool finished) {
    std::lock_guard lock(context.streaming_mutex);
    if (!context.streaming_page || context.streaming_page->page_id != page_id) return;
    context.streaming_page->sentences = sentences;
    context.streaming_page->finished = finished;
}

// The worker's channels stay open while the stream runs; on every way out, the clips are no longer
// taken, no further job comes, and the worker has ended before the request returns.
class ScopedWorker {
public:
    ScopedWorker(base::Sender<SentenceJob> jobs, base::Receiver<SentenceAudioResult> clips)
        : m_jobs(std::move(jobs)), m_clips(std::move(clips)) {}
    ScopedWorker(const ScopedWorker&) = delete;
    ScopedWorker& operator=(const ScopedWorker&) = delete;
    // The order matters: join waits for the worker, so both channel ends must be gone first, or a
    // worker waiting for its next job would hold the join up. The joinable test covers a start
    // that failed or never happened.
    ~ScopedWorker() {
        m_clips.reset();
        m_jobs.reset();
        if (m_thread.joinable()) m_thread.join();
    }

    // A thread that cannot be created makes the std::thread constructor throw. That becomes an
    // ordinary error here, and m_thread stays unjoinable, so the destructor skips the join.
    Result<void> start(SentenceAudioWorker worker) {
        try {
            m_thread = std::thread(synthesize_sentence_audio_task, std::move(worker));
            return {};
        } catch (const std::exception& e) {
            return base::Error("Could not start the sentence audio worker.", {e.what()});
        }
    }
    // Valid only until close_jobs; after that the optional is empty and must not be dereferenced.
    base::Sender<SentenceJob>& jobs() { return *m_jobs; }
    base::Receiver<SentenceAudioResult>& clips() { return *m_clips; }
    // Lets go of the sender alone: the clip receiver stays, so results of jobs already sent can
    // still be collected.
    void close_jobs() { m_jobs.reset(); }

private:
    std::optional<base::Sender<SentenceJob>> m_jobs;
    std::optional<base::Receiver<SentenceAudioResult>> m_clips;
    std::thread m_thread;
};

// "figures/web" in the folder that holds the audio root; none when the root has no parent folder.
std::optional<std::filesystem::path> figures_beside(std::filesystem::path audio_root) {
    // For "/data/audio/" this gives "/data/audio", and the result is "/data/figures/web". Without
    // it, parent_path would only drop the slash and the folder would land inside the audio root. A
    // bare "audio" has no parent and gives none.
    if (!audio_root.has_filename()) audio_root = audio_root.parent_path();  // written with a trailing "/"
    if (!audio_root.has_parent_path()) return std::nullopt;
    return audio_root.parent_path() / "figures" / "web";
}

std::string reply_log_line(std::int64_t book_id, std::int64_t ordinal, double first_token_ms, std::size_t sentences) {
    char milliseconds[64];
    // Rounds to whole milliseconds, so 412.6 is logged as 413; snprintf cuts an overlong number to
    // the buffer.
    std::snprintf(milliseconds, sizeof milliseconds, "%.0f", first_token_ms);
    return "API reply: book " + std::to_string(book_id) + " page " + std::to_string(ordinal) + " first token " +
           milliseconds + " ms, " + std::to_string(sentences) + " sentences";
}

}  // namespace

// Stops in two ways: with `error` filled for a refusal, a failed clip or a failed recording, and
// with `error` empty when the generation moved. The caller has to tell these apart after the
// stream.
llm::DeltaFlow PageNarrationSink::operator()(std::string_view delta) {
    if (delta.empty()) return llm::DeltaFlow::Continue;
    script.append(delta);
    // Narration moved elsewhere since the page began: abandon it without an error.
    if (generation_moved(narration, expected_generation)) return llm::DeltaFlow::Stop;

    speakable.update(script);
    // The last sentence of the split may be unfinished: everything before it is released once.
    const std::size_t count = speakable.count();
    // With 4 sentences in the split and 1 released, the loop sends indices 1 and 2 and holds back
    // 3. Testing for at least 2 first also keeps the unsigned count - 1 from wrapping when the
    // split is empty.
    if (count >= 2 && released.size() < count - 1) {
        for (std::size_t i = released.size(); i + 1 < count; ++i) {
            const std::string& sentence = speakable.at(i);
            // Checked before sending, so a refusal sentence is never handed to the worker.
            if (store::is_refusal_text(sentence)) {
                error = base::fail(std::string(refusal_error));
                return llm::DeltaFlow::Stop;
            }
            // A worker that has gone away makes no difference here: the sentence counts as released.
            (void)sentences.send(SentenceJob{released.size(), sentence});
            // Pushed after the send, because the job's index is the length of the list before the
            // push; swapping the two would shift every index by one.
            released.push_back(sentence);
        }
        mirror_streaming_page(narration, page_id, released, false);
    }

    // Takes only what is already waiting, so slow synthesis does not hold up the reading of the
    // reply. Clips that arrive after the last delta are left to speak_streamed_sentences.
    while (std::optional<SentenceAudioResult> message = clips.try_recv()) {
        if (!*message) {
            error = std::move(message->error());
            return llm::DeltaFlow::Stop;
        }
        if (Result<void> recorded = record_streamed_clip(*this, **message); !recorded) {
            error = std::move(recorded.error());
            return llm::DeltaFlow::Stop;
        }
    }
    return llm::DeltaFlow::Continue;
}

Result<llm::CompletionStats> stream_page_narration(const llm::LlmClient& client,
                                                   const std::vector<llm::ChatMessage>& messages, float temperature,
                                                   std::uint32_t max_completion_tokens, const llm::CancelFlag& cancel,
                                                   PageNarrationSink& sink) {
    // The lambda holds a reference, so the caller's own sink is updated, not a copy, and its state
    // can still be used once the stream is over.
    return llm::stream_chat_completion(client, messages, temperature, max_completion_tokens, cancel,
                                       [&sink](std::string_view delta) { return sink(delta); });
}

// The database row is written before `ready` is called, so a player woken by it finds the path in
// the cache. The key has to match the voice_signature that queue_sentence_audio computes from the
// sentence, or the lookup misses and playback stops at that index.
Result<void> record_streamed_clip(PageNarrationSink& state, const SentenceClip& clip) {
    std::string voice(state.voice_key);
    if (clip.notation) voice += "-notation2";
    const std::string path = TRY(audio_path_text(clip.path));
    TRY(store::put_cached_audio_path(state.library, state.page_id, mode_id(state.mode),
                                     static_cast<std::int64_t>(clip.index), voice, path));
    // A set, so an index recorded twice counts once towards the total that
    // speak_streamed_sentences waits for.
    state.stored.insert(clip.index);
    // The exchange empties the callback before calling it, so a repeated clip for the same index
    // cannot announce it again.
    if (state.awaited_index == clip.index && state.ready) std::exchange(state.ready, {})();
    return {};
}

// With a total of 10 and 7 recorded, it takes three more clips, each under a fresh time limit.
// Missing clips do not fail the page, whose script is already saved by then.
Result<void> speak_streamed_sentences(PageNarrationSink& state, std::size_t total,
                                      std::chrono::steady_clock::duration wait) {
    while (state.stored.size() < total) {
        std::optional<SentenceAudioResult> message = state.clips.recv_for(wait);
        // Sentences left without audio are made again by the audio pass of the page.
        if (!message) return {};
        if (!*message) return std::move(message->error());
        TRY(record_streamed_clip(state, **message));
    }
    return {};
}

std::uint32_t page_token_budget(NarrationMode mode, std::string_view budget_text) {
    return mode == NarrationMode::StoryRetellingV2 ? story_token_budget : section_token_budget(budget_text);
}

// Splitting the full text can give other boundaries than splitting it piece by piece. If "A." and
// "B." were released but the full split is "A. B." and "C.", the search moves past "A.", then past
// "B.", and the result is "A.", "B.", "C.", so clips 0 and 1 still match their text.
std::vector<std::string> final_sentence_list(std::span<const std::string> released, std::string_view spoken) {
    std::vector<std::string> sentences = tts::split_sentences(spoken);
    if (released.size() <= sentences.size() && std::equal(released.begin(), released.end(), sentences.begin()))
        return sentences;
    // Released sentences were spoken already and keep their places; the rest follows them.
    std::string_view rest = spoken;
    // Each search starts after the previous match, so a repeated sentence is matched in order. A
    // released sentence that is not found leaves `rest` as it was.
    for (const std::string& sentence : released)
        if (const std::size_t at = rest.find(sentence); at != std::string_view::npos)
            rest = rest.substr(at + sentence.size());
    std::vector<std::string> list(released.begin(), released.end());
    for (std::string& sentence : tts::split_sentences(rest)) list.push_back(std::move(sentence));
    return list;
}

Result<std::optional<std::vector<std::string>>> narrate_page_streaming(NarrationContext& context,
                                                                        store::LibraryDb& db,
                                                                        StreamedPageRequest request) {
    if (!context.tts) return base::fail("The narrator voice is not loaded.");
    if (!context.llm) return base::fail("The language model is not available.");
    const store::BookPage& page = request.page;
    const std::string_view mode_key = mode_id(request.mode);

    auto [job_sender, job_receiver] = base::make_channel<SentenceJob>();
    auto [clip_sender, clip_receiver] = base::make_channel<SentenceAudioResult>();
    std::vector<std::filesystem::path> paths;
    paths.reserve(max_streamed_sentences);
    // The number of sentences is not known yet, so a path is prepared for each index up to the
    // limit before the worker starts.
    for (std::size_t i = 0; i < max_streamed_sentences; ++i)
        paths.push_back(
            sentence_audio_path(context, request.book_id, page, request.mode, i, request.language, request.style));

    // Declared before the worker, so the worker has ended before they go.
    std::string script;
    std::vector<std::string> released;
    std::optional<base::Error> sink_error;
    std::unordered_set<std::uint64_t> stored;
    std::function<void()> ready = std::move(request.notice.on_ready);
    std::optional<std::uint64_t> awaited;
    // Stays empty when nobody waits, so no recorded clip matches and the empty callback is not
    // called.
    if (ready) awaited = request.notice.start_sentence;

    ScopedWorker worker(std::move(job_sender), std::move(clip_receiver));
    TRY(worker.start(SentenceAudioWorker{std::move(job_receiver), std::move(clip_sender), std::move(paths),
                                         request.language, &context, context.tts, request.generation,
                                         request.style}));

    // The sink only borrows: voice_key is a view into `request`, and most other fields refer to
    // locals above, so all of these must outlive the sink.
    PageNarrationSink sink{.script = script,
                           .narration = context,
                           .expected_generation = request.generation,
                           .released = released,
                           .error = sink_error,
                           .sentences = worker.jobs(),
                           .page_id = page.id,
                           .clips = worker.clips(),
                           .voice_key = request.voice_key,
                           .library = db,
                           .mode = request.mode,
                           .awaited_index = awaited,
                           .ready = ready,
                           .stored = stored};
    Result<llm::CompletionStats> stats =
        stream_page_narration(*context.llm, request.messages, page_temperature,
                              page_token_budget(request.mode, request.budget_text), request.cancel, sink);

    // The sink's own reason comes first, since its stop shows in the stream result merely as a
    // cancellation. The cancel flag is read before the stream error, so a request that was called
    // off returns nothing instead of a failure.
    if (sink_error) return std::move(*sink_error);
    if (request.cancel && request.cancel->load()) return std::nullopt;
    if (!stats) return std::move(stats.error());
    if (generation_moved(context, request.generation)) return std::nullopt;
    // Failing here keeps an empty script from being saved; page_sentences would take it for a
    // complete page with nothing to say.
    if (stats->chunk_count == 0)
        return base::fail("the tutor sent an empty reply for page " + std::to_string(page.ordinal));

    // The whole reply is here: what was released stays, the rest is cut and sent now.
    TeachingSplit split = split_teaching_notes(base::text::trim(script));
    // The sink tests only released sentences, so the held-back last one, or a reply of a single
    // sentence, is first tested here.
    if (store::is_refusal_text(split.spoken)) return base::fail(std::string(refusal_error));
    std::vector<std::string> sentences = final_sentence_list(released, split.spoken);
    // Numbering continues where the sink left off: with 5 released and 7 in the final list, jobs 5
    // and 6 are sent.
    for (std::size_t i = released.size(); i < sentences.size(); ++i)
        (void)worker.jobs().send(SentenceJob{i, sentences[i]});
    worker.close_jobs();
    // The last check before the script is saved; from here on the page is stored even if the
    // generation moves.
    if (generation_moved(context, request.generation)) return std::nullopt;

    TRY(store::save_page_script(db, page.id, mode_key, split.spoken, sentences));
    // Without new notes the earlier ones stay.
    if (split.notes) TRY(store::put_teaching_notes(db, page.id, mode_key, *split.notes));
    store_script_diagram(db, request.book_id, page.ordinal, mode_key, sentences, split.diagram,
                         figures_beside(context.locations.audio_root));
    // Marks the list as final, which tells playback that no more sentences will follow.
    mirror_streaming_page(context, page.id, sentences, true);

    if (stored.size() < sentences.size()) TRY(speak_streamed_sentences(sink, sentences.size()));
    append_debug_log(context, reply_log_line(request.book_id, page.ordinal, stats->first_token_ms, sentences.size()));
    return sentences;
}

}  // namespace narration
