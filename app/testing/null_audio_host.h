// null_audio_host.h: the audio devices of the program's test build. The output plays into nothing
// at the pace of real time, so clips start and finish as they would on a sound card; the microphone
// hears a faint steady tone, loud enough that an utterance is handed to the recognizer and quiet
// enough that it never counts as speech. Each started stream runs its callbacks on a thread of its
// own, which its destruction stops and joins. Test builds only.
#pragma once

#include <memory>
#include <vector>

#include "audio/audio.h"

namespace app::testing {

std::shared_ptr<audio::AudioHost> make_null_audio_host();

// What the null output played, for timing the main road: each time the loudest sample of a 10 ms
// buffer changes (to two decimals), the moment on the steady clock and the new level. Kept for the
// life of the process, at most the last 100,000 changes.
struct LevelChange {
    double at_ms = 0;  // steady clock, milliseconds
    float level = 0;
};
std::vector<LevelChange> output_level_changes();
double steady_now_ms();

}  // namespace app::testing
