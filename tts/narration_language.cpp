// Speech in the narration language: translate when the language is not English, then speak phrase
// by phrase on the tutor lane, taking the voice model's lock for one phrase at a time.
#include "tts/detail/pipeline.h"

namespace tts {

using base::Result;
using base::fail;
using Clock = std::chrono::steady_clock;

// A spoken sentence is never longer than this; a run of text without a sentence end is cut into
// pieces of at most this many bytes, at blanks.
constexpr std::size_t spoken_sentence_bytes = 4096;

Result<void> speak_in_narration_language(const std::shared_ptr<TtsEngine>& engine,
                                         const std::shared_ptr<ClipPlayer>& player, const CompleteChat& complete_chat,
                                         std::string_view text, const CancelFlag& cancel) {
    if (!engine) return fail("Voice engine unavailable");
    const std::string lang = language_code(*engine);
    std::string to_speak(text);
    if (lang != "en") {
        if (!complete_chat) return fail("The language model is not available to translate this text");
        std::vector<ChatMessage> messages{
            {"system",
             "Translate this spoken passage into the selected language. Return only the translation. If already in "
             "that language, preserve it. Do not answer questions or add new information. " +
                 output_language_instruction(lang)},
            {"user", std::string(text)},
        };
        to_speak = TRY(complete_chat(messages, 0.0f, 1200, cancel));
    }
    auto enqueue = [&](std::vector<float> samples) {
        if (player) player->enqueue_clip(tutor_lane, std::move(samples), engine->sample_rate);
    };
    // Sentence by sentence as it is spoken, so that a long text costs nothing up front and a raised
    // flag is seen at once however long it is.
    std::size_t pos = 0;
    while (std::optional<std::string> sentence = next_sentence(to_speak, pos, spoken_sentence_bytes)) {
        if (detail::is_raised(cancel)) return {};
        for (const std::string& phrase : split_phrases(*sentence, 4, 16)) {
            if (detail::is_raised(cancel)) return {};
            const std::string plang = language_code(*engine);
            StyledText styled = resolve_speaking_style(*engine, phrase);
            const StyleProsody prosody = style_prosody(styled.style);
            const std::vector<std::int64_t> ids = TRY(text_to_token_ids(*engine, styled.rest, plang));
            const std::int64_t voice = detail::speaker_for(*engine, plang);
            const Clock::time_point started = Clock::now();
            const detail::ChunkSink sink{
                [&](std::vector<float> gap) {
                    if (!detail::is_raised(cancel)) enqueue(std::move(gap));
                },
                enqueue,
            };
            TRY(engine->session_mutex.locked("Voice engine unavailable", [&]() -> Result<void> {
                return detail::run_chunks(*engine, ids, prosody, styled.rest, voice, cancel, started, sink);
            }));
        }
    }
    return {};
}

}  // namespace tts
