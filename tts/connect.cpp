#include "tts/connect.h"

namespace tts {
namespace {

class OutputPlayer final : public ClipPlayer {
public:
    explicit OutputPlayer(std::shared_ptr<audio::AudioOutput> output) : m_output(std::move(output)) {}
    std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) override {
        auto id = m_output->enqueue_clip(static_cast<audio::PlaybackLane>(lane), 0, audio::Trace::Off, samples,
                                         sample_rate);
        return id ? *id : 0;
    }

private:
    std::shared_ptr<audio::AudioOutput> m_output;
};

}  // namespace

CompleteChat chat_through(std::shared_ptr<const llm::LlmClient> client) {
    return [client = std::move(client)](const std::vector<ChatMessage>& messages, float temperature,
                                        std::uint32_t max_tokens, const CancelFlag& cancel) -> base::Result<std::string> {
        // A reply cut short by the flag is handed on as it is: the caller tests the flag before it
        // speaks anything, so a cancel ends its speech quietly, never as a failure.
        auto reply = TRY(llm::complete_chat(*client, messages, temperature, max_tokens, cancel));
        return std::move(reply.text);
    };
}

std::shared_ptr<ClipPlayer> play_through(std::shared_ptr<audio::AudioOutput> output) {
    return std::make_shared<OutputPlayer>(std::move(output));
}

}  // namespace tts
