// runtime_test_hooks.h: the seam between the test controls of the program's test build and the
// study runtime's test configuration. The runtime's test factory implements `RuntimeTestHooks` and
// `install_test_runtime`; until it does, the controls that need a runtime answer that they need it.
// Test builds only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/records/records.h"
#include "base/result.h"

namespace app::testing {

class RuntimeTestHooks {
public:
    virtual ~RuntimeTestHooks() = default;
    // Puts `event` into the outbox of the running runtime, after the events already queued, so that
    // its next tick answers it. Any thread. Fails with "Start the runtime first." while none runs.
    virtual base::Result<void> queue_event(UiEvent event) = 0;
    // What the scripted transcriber hears next: the final transcript of the next utterance of a
    // hold-to-talk turn or a quiz answer capture. Any thread.
    virtual void hear_next(std::string transcript) = 0;

    // Hold-to-talk key: a press (down) or release of `vk` (a Windows virtual-key code) on the
    // runtime's synthetic keyboard, as its keyboard hook would see a physical key. Any thread. Fails
    // with "Start the runtime first." while none runs, and with "The runtime watches the X keyboard;
    // press keys through the X server." when its keyboard is the X server's.
    virtual base::Result<void> press_key(std::uint32_t vk, bool down) = 0;
};

// What a browser test's back end is started with (tests/ui/support/harness.mjs sets both).
struct TestRuntimeSettings {
    bool enabled = false;   // BRINDLEMOOR_TEST_RUNTIME=1
    std::string chat_url;   // BRINDLEMOOR_TEST_CHAT_URL: the loopback chat-completions stand-in's base URL
    // BRINDLEMOOR_TEST_VOICE_SAMPLES_PER_ID: how long the deterministic voice speaks each sound (at
    // 24 kHz), when no voice is installed; a scenario that acts during a given sentence gives its
    // sentences a spoken length.
    std::size_t voice_samples_per_id = 10;
    // The main window shows the front end (BRINDLEMOOR_TEST_BLANK_WINDOW is not 1): keys reach it
    // through the X server, so the runtime watches the X keyboard there as the program does, and
    // holds the talk key back from the window. Otherwise the keys are synthetic.
    bool x11_keyboard = false;
    static TestRuntimeSettings from_environment();
};

// With `settings.enabled`: makes `start_runtime` of this program build its study runtime in the test
// configuration (the null audio backend, synthetic keys or the X keyboard, the scripted transcriber and the chat client
// on `settings.chat_url`, with the library where the program keeps it). The voice and the
// voice-activity model are the ones installed in the program's models folder, loaded as the shipped
// program loads them; without them, the deterministic voice and the vendored Silero model stand in.
// Answers the hooks into the runtime it builds. Otherwise every start answers that this build has
// no study runtime, and the hooks are null.
std::shared_ptr<RuntimeTestHooks> install_test_runtime(ProgramOptions& options, const TestRuntimeSettings& settings);

// Each run of the installed voice model, for taking the voice's own time out of the main road's
// figures: when it started and ended on the steady clock (milliseconds), oldest first. Kept for the
// life of the process, at most the last 10,000 runs.
struct VoiceRun {
    double started_ms = 0;
    double ended_ms = 0;
};
std::vector<VoiceRun> installed_voice_runs();

}  // namespace app::testing
