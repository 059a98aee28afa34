// page_stream.h: one page's lesson script, streamed from the tutor model and turned into playable
// sentences while it arrives. The page-narration sink hands every finished sentence to the page's
// sentence-audio worker, records each clip the worker has made, keeps the context's record of the
// page being streamed up to date and tells the waiting player when its first sentence can play;
// narrate_page_streaming makes the request around it and stores the script when it is complete.
//
// Threads: a request runs on its caller's preparation thread (the sink runs there too, inside the
// streaming call) plus one scoped worker thread; they meet only through two unbounded channels, and
// the request joins its worker before it returns. The sink takes the streaming-page lock alone, only
// to copy the released sentences, and uses the caller's library connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "llm/llm.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/sentence_audio.h"
#include "runtime/narration/speakable.h"
#include "store/store.h"

namespace narration {

// What a caller that waits to start playback passes in.
struct StartNotice {
    std::size_t start_sentence = 0;  // the sentence playback will start from
    // Called at most once, when the start sentence's audio is ready; empty when no player waits.
    std::function<void()> on_ready;
};

inline constexpr std::string_view refusal_error = "The tutor could not explain this page; please retry.";
// How long the end of a request waits for each clip still being made.
inline constexpr std::chrono::seconds streamed_clip_wait{60};

// The sink of one streamed page. Every field but `speakable` is borrowed from the caller for the
// call; a fresh sink and fresh buffers serve each page.
struct PageNarrationSink {
    std::string& script;  // the whole reply so far
    NarrationContext& narration;
    std::uint64_t expected_generation;
    std::vector<std::string>& released;  // handed to the worker, in order; its length is the next index
    std::optional<base::Error>& error;   // why the sink stopped the stream; look here before the result
    base::Sender<SentenceJob>& sentences;
    std::int64_t page_id;
    base::Receiver<SentenceAudioResult>& clips;
    std::string_view voice_key;  // of the narration voice, without the notation suffix
    store::LibraryDb& library;
    NarrationMode mode;
    std::optional<std::uint64_t> awaited_index;  // the sentence whose recorded clip `ready` announces
    std::function<void()>& ready;                // taken out and called once
    std::unordered_set<std::uint64_t>& stored;   // indices whose clips are recorded
    // The split of the speakable prefix, carried from delta to delta so only its end is split again.
    SpeakableSentences speakable = {};

    // One non-empty piece of the reply: append, check the generation, release every sentence that
    // is certainly finished (none from a teaching-notes or diagram marker on), stop at a refusal,
    // then record every clip already waiting.
    llm::DeltaFlow operator()(std::string_view delta);
};

// The streaming chat completion with the page-narration sink. A sink stop is no error: the result
// has `cancelled` set and the reason, if any, is in the sink's error slot.
base::Result<llm::CompletionStats> stream_page_narration(const llm::LlmClient& client,
                                                         const std::vector<llm::ChatMessage>& messages,
                                                         float temperature, std::uint32_t max_completion_tokens,
                                                         const llm::CancelFlag& cancel, PageNarrationSink& sink);

// Records one clip of a streamed page: under the voice key, with "-notation2" when the text went
// through the notation pass; then announces it when it is the awaited one.
base::Result<void> record_streamed_clip(PageNarrationSink& state, const SentenceClip& clip);

// Waits for the clips still missing after the stream, up to `wait` for each, until `total` are
// recorded. A worker error is returned; a time-out or a worker that has ended is not an error.
base::Result<void> speak_streamed_sentences(PageNarrationSink& state, std::size_t total,
                                            std::chrono::steady_clock::duration wait = streamed_clip_wait);

// 1600 for the story retelling, else section_token_budget of the page text (2200 to 6000).
std::uint32_t page_token_budget(NarrationMode mode, std::string_view budget_text);

// The sentences to store for a finished script: its own split when the released sentences lead it
// unchanged; else the released ones, then the split of the text after the last of them found.
std::vector<std::string> final_sentence_list(std::span<const std::string> released, std::string_view spoken);

struct StreamedPageRequest {
    std::string language;  // the page's narration language
    std::int64_t book_id = 0;
    store::BookPage page;
    NarrationMode mode = NarrationMode::BriefPageV3;
    std::uint64_t generation = 0;  // the narration generation the work started under
    // The page's speaking style; voice_key is voice_signature of an empty text, the language and it.
    std::uint8_t style = teacher_style;
    std::string voice_key;
    StartNotice notice;
    std::vector<llm::ChatMessage> messages;  // system, user
    std::string budget_text;                 // the page text that sets the token budget
    llm::CancelFlag cancel;                  // already registered with the context
};

// Streams one page's script, synthesising and recording its sentences as they come, then stores the
// script, its sentences, teaching notes and diagram and waits for the clips still missing. Nothing
// when the request was cancelled or the generation moved on; nothing is stored then.
base::Result<std::optional<std::vector<std::string>>> narrate_page_streaming(NarrationContext& context,
                                                                              store::LibraryDb& db,
                                                                              StreamedPageRequest request);

}  // namespace narration
