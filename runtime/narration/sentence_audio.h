// sentence_audio.h: the audio cache of narration sentences: where a sentence's clip lives, making
// sure a stored sentence has its clip (synthesised, written and recorded once), the speaking style a
// book is read in, and the worker that synthesises the sentences of a script while it streams.
//
// Threads: any number of preparation threads may call ensure_sentence_audio at once; two that need
// one sentence meet on the context's claim set and only one synthesises. Each call uses the
// caller's library connection. The worker runs on a thread of its own and meets its narration only
// through its two channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// A streamed page has at most this many sentences with a clip path of their own.
inline constexpr std::size_t max_streamed_sentences = 200;

// "{audio root}/{book id}/{mode id}/{voice key of an empty text}/page-{ordinal}-sentence-{index}.wav".
// The folder's voice key carries no notation suffix. `style` is the speaking style the clip is made
// in; without one the engine's current style names the folder.
std::filesystem::path sentence_audio_path(const NarrationContext& context, std::int64_t book_id,
                                          const store::BookPage& page, NarrationMode mode, std::size_t sentence_index,
                                          std::string_view language, std::optional<std::uint8_t> style = std::nullopt);

// The clip path as the library records it. A path that is not valid UTF-8 would be recorded with
// U+FFFD in it and name no file, so it fails instead.
base::Result<std::string> audio_path_text(const std::filesystem::path& path);

// The book's title, lower-cased, holds "story", "stories", "novel" or "fiction" anywhere.
bool title_reads_as_story(std::string_view title);

// The speaking style the page clips of a book and mode are recorded in, and so looked up in
// (sentence_audio_style): the storyteller for the story retelling (the book is not read) or a book
// whose title reads as a story, else the teacher. A missing book or a failed read leaves the teacher.
// Never the engine's current style, which opening a book or changing its mode sets for live speech.
std::uint8_t recorded_audio_style(store::LibraryDb& db, std::int64_t book_id, NarrationMode mode);

// Makes sure the sentence's clip exists and is recorded for the voice and style the book is read in:
// the storyteller for the story retelling (the book is not read) or a story title, else the teacher.
// The style is also set on the shared engine. Store, voice and file errors are returned unchanged.
base::Result<void> ensure_sentence_audio(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                         const store::BookPage& page, NarrationMode mode, std::size_t sentence_index,
                                         std::string_view text);

// ---- The sentence-audio worker of a streamed page ----

struct SentenceJob {
    std::uint64_t index = 0;
    std::string text;
};

// A clip written for a streamed sentence.
struct SentenceClip {
    std::filesystem::path path;
    std::uint64_t index = 0;
    bool notation = false;  // the text went through the speech-notation pass: its key carries the suffix
};

using SentenceAudioResult = base::Result<SentenceClip>;

struct SentenceAudioWorker {
    base::Receiver<SentenceJob> jobs;
    base::Sender<SentenceAudioResult> results;
    std::vector<std::filesystem::path> paths;  // by sentence index
    std::string language;
    const NarrationContext* context = nullptr;  // borrowed, for its generation: the narration joins the worker
    std::shared_ptr<tts::TtsEngine> engine;
    std::uint64_t generation = 0;
    // The page's speaking style: every clip is made in it, whatever other threads set on the engine.
    std::uint8_t style = teacher_style;
};

// Thread body. Answers each job with its clip or an error ("page too long" beyond the paths,
// "Narration settings changed" when the generation moved during synthesis); ends when the job
// channel closes, when a job finds the generation moved on (sending nothing), or when no one takes
// its results.
void synthesize_sentence_audio_task(SentenceAudioWorker worker) noexcept;

}  // namespace narration
