// What the narrator says next and how books are opened: the spoken transition between pages is
// here; starting narration at a position, moving on after a page, opening a book at a range and
// answering a question are not built yet and say so.
#include <string>
#include <utility>

#include "runtime/controller/detail/runtime.h"

namespace controller::detail {
namespace {

namespace ui = app::ui_event;

base::Error not_built(std::string_view what) {
    return base::fail("The study runtime cannot " + std::string(what) + " yet.");
}

}  // namespace

base::Result<void> Runtime::start_narration_here() { return not_built("start narration at a position"); }

base::Result<void> Runtime::advance_page(std::int64_t) {
    if (!active_book) return base::ok();
    if (!narration_mode()) return base::fail("no narration mode selected");
    return not_built("move on to the next page");
}

base::Result<void> Runtime::open_book_at(std::int64_t, std::optional<narration::PageRange>) {
    return not_built("open a book");
}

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
}

}  // namespace controller::detail
