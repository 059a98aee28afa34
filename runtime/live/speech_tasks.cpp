#include "runtime/live/speech_tasks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "tts/connect.h"

namespace live {
namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;

constexpr auto transition_poll = 20ms;
constexpr auto room_poll = 5ms;

void report_to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Runs a body and turns an exception into its own failure report.
template <class Body, class Report>
void guarded(Body&& body, Report&& report) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        try {
            report(base::Error(e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            report(base::Error("unknown error"));
        } catch (...) {
        }
    }
}

base::Result<void> speak(const SharedVoiceContext& voice, std::string_view text, std::uint64_t tag,
                         const CancelFlag& cancel) {
    if (!voice) return base::fail("Voice engine unavailable");
    return speak_in_narration_language(*voice, text, tag, cancel);
}

// Queues said text on lane 1, waiting for room itself so that the wait ends with the text: at a raised
// flag or a flush of the lane (it then raises the flag, so the speaker stops too). The first clip
// queued hands the text over. A refused clip means the output has stopped: the failure is kept and
// the text ends.
class SaidTextPlayer final : public tts::ClipPlayer {
public:
    explicit SaidTextPlayer(SaidTextJob& job) : m_job(job) {}

    std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) override {
        audio::AudioOutput& output = *m_job.voice->audio;
        const auto speech = static_cast<PlaybackLane>(lane);
        for (;;) {
            if (output.lane_flush_count(speech) != m_job.speech_flushes) m_job.cancel->store(true);
            if (is_raised(m_job.cancel)) return 0;
            if (output.lane_queued_count(speech) < audio::lane_clip_capacity) break;
            std::this_thread::sleep_for(room_poll);
        }
        auto id = output.enqueue_clip(speech, m_job.tag, audio::Trace::Off, samples, sample_rate);
        if (id) {
            m_job.hand_over->settle(base::ok());
            return *id;
        }
        m_failure = id.error();
        m_job.cancel->store(true);
        return 0;
    }

    const std::optional<base::Error>& failure() const { return m_failure; }

private:
    SaidTextJob& m_job;
    std::optional<base::Error> m_failure;
};

}  // namespace

SpeechHandOver::SpeechHandOver() : m_answer(m_promise.get_future().share()) {}

bool SpeechHandOver::settle(base::Result<void> outcome) {
    std::lock_guard lock(m_mutex);
    if (m_settled) return false;
    m_settled = true;
    m_promise.set_value(std::move(outcome));
    return true;
}

void speak_said_text_task(SaidTextJob job) noexcept {
    auto report = [&](const base::Error& error) {
        // Before the hand-over the command answers with the failure; after it nobody waits.
        if (!job.hand_over->settle(error)) report_to_stderr("Said text stopped: " + error.render());
    };
    guarded(
        [&] {
            if (!job.voice || !job.voice->tts || !job.voice->audio) return report(base::fail("Voice engine unavailable"));
            const auto player = std::make_shared<SaidTextPlayer>(job);
            const tts::CompleteChat chat = job.voice->llm ? tts::chat_through(job.voice->llm) : tts::CompleteChat{};
            auto spoken = tts::speak_in_narration_language(job.voice->tts, player, chat, job.text, job.cancel);
            if (!spoken) return report(spoken.error());
            if (player->failure()) return report(*player->failure());
            job.hand_over->settle(base::ok());
        },
        report);
    // Whatever happened, the command that waits gets its answer.
    job.hand_over->settle(base::ok());
}

void warm_up_tutor_task(std::shared_ptr<llm::LlmClient> client, CancelFlag cancel) noexcept {
    guarded(
        [&] {
            if (client) (void)llm::warm_up_connection(*client, cancel);
        },
        [](const base::Error&) {});
}

void speak_announcement_task(AnnouncementJob job) noexcept {
    guarded([&] { (void)speak(job.voice, job.text, job.tag, job.cancel); }, [](const base::Error&) {});
}

void preview_voice_task(PreviewJob job) noexcept {
    auto report = [](const base::Error& error) { report_to_stderr("Voice preview failed: " + error.render()); };
    guarded(
        [&] {
            auto spoken = speak(job.voice, voice_preview_text, job.tag, job.cancel);
            if (!spoken) report(spoken.error());
        },
        report);
}

void speak_transition_task(TransitionJob job) noexcept {
    auto report = [&](const base::Error& error) {
        if (job.book_id)
            job.sender.send(worker_message::BookUi{
                app::ui_event::Error{"Could not speak tutor transition: " + error.message}, *job.book_id});
    };
    guarded(
        [&] {
            auto spoken = speak(job.voice, job.text, job.tag, job.cancel);
            if (!spoken) report(spoken.error());
        },
        report);
    guarded(
        [&] {
            // The runtime learns that the transition is over even when it could not be spoken. A
            // flushed lane reads empty at once, so the runtime's stop ends this wait too.
            const audio::AudioOutput* output = job.voice ? job.voice->audio.get() : nullptr;
            while (!is_raised(job.cancel) && output && output->lane_queued_count(PlaybackLane::Speech) > 0)
                std::this_thread::sleep_for(transition_poll);
            if (!is_raised(job.cancel))
                job.sender.send(worker_message::TransitionSpoken{job.generation, job.dispatch_generation});
        },
        [](const base::Error&) {});
}

void speak_quiz_text_task(QuizSpeechJob job) noexcept {
    auto report = [&](const base::Error& error) {
        if (is_raised(job.cancel)) return;
        job.sender.send(worker_message::Ui{app::ui_event::QuizSpeechFailed{job.speech_id, error.render()}});
    };
    guarded(
        [&] {
            auto spoken = speak(job.voice, job.text, job.tag, job.cancel);
            if (is_raised(job.cancel)) return;
            if (!spoken) return report(spoken.error());
            // A stream that stopped for good never plays the speech: that is a failure, not a finish.
            if (job.voice->audio) {
                auto idle = job.voice->audio->wait_lane_idle(PlaybackLane::Speech);
                if (!idle) return report(idle.error());
            }
            if (!is_raised(job.cancel))
                job.sender.send(worker_message::Ui{app::ui_event::QuizSpeechFinished{job.speech_id}});
        },
        report);
}

}  // namespace live
