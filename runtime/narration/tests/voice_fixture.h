// voice_fixture.h: a narration context over a real library file, the stand-in voice (the only fake:
// deterministic samples per text), an audio output on the manual backend that the test renders,
// the loopback chat-completions endpoint and a monotonic clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "library_fixture.h"
#include "runtime/narration/context.h"
#include "runtime/narration/sentence_wav.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"

namespace narration_test {

// A chat-completions stream that sends each piece as one event.
inline testsupport::HttpReply chat_pieces(const std::vector<std::string>& pieces,
                                          std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    std::vector<std::string> events;
    for (const std::string& piece : pieces) {
        std::string event = R"({"choices":[{"index":0,"delta":{"content":)";
        base::json::write_string(event, piece);
        events.push_back(event + "}}]}");
    }
    events.push_back("[DONE]");
    return testsupport::HttpReply::sse(events, gap);
}

class Narrating : public Library {
protected:
    // The output runs at the voice's own rate, so clips reach the mixer sample for sample.
    static constexpr std::uint32_t output_rate = 24000;

    void SetUp() override {
        Library::SetUp();
        voice = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
        engine = tts::testing::make_fake_engine(voice);
        host = std::make_shared<audio::ManualAudioHost>(
            audio::ManualDevice{.config = audio::DeviceConfig{1, output_rate, audio::SampleFormat::F32}}, std::nullopt);
        auto opened = audio::open_audio_output(*host);
        ASSERT_TRUE(opened) << opened.error().render();
        output = *opened;
        context = narration::new_narration_context(
            {.library = library_path(), .audio_root = dir / "data" / "audio", .data_folder = dir / "data"}, engine,
            output, client_for(server));
        context->monotonic_clock = [clock = clock_ns] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
        };
        server.route("POST", "/v1/chat/completions", [model = model](const testsupport::HttpRequest&) {
            std::function<void()> before;
            std::vector<std::string> pieces;
            int status = 200;
            {
                std::lock_guard lock(model->mutex);
                before = model->before_reply;
                pieces = model->pieces;
                status = model->status;
            }
            if (before) before();
            if (status != 200) return testsupport::HttpReply::text(status, "busy");
            return chat_pieces(pieces);
        });
    }

    // What the model answers from now on, one event per piece; `before` runs as each request arrives.
    void reply_with(std::vector<std::string> pieces, std::function<void()> before = {}) {
        std::lock_guard lock(model->mutex);
        model->pieces = std::move(pieces);
        model->before_reply = std::move(before);
        model->status = 200;
    }
    // The model answers every request with this HTTP status and the body "busy".
    void fail_with(int status, std::function<void()> before = {}) {
        std::lock_guard lock(model->mutex);
        model->status = status;
        model->before_reply = std::move(before);
    }

    void advance_clock(std::chrono::nanoseconds step) { clock_ns->fetch_add(step.count()); }

    // The samples the stand-in voice gives for a text in a style.
    std::vector<float> spoken(std::string_view text, std::uint8_t style) {
        auto result = tts::synthesize(*engine, text, "en", nullptr, style);
        EXPECT_TRUE(result) << result.error().render();
        return result ? result->samples : std::vector<float>{};
    }

    std::size_t model_runs() {
        std::lock_guard lock(voice->mutex);
        return voice->runs.size();
    }

    // Renders `frames` frames of the output and keeps the clip events.
    void render(std::size_t frames) {
        std::vector<float> buffer(frames);
        ASSERT_TRUE(host->render(buffer));
    }

    struct ModelScript {
        std::mutex mutex;
        std::vector<std::string> pieces;      // guarded by mutex
        std::function<void()> before_reply;  // guarded by mutex
        int status = 200;                     // guarded by mutex
    };
    std::shared_ptr<ModelScript> model = std::make_shared<ModelScript>();
    testsupport::LoopbackServer server;
    std::shared_ptr<tts::testing::RecordingVoiceModel::Shared> voice;
    std::shared_ptr<tts::TtsEngine> engine;
    std::shared_ptr<audio::ManualAudioHost> host;
    std::shared_ptr<audio::AudioOutput> output;
    std::shared_ptr<narration::NarrationContext> context;
    std::shared_ptr<std::atomic<std::int64_t>> clock_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
};

}  // namespace narration_test
