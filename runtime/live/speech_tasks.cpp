#include "runtime/live/speech_tasks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

namespace live {
namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;

constexpr auto transition_poll = 20ms;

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

}  // namespace

void warm_up_tutor_task(std::shared_ptr<llm::LlmClient> client) noexcept {
    guarded(
        [&] {
            if (client) (void)llm::warm_up_connection(*client);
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
            const CancelFlag own = new_cancel_flag();  // nobody else holds it: a preview always runs to its end
            auto spoken = speak(job.voice, voice_preview_text, job.tag, own);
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
