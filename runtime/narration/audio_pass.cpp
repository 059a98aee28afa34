#include "runtime/narration/detail/audio_pass.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "runtime/narration/sentence_audio.h"
#include "tts/engine.h"

namespace narration::detail {
namespace {

bool is_regular_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// What every sentence of the page shares: worked out once, not once a sentence.
struct PageVoice {
    std::string language;
    std::string mode_key;  // qualified, so the store need not guess the page's language again
    std::uint8_t style = teacher_style;
};

base::Result<PageVoice> page_voice(store::LibraryDb& db, std::int64_t book_id, const store::BookPage& page,
                                   NarrationMode mode) {
    PageVoice voice;
    voice.language = TRY(store::get_page_narration_language(db, book_id, page.ordinal));
    // "@en" tells the store the key is qualified already; it stores English keys without it.
    voice.mode_key = std::string(mode_id(mode)) + "@" + voice.language;
    voice.style = recorded_audio_style(db, book_id, mode);
    return voice;
}

}  // namespace

base::Result<bool> prepare_sentence_audio(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                          const store::BookPage& page, NarrationMode mode,
                                          std::span<const std::string> sentences, std::uint64_t generation,
                                          StartNotice& notice) {
    const std::size_t count = sentences.size();
    if (count == 0) return true;
    if (!context.tts) return base::fail("The narrator voice is not loaded.");
    const PageVoice voice = TRY(page_voice(db, book_id, page, mode));
    // The engine keeps the style as well; every key here takes the value itself.
    tts::set_speaking_style(*context.tts, voice.style);

    const std::size_t start = notice.on_ready ? std::min(notice.start_sentence, count - 1) : 0;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t i = (start + step) % count;
        wait_while_paused(context);
        if (context.generation.load() != generation) return false;
        // A clip already recorded needs no further look; anything else takes the full path.
        const std::string key = tts::voice_signature(*context.tts, sentences[i], voice.language, voice.style);
        std::optional<std::string> recorded =
            TRY(store::get_cached_audio_path(db, page.id, voice.mode_key, static_cast<std::int64_t>(i), key));
        if (!recorded || !is_regular_file(*recorded))
            TRY(ensure_sentence_audio(context, db, book_id, page, mode, i, sentences[i]));
        if (i == start && notice.on_ready) std::exchange(notice.on_ready, {})();
    }
    return true;
}

}  // namespace narration::detail
