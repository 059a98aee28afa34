#include "runtime/live/recognition.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/live/speech_tasks.h"
#include "runtime/live/testing.h"

namespace live {
namespace {

using namespace std::chrono_literals;
using audio::CaptureKind;
using audio::CaptureMessage;

constexpr auto input_wait = 50ms;

struct CurrentSession {
    stt::SpeechSession session;
    std::uint64_t turn = 0;
};

class RecognitionLoop {
public:
    RecognitionLoop(RecognitionWorker& worker, const testing::SessionOps& ops)
        : m_worker(worker), m_ops(ops), m_vad{worker.settings.vad_model, worker.settings.min_silence_seconds} {}

    void run() {
        while (m_worker.recognition_running && m_worker.recognition_running->load()) {
            std::optional<CaptureMessage> message = std::exchange(m_pending, std::nullopt);
            if (!message) {
                message = m_worker.input.recv_for(input_wait);
                if (!message) {
                    if (m_worker.input.closed()) return;  // no sender left: nothing will ever arrive
                    continue;
                }
            }
            const std::uint64_t turn = message->listen_id;
            try {
                handle(std::move(*message));
            } catch (const std::exception& e) {
                fail_turn(turn, e.what());
            } catch (...) {
                fail_turn(turn, "unknown error");
            }
        }
    }

private:
    void handle(CaptureMessage message) {
        switch (message.kind) {
            case CaptureKind::Start:
                return begin(message.listen_id);
            case CaptureKind::Samples:
                return samples(std::move(message.samples), message.listen_id);
            case CaptureKind::End:
                return end(message.listen_id);
        }
    }

    void begin(std::uint64_t turn) {
        if (m_worker.llm)
            (void)start_detached_worker(
                [llm = m_worker.llm, cancel = m_worker.warm_up_cancel] { warm_up_tutor_task(llm, cancel); });
        auto opened = m_ops.open(m_worker.recognizer, m_vad);
        m_current.reset();  // the earlier turn gets no transcript, whether or not this one opens
        if (!opened) {
            m_worker.worker.send(worker_message::MicrophoneFailed{opened.error().message, turn});
            return;
        }
        m_current.emplace(CurrentSession{std::move(*opened), turn});
    }

    void samples(std::vector<float> batch, std::uint64_t turn) {
        // Frames already waiting behind these are decoded with them: one decode per pass, and a
        // backlog is caught up in one batch instead of frame by frame.
        while (auto next = m_worker.input.try_recv()) {
            if (next->kind != CaptureKind::Samples || next->listen_id != turn) {
                m_pending = std::move(next);
                break;
            }
            batch.insert(batch.end(), next->samples.begin(), next->samples.end());
        }
        if (!m_current || m_current->turn != turn) return;
        if (m_pending && m_pending->kind == CaptureKind::End && m_pending->listen_id == turn) {
            m_ops.push(m_current->session, batch);  // the final pass decodes it; a partial would be wasted
            return;
        }
        if (auto text = m_ops.partial(m_current->session, batch))
            m_worker.worker.send(worker_message::PartialTranscript{std::move(*text), turn});
    }

    void end(std::uint64_t turn) {
        if (!m_current || m_current->turn != turn) return;  // another turn's session stays current
        stt::SpeechSession session = std::move(m_current->session);
        m_current.reset();
        stt::UtteranceTranscript transcript = m_ops.finish(std::move(session));
        m_worker.worker.send(worker_message::FinalTranscript{std::move(transcript.text), turn});
    }

    // The turn cannot be recognised any more: its session goes, and the runtime hears of it as of a
    // session that could not open, rather than waiting for a transcript that never comes.
    void fail_turn(std::uint64_t turn, const char* what) {
        if (m_current && m_current->turn == turn) m_current.reset();
        m_worker.worker.send(worker_message::MicrophoneFailed{std::string("speech recognition failed: ") + what, turn});
    }

    RecognitionWorker& m_worker;
    const testing::SessionOps& m_ops;
    stt::VadSettings m_vad;
    std::optional<CurrentSession> m_current;
    std::optional<CaptureMessage> m_pending;
};

}  // namespace

namespace testing {

void speech_recognition_loop_with(RecognitionWorker worker, const SessionOps& ops) noexcept {
    try {
        RecognitionLoop(worker, ops).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "speech recognition stopped: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "speech recognition stopped\n");
    }
}

}  // namespace testing

void speech_recognition_loop(RecognitionWorker worker) noexcept {
    static const testing::SessionOps stt_session_ops;
    testing::speech_recognition_loop_with(std::move(worker), stt_session_ops);
}

base::Result<WorkerThread> start_speech_recognition_thread(RecognitionWorker worker) {
    return start_worker_thread([worker = std::move(worker)]() mutable { speech_recognition_loop(std::move(worker)); },
                               speech_recognition_thread_name);
}

}  // namespace live
