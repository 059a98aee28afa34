/*
 * Supplies narration routines that write small real scripts and clips, and the helpers that drive
 * a runtime over them. The routines run on the runtime's threads and note each call in the shared
 * log, while the helpers run on the test's thread. Playback moves only when a test renders, so
 * play_until alternates rendering with ticking and gathers the resulting events in `seen`. Tests
 * usually prepare pages, put the runtime in place with narrate, start an effect and then play
 * until an expected event arrives.
 */
#include "runtime/controller/tests/flow_fixture.h"

#include <algorithm>

#include <thread>

#include "runtime/narration/sentence_audio.h"

namespace controller_test {
namespace {

// Saves the script before making any clip, and stops at the first failure. Without `audio` the
// page has a script but no clips, the state in which narration has to wait for its sound.
base::Result<void> write_page(narration::NarrationContext& context, store::LibraryDb& db, std::int64_t book,
                              const store::BookPage& page, narration::NarrationMode mode, int sentences, bool audio) {
    std::vector<std::string> list;
    std::string script;
    for (int i = 0; i < sentences; ++i) {
        list.push_back("Page " + std::to_string(page.ordinal) + ", sentence " + std::to_string(i) + ".");
        script += list.back() + " ";
    }
    TRY(store::save_page_script(db, page.id, narration::mode_id(mode), script, list));
    if (!audio) return base::ok();
    for (int i = 0; i < sentences; ++i)
        TRY(narration::ensure_sentence_audio(context, db, book, page, mode, static_cast<std::size_t>(i), list[i]));
    return base::ok();
}

}  // namespace

live::SharedNarrationServices preparing_services(std::shared_ptr<ServiceLog> log) {
    // Starts from a copy of the recording routines and replaces four of them; the others keep
    // recording as before.
    auto services = std::make_shared<live::NarrationServices>(*recording_services(log));
    // Holds the log by shared pointer, so it outlives the test's own reference while a worker
    // still runs. The lock is needed because several workers may note calls at once.
    auto note = [log](std::string line) {
        std::lock_guard lock(log->mutex);
        log->calls.push_back(std::move(line));
    };
    // `start` is only recorded: both sentences are written whatever it says. `ready` comes after
    // the clips exist, so playback begun from it finds them, and it may be empty.
    services->load_or_generate_page_script = [note](narration::NarrationContext& context, store::LibraryDb& db,
                                                    std::int64_t book, std::string_view,
                                                    std::span<const store::BookPage> pages, std::size_t index,
                                                    narration::NarrationMode mode, std::uint64_t, std::size_t start,
                                                    std::function<void()> ready) -> base::Result<bool> {
        note("page " + std::to_string(pages[index].ordinal) + " from " + std::to_string(start));
        TRY(write_page(context, db, book, pages[index], mode, 2, true));
        if (ready) ready();
        return true;
    };
    services->prepare_narration_at = [note](narration::NarrationContext& context, store::LibraryDb& db,
                                            std::int64_t book, narration::NarrationMode mode, std::int64_t location,
                                            auto, std::uint64_t, std::size_t start,
                                            std::function<void()> ready) -> base::Result<void> {
        note("unit " + std::to_string(location) + " from " + std::to_string(start));
        // A lesson's text goes on its first page alone. If that page is missing, nothing is
        // written, yet `ready` is still called and the result is success.
        const auto pages = TRY(store::list_book_pages_in_range(db, book, location, location));
        if (!pages.empty()) TRY(write_page(context, db, book, pages.front(), mode, 2, true));
        if (ready) ready();
        return base::ok();
    };
    services->prepare_in_background = [note](narration::NarrationContext& context, store::LibraryDb& db,
                                             std::int64_t book, narration::NarrationMode mode, std::int64_t from,
                                             std::size_t count, auto, std::uint64_t) -> base::Result<void> {
        note("ahead from " + std::to_string(from) + " count " + std::to_string(count));
        // These two modes are narrated in lessons that span pages, so scripts on each page ahead
        // would not match them. The call is noted and nothing is written.
        if (mode == narration::NarrationMode::BriefPageV3 || mode == narration::NarrationMode::StoryRetellingV2)
            return base::ok();
        const auto pages =
            TRY(store::list_book_pages_in_range(db, book, from, from + static_cast<std::int64_t>(count) - 1));
        for (const store::BookPage& page : pages) TRY(write_page(context, db, book, page, mode, 2, true));
        return base::ok();
    };
    services->generate_study_recap = [note](auto&, auto&, std::int64_t, std::int64_t first, std::int64_t last,
                                            auto, const llm::CancelFlag&) -> base::Result<std::string> {
        note("recap " + std::to_string(first) + ".." + std::to_string(last));
        return "Recap of pages " + std::to_string(first) + " to " + std::to_string(last) + ".";
    };
    return services;
}

std::vector<std::string> lesson_texts(int count) {
    std::vector<std::string> pages;
    for (int i = 1; i <= count; ++i)
        pages.push_back("Page " + std::to_string(i) + " explains how living cells divide and grow over time.");
    return pages;
}

void FlowTest::prepare_page(std::int64_t book, std::int64_t ordinal, narration::NarrationMode mode, int sentences,
                            bool audio) {
    auto db = library();
    const auto pages = store::list_book_pages_in_range(db, book, ordinal, ordinal).value();
    // Guards the front() below. As in any helper, a failed ASSERT returns only to the caller,
    // which goes on.
    ASSERT_EQ(pages.size(), 1u);
    auto written = write_page(*r().narration, db, book, pages.front(), mode, sentences, audio);
    ASSERT_TRUE(written) << written.error().render();
}

// Sets state only: nothing is queued, and clips or workers from an earlier scenario are left
// alone, so a test that reuses the runtime must flush and wait itself. The controller's mode is
// set after the reset, which would otherwise clear it.
void FlowTest::narrate(std::int64_t book, narration::NarrationMode mode, std::int64_t page,
                       std::optional<narration::PageRange> range) {
    r().active_book = book;
    r().mode = static_cast<std::uint8_t>(mode);
    r().position = controller::detail::RuntimePosition{page, 0};
    r().page_range = range;
    answer::reset_controller_state(r().controller);
    r().controller.state = answer::RuntimeState::of(answer::StateKind::Narrating);
    r().controller.mode = static_cast<std::uint8_t>(mode);
}

bool FlowTest::play_until(const std::function<bool()>& done) {
    // Events queued before the call are gathered first, so `done` can already hold without any
    // rendering.
    for (std::string& event : take_events()) seen.push_back(std::move(event));
    return testsupport::poll_until(done, [&] {
        // Rendering comes before the tick, so that the tick can act on clips which have just
        // started or ended. A failed tick does not stop the loop; it shows up only if `done` never
        // holds.
        render(2400);
        (void)runtime->tick();
        for (std::string& event : take_events()) seen.push_back(std::move(event));
    });
}

// Sees only what play_until has gathered, and `seen` is not emptied between calls: clear it before
// waiting for an event that an earlier row also produced.
bool FlowTest::saw(const std::string& event) const { return std::find(seen.begin(), seen.end(), event) != seen.end(); }

void FlowTest::clear_calls() {
    std::lock_guard lock(log->mutex);
    log->calls.clear();
}

std::optional<store::ReadingPosition> FlowTest::stored_position(std::int64_t book) {
    auto db = library();
    return store::get_position(db, book).value();
}

void FlowTest::settle() {
    // Cuts off a spoken transition so that its thread need not wait for the speech to play out.
    // The rendering in play_until then carries out the flush.
    r().audio->flush_lane(audio::PlaybackLane::Speech);
    ASSERT_TRUE(play_until([&] {
        // One unfinished thread is allowed, as a transition or preparation may still be at work;
        // waiting for none could time out.
        return std::count_if(r().workers.begin(), r().workers.end(),
                             [](const live::WorkerThread& t) { return !t.finished(); }) <= 1;
    }));
}

}  // namespace controller_test
