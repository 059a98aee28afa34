/*
 * Holds the bodies of short-lived threads, each noexcept with catch-all blocks, so a failure ends
 * or skips a step instead of terminating the program. The filler path polls the cancel flag and
 * the speech lane's queue, then reads the transcript slot, accepts the text only if its turn
 * matches, and picks a reply from a fixed table. The timer and resume bodies report back with an
 * event that carries book and generation. The warm-up goes through three engines in turn and looks
 * at the cancel flag before each.
 */
#include "runtime/live/turn_tasks.h"

#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/live/speech_tasks.h"
#include "runtime/live/testing.h"

namespace live {
namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;

constexpr auto acknowledgement_step = 50ms;
constexpr int acknowledgement_steps = 19;  // 950 ms before a filler is worth saying

struct AcknowledgementGroup {
    std::vector<std::string_view> triggers;
    std::vector<std::string_view> replies;
};

// The order matters: the first matching group wins, and a group without triggers matches any text,
// so it has to stay last. Triggers must be lower case because they are searched in lower-cased
// text, and each group needs at least one reply because its size is used as a divisor.
const std::array<AcknowledgementGroup, 3>& acknowledgement_groups() {
    static const std::array<AcknowledgementGroup, 3> groups = {{
        {{"understand", "what i'm saying", "what im saying", "you get me"},
         {"Yeah, I hear you, let me think.", "Got what you mean, one sec."}},
        {{"example", "analogy"}, {"Let me think of a good example.", "Sure, let me pull up a fresh example."}},
        {{},
         {"Let me think about that.", "Good point, let me check.", "Right, let's break that down.",
          "Give me a quick second.", "Let me look closely at that.", "Just a moment on that."}},
    }};
    return groups;
}

// Changes only the bytes A to Z, so multi-byte UTF-8 characters pass through intact and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct TranscriptSlot {
    std::mutex mutex;
    std::optional<LatestTranscript> latest;  // guarded by mutex
};

TranscriptSlot& transcript_slot() {
    static TranscriptSlot slot;
    return slot;
}

// The answer has started speaking, or the turn is over: no filler.
bool acknowledgement_unwanted(const AcknowledgementJob& job) {
    if (is_raised(job.cancel)) return true;
    // Without a voice or an audio output there is no queue to look at, and only the flag can stop
    // the filler.
    return job.voice && job.voice->audio && job.voice->audio->lane_queued_count(PlaybackLane::Speech) > 0;
}

void send_event(WorkerSender& sender, answer::ControllerEvent event, std::int64_t book_id, std::uint64_t generation) {
    sender.send(worker_message::Event{std::move(event), book_id, generation});
}

}  // namespace

void store_latest_transcript(std::uint64_t turn, std::string text) {
    TranscriptSlot& slot = transcript_slot();
    std::lock_guard lock(slot.mutex);
    slot.latest = LatestTranscript{turn, std::move(text)};
}

std::optional<LatestTranscript> latest_transcript() {
    TranscriptSlot& slot = transcript_slot();
    std::lock_guard lock(slot.mutex);
    // The copy is made before the lock is released, so the caller holds text that a later store
    // cannot change.
    return slot.latest;
}

std::string_view acknowledgement_reply(std::string_view transcript, std::uint64_t turn) {
    const std::string text = ascii_lower(transcript);
    for (const AcknowledgementGroup& group : acknowledgement_groups()) {
        bool triggered = group.triggers.empty();
        for (std::string_view trigger : group.triggers)
            triggered = triggered || text.find(trigger) != std::string::npos;
        // For turn 7, "Give me an EXAMPLE" picks the second group and 7 % 2 = 1, its second reply;
        // text without a trigger gets 7 % 6 = 1, "Good point, let me check."
        if (triggered) return group.replies[turn % group.replies.size()];
    }
    return {};  // the last group has no trigger, so this is never reached
}

namespace testing {

void speak_acknowledgement_task_with(AcknowledgementJob job,
                                     const std::function<void(std::chrono::milliseconds)>& pause) noexcept {
    try {
        // Checking before each short pause lets the thread end within about 50 ms of a cancel; the
        // check after the loop covers the last pause.
        for (int step = 0; step < acknowledgement_steps; ++step) {
            if (acknowledgement_unwanted(job)) return;
            pause(acknowledgement_step);
        }
        if (acknowledgement_unwanted(job)) return;
        std::optional<LatestTranscript> latest = latest_transcript();
        // Text from another turn is treated as empty, which leads to the general replies rather
        // than an answer to an old question.
        const std::string_view heard = latest && latest->turn == job.turn ? std::string_view(latest->text) : "";
        const std::string reply(acknowledgement_reply(heard, job.turn));
        if (job.voice) (void)speak_in_narration_language(*job.voice, reply, job.turn, job.cancel);
    } catch (...) {
        // a filler that cannot be said is not worth a report
    }
}

}  // namespace testing

void speak_acknowledgement_task(AcknowledgementJob job) noexcept {
    testing::speak_acknowledgement_task_with(std::move(job),
                                             [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

void timer_task(TimerJob job) noexcept {
    try {
        // This sleep cannot be cut short, since the job has no cancel flag; the event goes out
        // even if the turn has moved on.
        std::this_thread::sleep_for(job.duration);
        answer::ControllerEvent event = job.kind == TimerKind::Hold
                                            ? answer::ControllerEvent(answer::events::TimerFired{job.turn})
                                            : answer::ControllerEvent(answer::events::ClearPending{job.turn});
        send_event(job.sender, std::move(event), job.book_id, job.generation);
    } catch (...) {
        // only a failed allocation can land here; the reducer's turn then simply waits for the next
    }
}

void announce_resume_task(ResumeAnnouncementJob job) noexcept {
    try {
        if (job.voice) {
            (void)speak_in_narration_language(*job.voice, job.text, job.turn, job.cancel);
            // A stopped stream ends the wait with an error; narration resumes all the same.
            if (job.voice->audio) (void)job.voice->audio->wait_lane_idle(PlaybackLane::Speech);
        }
    } catch (...) {
        // speaking failures are dropped: the resume still proceeds
    }
    // A try block of its own, so an exception while speaking does not lose the event. The flag is
    // read after the speech, so a cancel raised during it still holds the event back.
    try {
        if (!is_raised(job.cancel))
            send_event(job.sender, answer::events::ResumeReady{job.turn}, job.book_id, job.generation);
    } catch (...) {
    }
}

void warm_up_engines_task(WarmUpJob job) noexcept {
    try {
        // Each step has its own try block, so an exception from one engine leaves the next ones to
        // run; returned errors are discarded.
        if (job.tts && !is_raised(job.cancel)) (void)tts::warm_up_tts(*job.tts);
    } catch (...) {
    }
    try {
        if (job.recognizer && !is_raised(job.cancel)) (void)stt::warm_up_recognizer(*job.recognizer);
    } catch (...) {
    }
    try {
        if (job.llm && !is_raised(job.cancel)) (void)llm::warm_up_connection(*job.llm, job.cancel);
    } catch (...) {
    }
}

base::Result<WorkerThread> start_prewarm_thread(WarmUpJob job) {
    // The lambda is mutable because it moves the job out of its own capture, which works because
    // start_worker_thread calls the body once.
    return start_worker_thread([job = std::move(job)]() mutable { warm_up_engines_task(std::move(job)); },
                               prewarm_thread_name);
}

}  // namespace live
