/*
 * Holds the bodies of the runtime's preparation threads: playing a page, preparing lessons ahead,
 * writing the study recap and building the document overview. A body opens its own library
 * connection, calls the narration code through the job's services table and, where it has
 * something to report, sends messages through the job's sender. The context's generation counter
 * is the shared state that ends old work: a job carries the generation it began under, and where a
 * body compares the two, a difference means newer work has taken over. The bodies are noexcept, so
 * failures are caught inside and become a message, a line on stderr or nothing.
 */
#include "runtime/live/preparation.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "audio/audio.h"
#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "runtime/live/detail/page_numbers.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/figure_lookups.h"

namespace live {
namespace {

using detail::saturating_add;
using detail::saturating_sub;
using narration::NarrationMode;
using worker_message::BookUi;
using worker_message::Event;

// Look-ahead is counted in pages for the page modes and in lessons for the section modes, hence
// two limits.
constexpr std::size_t page_lookahead = 10;
constexpr std::size_t unit_lookahead = 2;

// Decides the route through the whole file: these modes prepare through prepare_narration_at and
// may cover a section, and any other mode goes page by page through load_or_generate_page_script.
bool is_section_mode(NarrationMode mode) {
    return mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2;
}

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

std::uint64_t current_generation(const narration::NarrationContext& context) { return context.generation.load(); }

// Every body ends here when something it did not expect escaped: the failure becomes the body's own
// report, never an exception on the thread.
base::Error escaped_error() {
    // The bare throw raises the exception being handled again so that its type can be told apart.
    // Call this only from inside a catch block; with no exception in flight, throw ends the
    // program.
    try {
        throw;
    } catch (const std::exception& e) {
        return base::Error(e.what());
    } catch (...) {
        return base::fail("unknown error");
    }
}

void progress(WorkerSender& sender, std::int64_t book_id, std::string phase, bool active) {
    sender.send(BookUi{app::ui_event::Progress{std::move(phase), active}, book_id});
}

// "{error}." for a sentence that goes on after the error, without a second full stop when the error's
// own text already ends one.
std::string error_sentence(const base::Error& error) {
    // "disk full" becomes "disk full." and "Try again!" stays as it is; an empty text becomes a
    // lone full stop.
    std::string text = error.render();
    if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
    return text;
}

void write_stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A context without audio counts as an empty lane.
std::size_t lane_zero_queued(const narration::NarrationContext& context) {
    return context.audio ? context.audio->lane_queued_count(audio::PlaybackLane::Narration) : 0;
}

// The page's 0-based position in the book's list; past the end for a page below 1.
std::size_t page_index(std::int64_t page, std::size_t page_count) {
    // Page 1 gives 0 and page 12 gives 11. Page 0 in a list of 10 gives 10, one past the end,
    // rather than wrapping round to a huge unsigned value. A page beyond the list also gives an
    // index past the end, so the result is not a checked index.
    return page >= 1 ? static_cast<std::size_t>(page - 1) : page_count;
}

bool has_pdf_extension(const std::filesystem::path& path) {
    return base::text::equals_ignore_ascii_case(path.extension().string(), ".pdf");
}

}  // namespace

// ---- Page playback ----

void play_page_task(PagePlaybackJob job) noexcept {
    // Stays empty on success. The report at the end is sent either way, because it also tells the
    // runtime that this preparation is over.
    std::optional<std::string> page_error;
    try {
        // The work sits in a lambda called on the spot, so that an early return leaves only the
        // lambda and the report below is still sent.
        [&] {
            auto opened = store::open_library_db(job.library);
            if (!opened) {
                page_error = opened.error().render();
                return;
            }
            store::LibraryDb& db = *opened;
            narration::NarrationContext& context = *job.context;
            // Playback starts at most once per job, on this thread, from inside the preparation.
            bool done = false;
            // The ready callback returns nothing, so a playback failure is parked here and looked
            // at after the preparation has returned.
            std::optional<base::Error> playback_error;
            // Whether this page's playback began (clips queued, or the page left for the tick to go
            // on with): a short page may have played to its end before the preparation returns.
            bool played = false;
            // Handed to the preparation as its ready callback. It captures this frame by
            // reference, so it must not be called after the preparation has returned.
            auto start_playback_once = [&] {
                // A stale call leaves done unset and starts nothing. In a current call done is set
                // before playback is tried, so a failed start is not tried again by a later
                // notice.
                if (done || current_generation(context) != job.generation) return;
                done = true;
                // The row is read afresh when playback starts; the copy carried by the job serves
                // only when the query fails or finds no row.
                store::BookPage page = job.fallback_page;
                if (auto rows = store::list_book_pages_in_range(db, job.book_id, job.page, job.page);
                    rows && !rows->empty())
                    page = rows->back();
                auto started =
                    job.services->start_page_playback(context, db, job.book_id, page, job.mode, 0, job.generation);
                if (!started)
                    playback_error = started.error();
                else
                    played = *started > 0 || job.services->has_pending_page(context);
            };
            base::Result<void> prepared = base::ok();
            if (is_section_mode(job.mode)) {
                // The 0 is the start sentence: this job plays from the beginning of the lesson.
                prepared = job.services->prepare_narration_at(context, db, job.book_id, job.mode, job.page, job.section,
                                                              job.generation, 0, start_playback_once);
            } else {
                auto page_done = job.services->load_or_generate_page_script(
                    context, db, job.book_id, job.book_title, job.pages, page_index(job.page, job.pages.size()),
                    job.mode, job.generation, 0, start_playback_once);
                if (!page_done) prepared = page_done.error();
            }
            // The preparation's own error comes first, then the playback error. The last case
            // catches a preparation that reported success but left nothing to hear: no playback
            // began, no page is pending and the narration lane is empty. A job overtaken by a
            // newer generation can end up here too, since its callback starts nothing; its report
            // still carries the old generation.
            if (!prepared)
                page_error = prepared.error().render();
            else if (playback_error)
                page_error = playback_error->render();
            else if (!played && !job.services->has_pending_page(context) && lane_zero_queued(context) == 0)
                page_error = "No playable narration was prepared for page " + std::to_string(job.page) +
                             ". Choose another page or try again.";
        }();
    } catch (...) {
        page_error = escaped_error().render();
    }
    // A try of its own, because an exception from the send would otherwise leave a noexcept
    // function and end the program.
    try {
        job.sender.send(worker_message::PreparationError{std::move(page_error), job.book_id, job.generation});
    } catch (...) {
    }
}

// Works without any report: a library that does not open, an error result and an exception all end
// it quietly, and a count of zero returns before the library is opened.
void background_preparation_task(BackgroundPreparationJob job) noexcept {
    if (job.unit_count == 0) return;
    try {
        auto db = store::open_library_db(job.library);
        if (!db) return;
        (void)job.services->prepare_in_background(*job.context, *db, job.book_id, job.mode, job.start_page,
                                                  job.unit_count, job.range, job.generation);
    } catch (...) {
        // preparation ahead that fails simply stops; the learner did not ask for it
    }
}

// Generates the recap, stores it in the study log and then tells the front end. Two flags separate
// three outcomes: an error, a saved recap, and neither of them when there was nothing to recap.
void study_recap_task(StudyRecapJob job) noexcept {
    std::optional<base::Error> recap_error;
    bool saved = false;
    try {
        // TRY returns from the enclosing function on failure, so the steps run in a lambda that
        // has a Result to return; the task itself returns void.
        auto recap = [&]() -> base::Result<void> {
            store::LibraryDb db = TRY(store::open_library_db(job.library));
            std::string text = TRY(job.services->generate_study_recap(*job.context, db, job.book_id, job.first_page,
                                                                      job.last_page, job.mode, job.cancel));
            // Nothing was narrated (a study that ended at an offer on its first page): no recap, and
            // nothing failed.
            if (text.empty()) return base::ok();
            TRY(store::add_study_log(db, job.book_id, job.first_page, job.last_page, text));
            // Set only after the log entry is stored, so the success notice cannot precede the
            // write.
            saved = true;
            return base::ok();
        }();
        if (!recap) recap_error = recap.error();
    } catch (...) {
        recap_error = escaped_error();
    }
    try {
        // A stop ended the recap: nobody is left to tell.
        if (is_raised(job.cancel)) return;
        if (!recap_error && !saved) return;
        if (recap_error)
            job.sender.send(BookUi{
                app::ui_event::Error{"The study ended, but its recap could not be saved: " + recap_error->render()},
                job.book_id});
        else
            job.sender.send(BookUi{app::ui_event::Notice{"Your study recap was saved to the library."}, job.book_id});
    } catch (...) {
    }
}

// ---- Look-ahead ----

std::size_t lookahead_count(NarrationMode mode, std::optional<narration::PageRange> range, std::int64_t start_page) {
    // The range plays no part for section modes here; it is applied later, when the next lesson is
    // searched for and prepared.
    if (is_section_mode(mode)) return unit_lookahead;
    if (!range) return page_lookahead;
    // The pages left after the start page, held between 0 and the limit. With a range ending at
    // 12, a start at 10 gives 2 (pages 11 and 12), a start at 12 gives 0 and a start at 15 gives
    // -3, raised to 0. A range ending at 40 with a start at 5 leaves 35, cut to 10.
    const std::int64_t left = saturating_sub(range->last, start_page);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, page_lookahead));
}

