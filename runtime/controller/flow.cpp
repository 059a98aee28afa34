// The spoken transition between pages and the answer to the exercise offer (narration_flow.cpp
// holds the rest of the narration flow, answer_question.cpp the answer to a question).
#include <string>
#include <utility>

#include "runtime/controller/detail/runtime.h"

namespace controller::detail {
namespace {

namespace ui = app::ui_event;
namespace events = answer::events;

}  // namespace

// One tutor line between pages, on the speech lane: narration holds still until the tick hears
// that the line has been spoken (TransitionSpoken of this dispatch generation).
void Runtime::speak_transition(std::string text) {
    replace_token(narration_token);
    audio->hold_narration_lane(audio::Switch::On);
    transition_speaking = true;
    ++dispatch_generation;
    queue(ui::Notice{text});
    live::TransitionJob job{active_book, sender,         std::move(text),        voice, narration_token,
                            controller.turn, narration_generation(), dispatch_generation};
    if (!start_worker([job = std::move(job)]() mutable { live::speak_transition_task(std::move(job)); })) {
        // Without its thread the line is never spoken: narration must not wait for it.
        transition_speaking = false;
        audio->hold_narration_lane(audio::Switch::Off);
    }
}

void Runtime::choose_chapter_exercise(bool accept) {
    std::optional<ExerciseOffer> offer = std::exchange(exercise_offer, std::nullopt);
    if (!offer) return;
    narration_token->store(true);
    transition_speaking = false;
    ++dispatch_generation;
    audio->flush_lane(audio::PlaybackLane::Speech);
    queue(ui::ExerciseChoice{offer->book_id, offer->page, offer->next_page, accept});
    cover_offered_exercises(offer->book_id, offer->page);
    // Declining the exercises of the book's last pages leaves nothing to wait for: the book ends
    // now, as it does when narration goes on after them.
    if (accept || offer->next_page) return;
    const auto left = narration_left_after(offer->book_id, offer->page);
    if (!left) {
        queue(ui::Error{"Could not finish the book: " + left.error().render()});
        return;
    }
    if (*left) return;
    if (const auto resumed = dispatch(events::Resume{}); !resumed)
        queue(ui::Error{"Could not finish the book: " + resumed.error().render()});
}

}  // namespace controller::detail
