// tutor_fixture.h: what the tutor answer tests share: the loopback server as the chat-completions
// endpoint, a voice on the manual audio backend whose output a pump thread keeps playing (the fake
// voice model is the only stand-in), replies written as the stream's events, and the worker
// channel read as text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/testing.h"
#include "runtime/controller/tutor.h"
#include "testsupport/testsupport.h"
#include "tts/tests/engine_fixtures.h"

namespace tutor_test {

// One chat-completions event carrying `text` as its delta.
std::string delta_event(const std::string& text);
// A streamed reply: one event per delta, then "[DONE]", `gap` before each.
testsupport::HttpReply streamed_reply(const std::vector<std::string>& deltas,
                                      std::chrono::milliseconds gap = std::chrono::milliseconds{0});
// The same, cut off after the deltas without "[DONE]" or the end of the body.
testsupport::HttpReply broken_reply(const std::vector<std::string>& deltas);

// Renders the output device's buffers on a thread of its own until dropped, as a sound card would.
class OutputPump {
public:
    explicit OutputPump(std::shared_ptr<audio::ManualAudioHost> host);
    ~OutputPump();

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct TutorRig {
    TutorRig();
    ~TutorRig();

    // The requests the endpoint saw, their bodies read as JSON.
    std::vector<nlohmann::json> request_bodies() const;
    // The system message (or user message) of request `index`.
    std::string system_text(std::size_t index) const;
    std::string user_text(std::size_t index) const;

    testsupport::TempDir dir;
    testsupport::LoopbackServer chat;
    std::shared_ptr<audio::ManualAudioHost> host;
    std::shared_ptr<audio::AudioOutput> output;
    std::shared_ptr<tts::testing::RecordingVoiceModel::Shared> model;
    std::shared_ptr<live::VoiceContext> voice;
    std::unique_ptr<OutputPump> pump;
};

// The watchdog's wait on a clock the test moves.
class ManualTurnClock final : public controller::TurnClock {
public:
    controller::TurnWait wait_for_done(base::Receiver<controller::TurnDone>& done,
                                       std::chrono::seconds limit) override {
        std::chrono::seconds start;
        {
            std::lock_guard lock(m_mutex);
            m_limits.push_back(limit);
            start = m_now;
        }
        m_changed.notify_all();
        while (true) {
            if (done.recv_for(std::chrono::milliseconds(1))) return controller::TurnWait::Signalled;
            if (done.closed()) return controller::TurnWait::Closed;
            std::lock_guard lock(m_mutex);
            if (m_now - start >= limit) return controller::TurnWait::TimedOut;
        }
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }
    // Waits until `count` waits have begun; false after 20 s.
    bool wait_for_waits(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_limits.size() >= count; });
    }
    std::vector<std::chrono::seconds> limits() {
        std::lock_guard lock(m_mutex);
        return m_limits;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::chrono::seconds m_now{0};               // guarded by m_mutex
    std::vector<std::chrono::seconds> m_limits;  // guarded by m_mutex
};

// Every message already in the channel, as live::describe writes it.
std::vector<std::string> drain(live::WorkerReceiver& receiver);
// Waits until the channel has no sender left, then drains it.
std::vector<std::string> drain_to_end(live::WorkerReceiver& receiver);

}  // namespace tutor_test