namespace {

// One lesson preparation from first attempt to look-ahead. The ready notice is the pivot: once it
// is sent the lesson belongs to the listener, so later failures are only reported and no longer
// retried. The object refers to the job and does not copy it, so the job must outlive it.
class LessonLookahead {
public:
    explicit LessonLookahead(LessonPreparationJob& job) : m_job(job), m_context(*job.context) {}

    void run() {
        std::optional<base::Error> last_error;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Cleared on each round, so that a second attempt that succeeds does not leave the
            // first one's error behind.
            last_error.reset();
            // An exception is turned into an error result here, so it gets the same second chance
            // as an ordinary failure.
            auto tried = [&] {
                try {
                    return attempt_lesson();
                } catch (...) {
                    return base::Result<void>(escaped_error());
                }
            }();
            if (tried) break;
            last_error = tried.error();
            // No retry once the lesson was handed over, since a second run's notice would do
            // nothing, nor for a stale job. The test for the second attempt keeps "Trying again"
            // from being shown when no further try follows.
            if (m_notice_sent || stale() || attempt == 2) break;
            progress(m_job.sender, m_job.book_id,
                     "Page " + std::to_string(m_job.start_page) + " didn't come through. Trying again…", true);
        }
        // A job that was overtaken says nothing from here on, whether it failed or not.
        if (stale()) return;
        // The start of the lesson is already with the runtime, so this failure is shown as a
        // message without a Fail event, and the look-ahead below still runs.
        if (m_notice_sent && last_error) {
            send_error("Couldn't finish writing page " + std::to_string(m_job.start_page) + ": " +
                       error_sentence(*last_error) + " Narration continues with what's ready.");
        }
        // An attempt can succeed without ever calling its notice. There is no error to quote then,
        // so a general cause takes its place. The text for the learner goes out before the Fail
        // event, and the look-ahead is skipped.
        if (!m_notice_sent) {
            const base::Error cause =
                last_error ? *last_error : base::fail("No playable narration was prepared for this page");
            send_error("Couldn't prepare page " + std::to_string(m_job.start_page) + ": " + error_sentence(cause) +
                       " Tap Retry to try again.");
            m_job.sender.send(Event{answer::events::Fail{answer::RuntimeErrorKind::PreparationFailed}, m_job.book_id,
                                    m_job.generation});
            return;
        }
        if (m_job.lookahead_count > 0) look_ahead();
    }

private:
    bool stale() const { return current_generation(m_context) != m_job.generation; }

