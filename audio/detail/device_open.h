// device_open.h: the first steps that opening the output and the microphone share.
#pragma once

#include <memory>
#include <string>

#include "audio/audio.h"

namespace audio::detail {

struct DefaultDevice {
    std::unique_ptr<AudioDevice> device;
    std::string name;  // "unknown" when the device layer cannot say
    DeviceConfig config;
};

// The host's default device of that direction with its default configuration. Fails with
// `missing_text`, or with `config_text` over the device layer's error.
Result<DefaultDevice> default_device(AudioHost& host, StreamDirection direction, const char* missing_text,
                                     const char* config_text);

}  // namespace audio::detail
