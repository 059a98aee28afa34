// preparation_fixture.h: a narration context for the preparation paths: a real library file, the
// stand-in voice, an audio output on the manual backend, and the loopback chat-completions endpoint
// answering each request as the test scripts it (streams, pauses, hooks between pieces).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "library_fixture.h"
#include "runtime/narration/context.h"
#include "runtime/narration/figure_lookups.h"
#include "runtime/narration/sentence_wav.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"
#include "voice_fixture.h"

namespace narration_test {

// One chat request as the model saw it.
struct ChatRequest {
    std::string system;
    std::string user;
    std::uint32_t max_tokens = 0;
    float temperature = 0;
};

inline ChatRequest read_chat_request(const testsupport::HttpRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    return {body["messages"][0]["content"].get<std::string>(), body["messages"][1]["content"].get<std::string>(),
            body["max_completion_tokens"].get<std::uint32_t>(), body["temperature"].get<float>()};
}

class Preparing : public Library {
protected:
    using Handler = std::function<testsupport::HttpReply(const testsupport::HttpRequest&, std::size_t index)>;

    void SetUp() override {
        Library::SetUp();
        // The runtime's data folder exists before narration starts; the log is written beside the audio.
        std::filesystem::create_directories(dir / "data");
        voice = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
        engine = tts::testing::make_fake_engine(voice);
        host = std::make_shared<audio::ManualAudioHost>(
            audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}}, std::nullopt);
        auto opened = audio::open_audio_output(*host);
        ASSERT_TRUE(opened) << opened.error().render();
        output = *opened;
        context = narration::new_narration_context(
            {.library = library_path(), .audio_root = dir / "data" / "audio", .data_folder = dir / "data"}, engine,
            output, client_for(server));
        server.route("POST", "/v1/chat/completions", [script = script](const testsupport::HttpRequest& request) {
            Handler handler;
            std::size_t index = 0;
            {
                std::lock_guard lock(script->mutex);
                handler = script->handler;
                index = script->served++;
            }
            if (!handler) return chat_pieces({"Nothing was scripted."});
            return handler(request, index);
        });
        answer({"The first idea is here. The second idea follows. The third idea ends it."});
    }

    void TearDown() override { narration::set_figure_lookups({}); }

    // Every request from now on gets these pieces, one event each.
    void answer(std::vector<std::string> pieces) {
        answer_with([pieces = std::move(pieces)](const testsupport::HttpRequest&, std::size_t) {
            return chat_pieces(pieces);
        });
    }
    // Each request from now on is answered by the handler, given the request's number from 0.
    void answer_with(Handler handler) {
        std::lock_guard lock(script->mutex);
        script->handler = std::move(handler);
    }

    std::vector<ChatRequest> chat_requests() const {
        std::vector<ChatRequest> out;
        for (const testsupport::HttpRequest& request : server.requests()) out.push_back(read_chat_request(request));
        return out;
    }

    std::vector<std::string> log_lines() {
        std::ifstream in(dir / "data" / "brindlemoor.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    // The sentence indices whose clips were recorded for the page, in the order they were recorded.
    std::vector<std::int64_t> recorded_order(std::int64_t page_id) {
        sqlite3* raw = nullptr;
        std::vector<std::int64_t> order;
        if (sqlite3_open_v2(library_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(raw, "SELECT sentence_index FROM audio_cache WHERE page_id=?1 ORDER BY rowid", -1,
                               &stmt, nullptr);
            sqlite3_bind_int64(stmt, 1, page_id);
            while (sqlite3_step(stmt) == SQLITE_ROW) order.push_back(sqlite3_column_int64(stmt, 0));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(raw);
        return order;
    }

    // The samples the stand-in voice gives for a text in a style.
    std::vector<float> spoken(std::string_view text, std::uint8_t style) {
        auto result = tts::synthesize(*engine, text, "en", nullptr, style);
        EXPECT_TRUE(result) << result.error().render();
        return result ? result->samples : std::vector<float>{};
    }

    // The clip recorded for a sentence in a style, read back; empty when there is none.
    std::vector<float> recorded_clip(std::int64_t page_id, std::string_view mode, std::int64_t index,
                                     std::string_view text, std::uint8_t style) {
        auto path = store::get_cached_audio_path(*db, page_id, mode, index,
                                                 tts::voice_signature(*engine, text, "en", style));
        if (!path || !*path) return {};
        auto clip = narration::read_wav_f32(**path);
        return clip ? clip->samples : std::vector<float>{};
    }

    struct ModelScript {
        std::mutex mutex;
        Handler handler;        // guarded by mutex
        std::size_t served = 0;  // guarded by mutex
    };
    std::shared_ptr<ModelScript> script = std::make_shared<ModelScript>();
    testsupport::LoopbackServer server;
    std::shared_ptr<tts::testing::RecordingVoiceModel::Shared> voice;
    std::shared_ptr<tts::TtsEngine> engine;
    std::shared_ptr<audio::ManualAudioHost> host;
    std::shared_ptr<audio::AudioOutput> output;
    std::shared_ptr<narration::NarrationContext> context;
};

// Page text of about forty words; `topic` makes each page's text its own.
inline std::string lesson_page(std::string_view topic) {
    return std::string(topic) +
           " is the subject of this page. The river carries water from the hills to the sea, and along the way it "
           "shapes the valley, feeds the fields and gives the towns on its banks their drinking water every day.";
}

}  // namespace narration_test