    void send_error(std::string text) {
        m_job.sender.send(BookUi{app::ui_event::Error{std::move(text)}, m_job.book_id});
    }

    // The two ready notices: the first call that still belongs to the job's generation hands the
    // lesson over; every later call does nothing.
    std::function<void()> page_ready_notice(std::int64_t page, std::uint32_t sentence) {
        // Holds this by pointer, so the notice may run only while the LessonLookahead exists. The
        // flag is set before the send, which makes the first current call the only one that sends.
        return [this, page, sentence] {
            if (m_notice_sent || stale()) return;
            m_notice_sent = true;
            m_job.sender.send(worker_message::PreparationReady{m_job.book_id, m_job.generation, page, sentence});
        };
    }
    // Unlike the page notice, it reports ScriptReady and carries no page or sentence.
    std::function<void()> section_ready_notice() {
        return [this] {
            if (m_notice_sent || stale()) return;
            m_notice_sent = true;
            m_job.sender.send(Event{answer::events::ScriptReady{}, m_job.book_id, m_job.generation});
        };
    }

    // Prepares the lesson once and can be run again from the top, because it opens the library and
    // reads its rows anew. It may return an error after the ready notice went out, so run() looks
    // at both the result and the flag.
    base::Result<void> attempt_lesson() {
        store::LibraryDb db = TRY(store::open_library_db(m_job.library));
        auto summary = TRY(store::get_book_summary(db, m_job.book_id));
        if (!summary) return base::fail("book " + std::to_string(m_job.book_id) + " does not exist");
        auto start_rows = TRY(store::list_book_pages_in_range(db, m_job.book_id, m_job.start_page, m_job.start_page));
        // Comes before the lesson is chosen, so that text recognised from a scan is in the library
        // when the pages are read for the script. No row for the start page is not an error at
        // this point.
        if (!start_rows.empty()) TRY(recognise_blank_scan(db, summary->source_path, start_rows.back()));

        // A brief lesson start on a page of printed exercises alone needs no lesson either: narration
        // offers the exercises there (the story retelling offers none).
        if (m_job.mode == NarrationMode::BriefPageV3 && !start_rows.empty() && narration::exercises_only(start_rows.back().text)) {
            // The first pair of brackets builds the notice and the second calls it.
            section_ready_notice()();
            return base::ok();
        }
        if (is_section_mode(m_job.mode)) {
            return m_job.services->prepare_narration_at(m_context, db, m_job.book_id, m_job.mode, m_job.start_page,
                                                        m_job.range, m_job.generation, m_job.start_sentence,
                                                        section_ready_notice());
        }
        const std::vector<store::BookPage> pages = TRY(store::list_book_pages(db, m_job.book_id));
        summary = TRY(store::get_book_summary(db, m_job.book_id));  // after a recognition the title may differ
        const std::string title = summary ? summary->title : std::string();
        // Takes the first page in the list, from the start page to the end of the range, that has
        // text to teach, and returns with that page's result. With a start at 5 where page 5 is
        // blank and page 6 is front matter, the lesson is page 7.
        for (std::size_t index = 0; index < pages.size(); ++index) {
            const store::BookPage& page = pages[index];
            if (page.ordinal < m_job.start_page) continue;
            // Skips rather than stops, so the range check does not rely on the list being sorted.
            if (m_job.range && page.ordinal > m_job.range->last) continue;
            const std::string_view lesson_text = narration::text_before_exercises(page.text);
            // A start on a page of printed exercises alone needs no lesson: narration offers the
            // exercises there, as it does when it reaches them from the page before.
            if (page.ordinal == m_job.start_page && narration::exercises_only(page.text)) {
                page_ready_notice(page.ordinal, 0)();
                return base::ok();
            }
            // The text before the exercises is what counts: a later page that holds exercises
            // alone is passed over, while the start page was dealt with just above.
            if (is_blank(lesson_text)) continue;
            if (narration::is_front_matter_page(db, m_job.book_id, page)) continue;
            // The saved position belongs to the start page alone. If the lesson moves on to a
            // later page, it begins at sentence 0.
            const std::uint32_t sentence = page.ordinal == m_job.start_page ? m_job.start_sentence : 0;
            auto done = m_job.services->load_or_generate_page_script(m_context, db, m_job.book_id, title, pages, index,
                                                                     m_job.mode, m_job.generation, sentence,
                                                                     page_ready_notice(page.ordinal, sentence));
            if (!done) return done.error();
            return base::ok();
        }
        return base::fail(
            "No readable lesson text is available in the selected page range. Check the source PDF or choose another "
            "chapter.");
    }

