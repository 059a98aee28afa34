#include "runtime/live/voice.h"

#include <utility>
#include <vector>

#include "tts/connect.h"

namespace live {
namespace {

// Queues the voice's clips on the output with the speaker's tag. A refused clip (the stream has
// stopped) answers 0, as tts::play_through does: the speech simply goes unheard.
class TaggedPlayer final : public tts::ClipPlayer {
public:
    TaggedPlayer(std::shared_ptr<audio::AudioOutput> output, std::uint64_t tag)
        : m_output(std::move(output)), m_tag(tag) {}
    std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) override {
        if (!m_output) return 0;
        auto id = m_output->enqueue_clip(static_cast<audio::PlaybackLane>(lane), m_tag, audio::Trace::Off, samples,
                                         sample_rate);
        return id ? *id : 0;
    }

private:
    std::shared_ptr<audio::AudioOutput> m_output;
    std::uint64_t m_tag;
};

}  // namespace

base::Result<void> speak_in_narration_language(const VoiceContext& voice, std::string_view text, std::uint64_t tag,
                                               const CancelFlag& cancel) {
    const auto player = std::make_shared<TaggedPlayer>(voice.audio, tag);
    const tts::CompleteChat chat = voice.llm ? tts::chat_through(voice.llm) : tts::CompleteChat{};
    return tts::speak_in_narration_language(voice.tts, player, chat, text, cancel);
}

}  // namespace live
