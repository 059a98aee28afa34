// A scripted stand-in for the recogniser: the tests decide what each decode hears.
#pragma once

#include <cstdlib>
#include <functional>
#include <mutex>

#include "stt/stt.h"

struct FakeTranscriber : stt::Transcriber {
    std::function<std::string(std::span<const float>)> hear = [](std::span<const float>) { return "words"; };
    std::vector<std::size_t> decoded_lengths;
    std::string decode(std::span<const float> samples) override {
        decoded_lengths.push_back(samples.size());
        return hear(samples);
    }
};

inline std::filesystem::path silero_model() { return SILERO_VAD_MODEL; }
