// engine_fixtures.h: engines for tests and benchmarks: the voice-model configuration document, a
// small pronunciation data set, a recording voice model and a recording player.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tts/engine.h"

namespace tts::testing {

// The voice-model configuration document as shipped (2069 bytes).
std::string voice_model_config();
// A few English words in the lexicon line format.
std::string english_lexicon_text();
// Pronunciation data in the shipped JSON layout, with small lexicons and number tables.
std::string g2p_data_json();
std::string gzip(std::string_view data);

struct ModelRun {
    std::vector<std::int64_t> input_ids;
    float speed;
    std::int64_t voice;
};

// Answers every run with `samples_per_id` samples of `level` per input id (boundaries included),
// records the run, and on request fails, throws or raises a cancel flag during a given run.
class RecordingVoiceModel final : public VoiceModel {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<ModelRun> runs;
        std::size_t samples_per_id = 10;
        float level = 1.0f;
        int fail_on_run = -1;   // 0-based run that returns an error
        int throw_on_run = -1;  // 0-based run that throws
        int cancel_on_run = -1; // 0-based run during which `cancel` is raised
        CancelFlag cancel;
    };
    explicit RecordingVoiceModel(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    base::Result<std::vector<float>> run(std::span<const std::int64_t> input_ids, float speed,
                                         std::int64_t voice) override;

private:
    std::shared_ptr<Shared> m_shared;
};

struct Clip {
    std::uint8_t lane;
    std::vector<float> samples;
    std::uint32_t sample_rate;
};

class RecordingPlayer final : public ClipPlayer {
public:
    std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) override;
    std::vector<Clip> clips() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Clip> m_clips;
    std::uint64_t m_next = 1;
};

// An engine around the recording model, the fixture lexicon and pronunciation data; the
// pronunciation model, when given, stands in for the ONNX one.
std::shared_ptr<TtsEngine> make_fake_engine(std::shared_ptr<RecordingVoiceModel::Shared> shared,
                                            std::unique_ptr<PronunciationModel> pronunciation = nullptr);

}  // namespace tts::testing
