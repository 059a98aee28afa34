/*
 * Makes WAV clips of spoken sentences, in two ways. ensure_sentence_audio works on the caller's
 * thread: it looks for a recorded clip, claims the sentence, synthesizes it and records the path.
 * synthesize_sentence_audio_task instead takes jobs from a channel, writes each clip to a path
 * laid out beforehand and sends the outcome back, leaving the recording to the receiver. Recorded
 * clips are keyed by page, mode, sentence index and voice signature, so a change of language or
 * style does not pick up an unsuitable clip.
 */
#include "runtime/narration/sentence_audio.h"

#include <array>
#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "runtime/narration/sentence_wav.h"
#include "tts/engine.h"
#include "tts/text_front_end.h"

namespace narration {
namespace {

using base::Result;

// Matched anywhere in the lowercased title. "stories" needs its own entry because it does not
// contain "story", while "novel" already covers "novels".
constexpr std::array<std::string_view, 4> story_title_words{"story", "stories", "novel", "fiction"};

// The pointer does not own the engine, so the shared pointer passed in must outlive its use.
Result<tts::TtsEngine*> engine_of(const std::shared_ptr<tts::TtsEngine>& engine) {
    if (!engine) return base::fail("The narrator voice is not loaded.");
    return engine.get();
}

// A folder that already exists is not an error, so this can run before every clip.
Result<void> create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::Error("Could not create the audio folder " + base::text::decode_utf8_lossy(folder.string()),
                               {ec.message()});
    return {};
}

// A path that cannot be examined counts as no file, which makes the caller synthesize the clip
// again.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Result<SentenceClip> make_clip(const SentenceAudioWorker& worker, const SentenceJob& job) {
    // The paths were fixed before the jobs came, so a sentence beyond them has nowhere to be
    // written.
    if (job.index >= worker.paths.size()) return base::fail("page too long");
    tts::TtsEngine& engine = *TRY(engine_of(worker.engine));
    const std::filesystem::path& path = worker.paths[job.index];
    // A clip that could not be recorded is not worth making.
    TRY(audio_path_text(path));
    tts::SynthesisResult synthesis = TRY(tts::synthesize(engine, job.text, worker.language, nullptr, worker.style));
    // Synthesis is slow, so the generation is tested again afterwards. Samples made under the old
    // settings are dropped before they reach the disk.
    if (worker.context->generation.load() != worker.generation) return base::fail("Narration settings changed");
    TRY(create_folder(path.parent_path()));
    TRY(write_wav_f32(path, synthesis.sample_rate, synthesis.samples));
    return SentenceClip{path, job.index, tts::needs_speech_notation(job.text)};
}

}  // namespace

std::filesystem::path sentence_audio_path(const NarrationContext& context, std::int64_t book_id,
                                          const store::BookPage& page, NarrationMode mode, std::size_t sentence_index,
                                          std::string_view language, std::optional<std::uint8_t> style) {
    // The engine must be loaded before this is called; ensure_sentence_audio checks that through
    // engine_of.
    assert(context.tts);
    // This signature is not made from the sentence's text, so sentences with the same language and
    // style share a folder. Sentence 3 of page 12 in book 7 lies under "7", the mode and the voice
    // as "page-12-sentence-3.wav".
    const std::string voice = tts::voice_signature(*context.tts, "", language, style);
    return context.locations.audio_root / std::to_string(book_id) / mode_id(mode) / voice /
           ("page-" + std::to_string(page.ordinal) + "-sentence-" + std::to_string(sentence_index) + ".wav");
}

Result<std::string> audio_path_text(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!base::text::is_valid_utf8(text))
        return base::fail("Could not record sentence audio: its path is not valid UTF-8 (" +
                          base::text::decode_utf8_lossy(text) + ").");
    return text;
}

bool title_reads_as_story(std::string_view title) {
    const std::string lower = base::text::to_lower(title);
    for (std::string_view word : story_title_words)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// A missing or unreadable book summary counts as a title that is not a story, so a style is found
// in any case. For story retelling the title is not looked up at all.
std::uint8_t recorded_audio_style(store::LibraryDb& db, std::int64_t book_id, NarrationMode mode) {
    bool story_title = false;
    if (mode != NarrationMode::StoryRetellingV2) {
        auto summary = store::get_book_summary(db, book_id);
        story_title = summary && *summary && title_reads_as_story((*summary)->title);
    }
    return sentence_audio_style(mode, story_title);
}

Result<void> ensure_sentence_audio(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                   const store::BookPage& page, NarrationMode mode, std::size_t sentence_index,
                                   std::string_view text) {
    tts::TtsEngine& engine = *TRY(engine_of(context.tts));
    // The engine keeps the style as well; this call's key, folder and samples take the value itself,
    // so another thread's style cannot come between them.
    const std::uint8_t style = recorded_audio_style(db, book_id, mode);
    tts::set_speaking_style(engine, style);

    const std::string language = TRY(store::get_page_narration_language(db, book_id, page.ordinal));
    const std::string voice = tts::voice_signature(engine, text, language, style);
    const std::filesystem::path path = sentence_audio_path(context, book_id, page, mode, sentence_index, language, style);
    const std::string_view mode_key = mode_id(mode);
    const auto index = static_cast<std::int64_t>(sentence_index);
    // Both the record and its file must exist. If the file was deleted, the clip is made again and
    // its path recorded anew.
    auto cached = [&]() -> Result<bool> {
        std::optional<std::string> recorded = TRY(store::get_cached_audio_path(db, page.id, mode_key, index, voice));
        return recorded && is_regular_file(*recorded);
    };

    if (TRY(cached())) return {};
    // Checked before the claim and the synthesis, so no work is spent on a clip whose path could
    // not be recorded.
    const std::string path_text = TRY(audio_path_text(path));
    // The index in the key lets two threads make different sentences of one page together, and
    // keeps this claim apart from the script's claim, which uses the bare mode key.
    Claim claim = claim_page_generation(context, {page.id, std::string(mode_key) + "#" + std::to_string(sentence_index)});
    // Whoever held the claim may have made it meanwhile.
    if (TRY(cached())) return {};
    tts::SynthesisResult synthesis = TRY(tts::synthesize(engine, text, language, nullptr, style));
    TRY(create_folder(path.parent_path()));
    TRY(write_wav_f32(path, synthesis.sample_rate, synthesis.samples));
    // Recorded after the file is written, so a failed write leaves no record of a clip. The claim
    // is still held here, so the next holder sees the new record.
    return store::put_cached_audio_path(db, page.id, mode_key, index, voice, path_text);
}

// Ends when the job channel gives nothing more, the generation moves on or a result can no longer
// be sent. A clip that fails does not end it: the error is sent as that job's result and the next
// job is taken.
void synthesize_sentence_audio_task(SentenceAudioWorker worker) noexcept {
    try {
        while (std::optional<SentenceJob> job = worker.jobs.recv()) {
            if (worker.context->generation.load() != worker.generation) return;
            if (!worker.results.send(make_clip(worker, *job))) return;
        }
    } catch (const std::exception& e) {
        // Sending may throw as well, and an exception leaving a noexcept function ends the whole
        // process, so the report has its own guard.
        try {
            worker.results.send(base::Error("The sentence audio worker failed.", {e.what()}));
        } catch (...) {
        }
    } catch (...) {
        try {
            worker.results.send(base::fail("The sentence audio worker failed."));
        } catch (...) {
        }
    }
}

}  // namespace narration