    // A blank start page of a PDF that shows a full-page image is a scan: recognise it before the
    // lesson, and store the text only if the page still holds the blank text read here.
    base::Result<void> recognise_blank_scan(store::LibraryDb& db, const std::string& source_path,
                                            const store::BookPage& page) {
        // Leaves the page alone, without an error, when it is not a blank PDF page, when the image
        // check fails or finds none, or when recognition yields nothing. Only a failed write to
        // the library fails the attempt.
        const std::filesystem::path source(source_path);
        if (page.ordinal < 1 || !is_blank(page.text) || !has_pdf_extension(source)) return base::ok();
        auto scanned = narration::pdf_page_has_figure(source, page.ordinal);
        if (!scanned || !*scanned) return base::ok();
        // Recognition counts pages from 0, so page 5 is passed as 4. The fallback of 0 is not
        // reached, because pages below 1 returned above.
        auto text = ingest::ocr_pdf_page_text(source, page_index(page.ordinal, 0));
        if (!text || is_blank(*text)) return base::ok();
        TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, *text));
        return base::ok();
    }

    // Prepares what follows the lesson while it plays. Its failures go to stderr and not to the
    // learner, and both routes finish with an inactive progress message so that the activity shown
    // does not stay on.
    void look_ahead() {
        // Saturating, so the largest possible page number does not overflow.
        const std::int64_t next_page = saturating_add(m_job.start_page, 1);
        auto deferred = [&](const base::Error& error) {
            write_stderr_line("Background lookahead deferred for book " + std::to_string(m_job.book_id) + ": " +
                              error.render());
        };
        if (!is_section_mode(m_job.mode)) {
            progress(m_job.sender, m_job.book_id,
                     "Preparing the next " + std::to_string(m_job.lookahead_count) + " pages while you listen…", true);
            // A connection of its own, as the one opened by the attempt closed when that returned.
            auto prepared = [&]() -> base::Result<void> {
                store::LibraryDb db = TRY(store::open_library_db(m_job.library));
                return m_job.services->prepare_in_background(m_context, db, m_job.book_id, m_job.mode, next_page,
                                                             m_job.lookahead_count, m_job.range, m_job.generation);
            }();
            if (!prepared) deferred(prepared.error());
            progress(m_job.sender, m_job.book_id, "Background preparation complete", false);
            return;
        }
        auto db = store::open_library_db(m_job.library);
        // Stays empty when the library does not open or the search fails, and those cases end like
        // a book with no further lesson.
        std::optional<std::int64_t> lesson;
        if (db) {
            auto found = narration::next_lesson_start(*db, m_job.book_id, m_job.mode, next_page, m_job.range);
            if (found) lesson = *found;
        }
        if (!lesson) {
            progress(m_job.sender, m_job.book_id, "Ready to study", false);
            return;
        }
        progress(m_job.sender, m_job.book_id, "Preparing the next lesson while you listen…", true);
        // Dereferencing db is valid here, because lesson gets a value only when the library
        // opened.
        auto prepared = m_job.services->prepare_in_background(m_context, *db, m_job.book_id, m_job.mode, *lesson,
                                                              m_job.lookahead_count, m_job.range, m_job.generation);
        if (!prepared) deferred(prepared.error());
        progress(m_job.sender, m_job.book_id, "Background preparation complete", false);
    }

    LessonPreparationJob& m_job;
    narration::NarrationContext& m_context;
    bool m_notice_sent = false;  // shared with the notices, which run on this thread
};

}  // namespace

