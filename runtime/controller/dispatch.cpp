// The one door through which events change the session, the talk key's arming, and the operations
// that pass through it: pause, resume, the talk button, and the quiz captures.
#include <cstdio>
#include <type_traits>
#include <utility>

#include "runtime/controller/detail/runtime.h"

namespace controller::detail {
namespace {

namespace events = answer::events;
namespace ui = app::ui_event;
using answer::StateKind;

bool resets_generation(const answer::ControllerEvent& event) {
    return std::holds_alternative<events::Open>(event) || std::holds_alternative<events::ModeChosen>(event) ||
           std::holds_alternative<events::HoldDown>(event) || std::holds_alternative<events::Pause>(event) ||
           std::holds_alternative<events::Fail>(event);
}

// The states in which a talk-key press starts a turn, when no turn has just ended.
bool takes_a_hold(const answer::ControllerState& c) {
    switch (c.state.kind) {
        case StateKind::Narrating:
        case StateKind::Answering: return true;
        case StateKind::Paused: return c.state.pause_reason == answer::PauseReason::Narration;
        case StateKind::Idle: return c.position.has_value();
        default: return false;
    }
}

}  // namespace

void Runtime::replace_token(live::CancelFlag& token) {
    token->store(true);
    token = live::new_cancel_flag();
}

void Runtime::raise_turn_flags() {
    std::lock_guard lock(turn_flags->mutex);
    for (auto& [turn, flag] : turn_flags->flags) flag->store(true);
}

void Runtime::clear_turn_flags() {
    std::lock_guard lock(turn_flags->mutex);
    turn_flags->flags.clear();
}

base::Result<void> Runtime::start_worker(std::move_only_function<void()> body) {
    return live::start_worker(workers, std::move(body));
}

bool Runtime::talk_key_wanted() const {
    if (hotkey_capture || !page_shown) return false;
    if (quiz_input) return true;
    const StateKind kind = controller.state.kind;
    if (kind == StateKind::Ducked || kind == StateKind::Listening) return true;
    return takes_a_hold(controller) && !controller.recently_answered;
}

void Runtime::rearm_talk_key() {
    if (!hotkey) return;
    hotkey->set_hotkey_enabled(talk_key_wanted() ? audio::Switch::On : audio::Switch::Off);
    hotkey->set_hotkey_mute_token(controller.turn);
}

base::Result<void> Runtime::dispatch(answer::ControllerEvent event) {
    // 1. Work started before a newer open, mode, hold, pause or failure reports into the void.
    if (resets_generation(event)) {
        ++dispatch_generation;
        transition_speaking = false;
        audio->hold_speech_lane(audio::Switch::Off);
    }

    // 2. Barge-in: a press that will start a turn first records what was heard, then silences every
    // voice and cancels every turn before the reducer runs.
    if (std::holds_alternative<events::HoldDown>(event) && !controller.recently_answered && takes_a_hold(controller)) {
        TRY(apply_playback_progress(narration::collect_playback_progress(*narration)));
        replace_token(narration_token);
        replace_token(quiz_token);
        raise_turn_flags();
        audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
        audio->set_lane_drain_notify(audio::PlaybackLane::Speech, audio::Switch::Off);
        audio->hold_narration_lane(audio::Switch::On);
        audio->flush_lane(audio::PlaybackLane::Speech);
    }

    // 3-5.
    std::vector<answer::ControllerEffect> effects = answer::reduce_event(controller, std::move(event));
    rearm_talk_key();
    for (answer::ControllerEffect& effect : effects) TRY(run_effect(std::move(effect)));
    return base::ok();
}

base::Result<void> Runtime::pause() {
    replace_token(narration_token);
    quiz_token->store(true);  // not replaced: quiz speech stays cancelled until the next one
    audio->flush_lane(audio::PlaybackLane::Speech);
    raise_turn_flags();
    audio->flush_lane(audio::PlaybackLane::Speech);
    audio->hold_narration_lane(audio::Switch::On);
    TRY(apply_playback_progress(narration::collect_playback_progress(*narration)));
    return dispatch(events::Pause{});
}

base::Result<void> Runtime::resume() {
    knowledge_check_offered = false;
    if (reposition_on_resume) {
        reposition_on_resume = false;
        if (active_book) {
            explicit_position.store(true);
            return open_book_at(*active_book, page_range);
        }
    }
    return dispatch(events::Resume{});
}

base::Result<void> Runtime::toggle_pause() {
    if (controller.state.kind != StateKind::Paused) return pause();
    return resume();
}

// The front end's talk button and its view of the key share one talk state with the keyboard hook,
// so one physical press makes one turn whichever of the two reports it first.
base::Result<void> Runtime::hold_down() {
    TRY(poll_talk_key());
    if (hotkey && !hotkey->front_end_hold(audio::KeyAction::Down)) return base::ok();
    return dispatch(events::HoldDown{});
}

base::Result<void> Runtime::hold_up() {
    TRY(poll_talk_key());
    // A release whose press the hook already reported still reaches the reducer, which ignores a
    // second release outside Ducked and Listening.
    if (hotkey) (void)hotkey->front_end_hold(audio::KeyAction::Up);
    return dispatch(events::HoldUp{});
}

void Runtime::set_quiz_input(bool active) {
    quiz_input = active;
    if (active) {
        if (hotkey && !hotkey_capture && page_shown) hotkey->set_hotkey_enabled(audio::Switch::On);
        return;
    }
    microphone->stop_listening();
    current_quiz_capture.reset();
    finished_quiz_capture.reset();
    audio->unmute_output();
    const bool wanted = !hotkey_capture && page_shown && !controller.recently_answered && takes_a_hold(controller);
    if (hotkey) hotkey->set_hotkey_enabled(wanted ? audio::Switch::On : audio::Switch::Off);
}

void Runtime::start_quiz_listening() {
    if (!quiz_input || current_quiz_capture || finished_quiz_capture) return;
    quiz_token->store(true);
    audio->flush_lane(audio::PlaybackLane::Speech);
    current_quiz_capture = ++next_quiz_capture;
    microphone->start_listening(*current_quiz_capture);
    queue(ui::QuizListening{});
}

void Runtime::stop_quiz_listening() {
    if (!current_quiz_capture) return;
    finished_quiz_capture = std::exchange(current_quiz_capture, std::nullopt);
    microphone->stop_listening();
}

// At most one quiz question plays: a new one cuts the one before off.
void Runtime::quiz_speech(std::string text, std::uint64_t speech_id) {
    quiz_token->store(true);
    audio->flush_lane(audio::PlaybackLane::Speech);
    audio->wait_lane_flushed(audio::PlaybackLane::Speech);
    quiz_token = live::new_cancel_flag();
    live::QuizSpeechJob job{sender, std::move(text), voice, quiz_token, controller.turn, speech_id};
    if (!start_worker([job = std::move(job)]() mutable { live::speak_quiz_text_task(std::move(job)); }))
        queue(ui::QuizSpeechFailed{speech_id, "Could not start a worker thread."});
}

void Runtime::preview_voice() {
    if (!start_worker([job = live::PreviewJob{voice, controller.turn, stop_token}]() mutable {
            live::preview_voice_task(std::move(job));
        }))
        std::fputs("Voice preview failed: Could not start a worker thread.\n", stderr);
}

// While the learner picks a new hold key, the key must not start a turn.
void Runtime::set_hotkey_capture(bool capture) {
    hotkey_capture = capture;
    if (!capture)
        rearm_talk_key();
    else if (hotkey)
        hotkey->set_hotkey_enabled(audio::Switch::Off);
}

void Runtime::set_page_shown(bool shown) {
    page_shown = shown;
    rearm_talk_key();
}

// Nobody sees the window any more, so nobody meant to be heard.
base::Result<void> Runtime::end_unseen_hold() {
    const StateKind kind = controller.state.kind;
    if (kind != StateKind::Ducked && kind != StateKind::Listening) return base::ok();
    return pause();
}

}  // namespace controller::detail
