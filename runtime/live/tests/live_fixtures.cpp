/*
 * Gives worker tests a voice whose playback moves only when the test renders, and reads back what
 * the fake model was asked to say. Expected input ids come from runs_for, actual ones from
 * SpeechRig::runs.
 */
#include "runtime/live/tests/live_fixtures.h"

#include <mutex>

namespace live::test {

SpeechRig::SpeechRig()
    : host(std::make_shared<audio::ManualAudioHost>(audio::ManualDevice{}, audio::ManualDevice{})),
      model(std::make_shared<tts::testing::RecordingVoiceModel::Shared>()) {
    auto opened = audio::open_audio_output(*host);
    if (!opened) throw std::runtime_error(opened.error().render());
    output = *opened;
    voice = std::make_shared<VoiceContext>(VoiceContext{tts::testing::make_fake_engine(model), output, nullptr});
}

bool SpeechRig::play_out(audio::PlaybackLane lane) {
    std::vector<float> buffer(2 * 480);
    // The pass limit keeps a lane that never drains from hanging the test; the count is read again
    // afterwards, so draining on the last pass still returns true.
    for (int i = 0; i < 100000 && output->lane_queued_count(lane) > 0; ++i) host->render(buffer);
    return output->lane_queued_count(lane) == 0;
}

std::vector<std::vector<std::int64_t>> SpeechRig::runs() const {
    // A speaking thread may still be adding runs, so they are copied under the model's lock.
    std::lock_guard lock(model->mutex);
    std::vector<std::vector<std::int64_t>> ids;
    for (const auto& run : model->runs) ids.push_back(run.input_ids);
    return ids;
}

std::vector<std::vector<std::int64_t>> runs_for(std::string_view text) {
    auto model = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
    auto engine = tts::testing::make_fake_engine(model);
    auto player = std::make_shared<tts::testing::RecordingPlayer>();
    // The empty chat matches what speak_said_text_task passes when the voice has no llm.
    auto spoken = tts::speak_in_narration_language(engine, player, {}, text, new_cancel_flag());
    if (!spoken) throw std::runtime_error(spoken.error().render());
    std::vector<std::vector<std::int64_t>> ids;
    for (const auto& run : model->runs) ids.push_back(run.input_ids);
    return ids;
}

std::vector<std::string> drain(WorkerReceiver& receiver) {
    std::vector<std::string> out;
    while (auto message = receiver.try_recv()) out.push_back(describe(*message));
    return out;
}

std::string next_message(WorkerReceiver& receiver, std::chrono::milliseconds wait) {
    auto message = receiver.recv_for(wait);
    // A closed channel also yields the empty string.
    return message ? describe(*message) : std::string();
}

}  // namespace live::test
