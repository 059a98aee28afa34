// runtime_fixture.h: a study runtime started the way the program starts one, on parts a test can
// drive: a library file in a temporary data folder, the manual audio backend, the synthetic
// keyboard, the stand-in voice (the only fake besides the transcriber), the scripted transcriber
// with the real Silero VAD, and the loopback server as the chat-completions endpoint.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/testing.h"
#include "runtime/controller/controller.h"
#include "runtime/controller/detail/runtime.h"
#include "stt/tests/fake_transcriber.h"
#include "testsupport/testsupport.h"
#include "tts/tests/engine_fixtures.h"

namespace controller_test {

// What the stand-in loaders were asked for, and their switches.
struct LoaderLog {
    std::mutex mutex;
    std::vector<std::string> voices;  // the voice each voice load was given; guarded by mutex
    int recognizer_loads = 0;         // guarded by mutex
};

// The narration routines the preparation threads call, recorded one line each ("page 7 from 0",
// "ahead from 8 count 10", "unit 3 from 0", "overview"); each announces its start sentence ready.
struct ServiceLog {
    std::mutex mutex;
    std::vector<std::string> calls;  // guarded by mutex
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};
live::SharedNarrationServices recording_services(std::shared_ptr<ServiceLog> log);

// Runs until `done` holds, ticking between looks; false after about 20 s.
bool tick_until(controller::StudyRuntime& runtime, const std::function<bool()>& done);
// Waits (without ticking) until `done` holds; false after about 20 s.
bool wait_until(const std::function<bool()>& done);

// The events of the outbox as the tick's JSON answer writes them, one string per event.
std::vector<std::string> describe(const std::vector<app::UiEvent>& events);

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest();
    ~RuntimeTest() override;

    std::filesystem::path data_folder() const { return dir.path() / "data"; }
    std::filesystem::path library_file() const { return data_folder() / "study.sqlite3"; }
    app::RuntimeConfig config() const;
    controller::RuntimeParts parts();

    // Starts the runtime with config() and parts(); fails the test when it does not start.
    void start();
    base::Result<std::unique_ptr<controller::StudyRuntime>> try_start(app::RuntimeConfig config);

    controller::detail::Runtime& r() { return runtime->internals(); }

    // A connection of the test's own to the runtime's library file.
    store::LibraryDb library();
    // A text book of `texts` pages (page n holds texts[n - 1]) with the given outline.
    std::int64_t add_book(const std::vector<std::string>& texts, const std::vector<store::BookSection>& sections = {},
                          const std::string& title = "Book");
    std::int64_t page_id(std::int64_t book, std::int64_t ordinal);

    // The events the runtime queued so far, emptied.
    std::vector<std::string> take_events();
    // Renders `frames` frames of the output (mono at 24 kHz).
    void render(std::size_t frames = 480);
    // 10 ms of a quiet tone on the microphone (16 kHz), going on from the tone before.
    void capture_quiet_tone();

    // Waits until every thread the runtime started has finished, but the recognition thread, which
    // runs until the stop.
    void wait_for_workers();

    // Starts a lane's clip and holds it, as narration stopped by a pause leaves it.
    std::uint64_t queue_clip(audio::PlaybackLane lane, std::size_t samples = 24000);

    testsupport::TempDir dir;
    testsupport::LoopbackServer chat;
    std::shared_ptr<audio::ManualAudioHost> host;
    std::shared_ptr<audio::SyntheticKeyboard> keyboard;
    std::shared_ptr<tts::testing::RecordingVoiceModel::Shared> voice_model;
    std::shared_ptr<FakeTranscriber> transcriber;
    std::shared_ptr<LoaderLog> loads = std::make_shared<LoaderLog>();
    live::SharedNarrationServices services;  // null: the program's routines
    std::unique_ptr<controller::StudyRuntime> runtime;

private:
    std::size_t m_tone_phase = 0;
};

}  // namespace controller_test
