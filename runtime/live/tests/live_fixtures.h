// live_fixtures.h: what the worker tests share: a voice on the manual audio backend (the fake voice
// model is the only stand-in), the worker channel read as text, and the runs a text makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/testing.h"
#include "runtime/live/live.h"
#include "tts/tests/engine_fixtures.h"

namespace live::test {

// A voice that speaks into a manual output device; nothing plays until the test renders.
struct SpeechRig {
    SpeechRig();
    std::shared_ptr<audio::ManualAudioHost> host;
    std::shared_ptr<audio::AudioOutput> output;
    std::shared_ptr<tts::testing::RecordingVoiceModel::Shared> model;
    SharedVoiceContext voice;

    // Renders buffers until the lane holds no clip; false when it still does after many buffers.
    bool play_out(audio::PlaybackLane lane);
    std::vector<std::vector<std::int64_t>> runs() const;
};

// The model runs that speaking `text` in English makes, through a fresh fake voice.
std::vector<std::vector<std::int64_t>> runs_for(std::string_view text);

// Every message already in the channel, as describe() writes it.
std::vector<std::string> drain(WorkerReceiver& receiver);
// The next message as text, or "" when none arrives within `wait`.
std::string next_message(WorkerReceiver& receiver, std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace live::test
