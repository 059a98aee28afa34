// null_audio_host.h: the audio devices of the program's test build. The output plays into nothing
// at the pace of real time, so clips start and finish as they would on a sound card; the microphone
// hears a faint steady tone, loud enough that an utterance is handed to the recognizer and quiet
// enough that it never counts as speech. Each started stream runs its callbacks on a thread of its
// own, which its destruction stops and joins. Test builds only.
#pragma once

#include <memory>

#include "audio/audio.h"

namespace app::testing {

std::shared_ptr<audio::AudioHost> make_null_audio_host();

}  // namespace app::testing
