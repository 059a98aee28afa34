/*
 * Looks up the host's default device for one direction and gathers its handle, name and default
 * configuration; a missing device or an unusable configuration is a failure, a missing name is
 * not.
 */
#include "audio/detail/device_open.h"

namespace audio::detail {

Result<DefaultDevice> default_device(AudioHost& host, StreamDirection direction, const char* missing_text,
                                     const char* config_text) {
    DefaultDevice found;
    found.device = direction == StreamDirection::Output ? host.default_output_device() : host.default_input_device();
    if (!found.device) return base::fail(missing_text);
    auto name = found.device->name();
    found.name = name ? std::move(*name) : "unknown";
    auto config = found.device->default_config();
    if (!config) return base::fail(config_text, config.error());
    // A rate of 0 would reach the resampler as a divisor.
    if (config->channels == 0 || config->sample_rate == 0)
        return base::fail(config_text, base::fail("the device reports no channels or no sample rate"));
    // Copied only after both checks, so a successful result has at least one channel and a nonzero
    // rate.
    found.config = *config;
    return found;
}

}  // namespace audio::detail