// Takes the job by value, so it lives on this frame for as long as the LessonLookahead that refers
// to it. Errors from the attempts are handled inside run(); what arrives here is an exception from
// elsewhere, such as a send or the look-ahead. The inner try is there because building the line
// can throw as well.
void lesson_lookahead_task(LessonPreparationJob job) noexcept {
    try {
        LessonLookahead(job).run();
    } catch (...) {
        try {
            write_stderr_line("Lesson preparation stopped: " + escaped_error().render());
        } catch (...) {
        }
    }
}

// Uses the same job type as a lesson start but prepares from start_page itself, not the page after
// it, and sends no ready notice; start_sentence is not used.
void resume_preparation_task(LessonPreparationJob job) noexcept {
    try {
        auto db = store::open_library_db(job.library);
        if (db)
            (void)job.services->prepare_in_background(*job.context, *db, job.book_id, job.mode, job.start_page,
                                                      job.lookahead_count, job.range, job.generation);
    } catch (...) {
        // dropped like any failure of preparation ahead
    }
    // Kept apart from the work above, so the inactive progress message goes out even when the
    // preparation threw or the library did not open.
    try {
        progress(job.sender, job.book_id, "Background preparation complete", false);
    } catch (...) {
    }
}

// Ends in one of three ways: AnalysisDone on success, silence when the work was abandoned, or a
// failure that is reported only while no mode has been chosen.
void document_overview_task(OverviewJob job) noexcept {
    std::optional<base::Error> failure;
    bool abandoned = false;
    try {
        auto overview = [&]() -> base::Result<void> {
            store::LibraryDb db = TRY(store::open_library_db(job.library));
            // A false result means abandoned, not failed. On an error TRY returns before the
            // assignment, so the flag stays false and the error is handled below.
            abandoned = !TRY(job.services->document_overview(*job.context, db, job.book_id, job.generation));
            return base::ok();
        }();
        if (!overview) failure = overview.error();
    } catch (...) {
        failure = escaped_error();
    }
    try {
        if (abandoned) return;  // whoever moved the generation on has the book in hand
        if (!failure) {
            job.sender.send(Event{answer::events::AnalysisDone{}, job.book_id, job.generation});
        } else if (!job.mode_chosen) {
            // The error text goes out ahead of the Fail event. With a mode already chosen neither
            // is sent.
            job.sender.send(BookUi{app::ui_event::Error{failure->render()}, job.book_id});
            job.sender.send(
                Event{answer::events::Fail{answer::RuntimeErrorKind::ImportFailed}, job.book_id, job.generation});
        }
    } catch (...) {
    }
}

}  // namespace live
