// Answering a learner's question: everything the tutor needs is gathered under the library lock
// (the passage, the sentence just heard, the best pages elsewhere, saved material of connected
// add-on books, the overview, the conversation so far, teaching notes), the prompt is built with the
// instructions the question calls for, and the tutor turn and its watchdog are started.
#include "runtime/controller/detail/runtime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "answer/outline_lookups.h"
#include "answer/requests.h"
#include "app/records/records.h"
#include "base/text.h"
#include "runtime/controller/tutor.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/playback.h"
#include "runtime/narration/tutor_prompt.h"

namespace controller::detail {
namespace {

// Ids past the twentieth are dropped in the order of the setting. With at most one overview and
// two pages from each add-on, up to 60 excerpts compete for the six reference places.
constexpr std::size_t most_addons = 20;
constexpr std::size_t addon_pages = 2;
constexpr std::size_t most_reference_excerpts = 6;
constexpr std::size_t relevant_pages = 2;
constexpr std::size_t recent_answer_chars = 4000;
constexpr std::size_t saved_explanation_chars = 2500;
constexpr std::size_t notes_page_lookback = 10;

// Added only when the question equals accepted_offer_text exactly; a similar wording does not
// bring it in.
constexpr std::string_view accepted_offer_rule =
    "The learner accepted your previous offer. Actually explain the offered topic now, using the conversation "
    "and source. Do not repeat your previous answer, make the same offer again, or ask permission to explain it. "
    "End by asking if they are ready to continue.";
constexpr std::string_view respect_rule =
    "Respect the learner's request: if they know a named topic and ask what comes after it, move directly to "
    "explaining the next relevant material supported by the source. Do not re-explain what they already know or "
    "repeatedly offer the same explanation. If the next material is not available, say so rather than inventing "
    "it.";
constexpr std::string_view definition_rule =
    "The learner requests a definition or source wording: prioritize the current PDF excerpt, and quote it "
    "exactly only when explicitly requested. If unavailable, say so; do not invent a quote.";
constexpr std::string_view reference_diagram_rule =
    "A labelled reference diagram has already been supplied by the application. Explain the topic naturally. Do "
    "not add another diagram specification.";
constexpr std::string_view diagram_rule =
    "The learner explicitly requested a diagram. You MUST include one valid final @@DIAGRAM JSON specification "
    "supported by the supplied excerpts. Do not omit it. Make the type match the requested shape when one was "
    "named: a tree must be a tree, a process must be a flowchart, and a comparison must be a table or Venn "
    "diagram. Choose a labelled-parts diagram for a real object or structure. The app will show it on the right "
    "after it validates.";

// What the gathering under the library lock hands on to the threads.
struct GatheredTurn {
    narration::PromptPair prompt;
    // The sentence at the learner's position. Its words help to rank pages, and it later becomes
    // the job's anchor.
    std::optional<std::string> current_sentence;
    // Set only when the question holds a knowledge phrase and the current page lies in a chapter.
    // When unset, there are no inventory chunks.
    std::optional<std::vector<ChapterPage>> chapter_pages;
    std::optional<std::string> reference_template;
    std::int64_t page_ordinal = 1;
    std::uint32_t word_budget = 80;
    bool diagram_requested = false;
};

// The connected add-on books of a book; a setting that does not read as a list of ids is none.
std::vector<std::int64_t> related_book_ids(const std::optional<std::string>& setting) {
    std::vector<std::int64_t> ids;
    if (!setting) return ids;
    // The last argument turns exceptions off: malformed text gives a discarded value, which fails
    // the array check below and so counts as no books.
    const auto value = nlohmann::json::parse(*setting, nullptr, false);
    if (!value.is_array()) return ids;
    // Items that are not integers are skipped and the rest kept, so [3, "4", 5] gives 3 and 5.
    for (const auto& item : value)
        if (item.is_number_integer()) ids.push_back(item.get<std::int64_t>());
    return ids;
}

// Both ends of a range belong to it. An empty list contains no page, so a caller that means "no
// restriction" by an empty list has to test for that first.
bool in_any_range(const std::vector<app::QuizPageRange>& ranges, std::int64_t ordinal) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const app::QuizPageRange& r) { return r.start <= ordinal && ordinal <= r.end; });
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        // The separator depends on the text so far, not on the position, so empty parts at the
        // front leave no separator: "" and "a" give "a".
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::vector<std::string> keywords_of(std::string_view text) {
    return answer::question_keywords(base::text::to_lower(text));
}

// Saved material of the connected add-on books, in the order found.
base::Result<std::vector<narration::SourceExcerpt>> addon_excerpts(store::LibraryDb& db, std::int64_t book_id,
                                                                   std::string_view question) {
    std::vector<narration::SourceExcerpt> excerpts;
    std::vector<std::int64_t> ids =
        related_book_ids(TRY(store::get_setting(db, "related_books_" + std::to_string(book_id))));
    if (ids.size() > most_addons) ids.resize(most_addons);
    const std::vector<std::string> words = keywords_of(question);
    for (const std::int64_t addon_id : ids) {
        const std::optional<store::BookSummary> addon = TRY(store::get_book_summary(db, addon_id));
        // A connected id whose book is not found is passed over, so one stale id does not fail the
        // whole question.
        if (!addon) continue;
        const std::vector<store::BookPage> pages = TRY(store::list_book_pages(db, addon_id));
        const std::optional<std::vector<app::QuizPageRange>> read_ranges = app::parse_ranges_json(
            TRY(store::get_setting(db, "related_ranges_" + std::to_string(book_id) + "_" + std::to_string(addon_id))));
        // With no readable ranges the list is empty, which means no restriction here: no page is
        // excluded and the overview may be used.
        const std::vector<app::QuizPageRange> ranges = read_ranges.value_or(std::vector<app::QuizPageRange>{});
        // These ordinals must come in ascending order, because the binary search below depends on
        // it.
        const std::vector<std::int64_t> narrated = TRY(store::list_narrated_pages(db, addon_id));

        // Holds page ids, while the ranges are given in ordinals; the two must not be mixed up.
        std::unordered_set<std::int64_t> excluded;
        if (!ranges.empty())
            for (const store::BookPage& page : pages)
                if (!in_any_range(ranges, page.ordinal)) excluded.insert(page.id);
        // The overview speaks for the whole book, so it is left out once the add-on is limited to
        // certain pages.
        if (ranges.empty() && addon->overview && !answer::is_blank(*addon->overview))
            excerpts.push_back({"Saved overview from connected add-on " + addon->title, *addon->overview});

        // The result holds indexes into pages, best first. When no page fits the question, the
        // first allowed pages stand in, so with a range of 5 to 9 these are pages 5 and 6 and the
        // add-on still has something to offer.
        std::vector<std::size_t> picked = answer::rank_pages(pages, words, {}, excluded, addon_pages);
        if (picked.empty())
            for (std::size_t i = 0; i < pages.size() && picked.size() < addon_pages; ++i)
                if (!excluded.contains(pages[i].id)) picked.push_back(i);
        // Reached with nothing picked when the book has no pages or the ranges rule them all out.
        // An overview added above stays in the list.
        if (picked.empty()) continue;

        const std::vector<store::BookSection> sections = TRY(store::list_book_sections(db, addon_id));
        for (const std::size_t index : picked) {
            const store::BookPage& page = pages[index];
            // The first section that spans the page wins, with both its end pages included. A page
            // outside every section gets the plain word "section" in its label.
            const auto section = std::find_if(sections.begin(), sections.end(), [&](const store::BookSection& s) {
                return s.start_page <= page.ordinal && page.ordinal <= s.end_page;
            });
            const std::string section_title = section != sections.end() ? section->title : "section";
            // Sentences are looked up under the add-on's own mode, not the mode of the book being
            // read. If the page was not narrated, or no sentences are stored for it, the list
            // stays empty and the page's own text is used under a "Reference" label.
            std::vector<std::string> saved;
            if (addon->mode && std::binary_search(narrated.begin(), narrated.end(), page.ordinal))
                saved = TRY(store::get_script_sentences(db, page.id, *addon->mode));
            if (!saved.empty())
                excerpts.push_back({"Previously saved explanation from " + addon->title + " \u00B7 " + section_title +
                                        " \u00B7 page " + std::to_string(page.ordinal),
                                    join(saved, " ")});
            else
                excerpts.push_back({"Reference from " + addon->title + " \u00B7 " + section_title + " \u00B7 page " +
                                        std::to_string(page.ordinal),
                                    page.text});
        }
    }

    // Keep the six that best fit the question, each read as its label and its text.
    std::vector<store::BookPage> as_pages;
    // Each excerpt is dressed up as a page so that the same ranking can be used again. They are
    // added in order, so an index that the ranking returns is also the index of the excerpt. With
    // the label included, a book or section title can match the question too.
    for (std::size_t i = 0; i < excerpts.size(); ++i)
        as_pages.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1),
                            excerpts[i].label + "\n" + excerpts[i].text});
    std::vector<std::size_t> kept = answer::rank_pages(as_pages, words, {}, {}, most_reference_excerpts);
    // If no excerpt shares words with the question, the first six in the order found are taken.
    if (kept.empty())
        for (std::size_t i = 0; i < excerpts.size() && i < most_reference_excerpts; ++i) kept.push_back(i);
    std::vector<narration::SourceExcerpt> out;
    // Each excerpt is moved out, so an index may occur only once in kept, and excerpts must not be
    // read after this.
    for (const std::size_t i : kept) out.push_back(std::move(excerpts[i]));
    return out;
}

}  // namespace

// A failure during the gathering returns before last_question, recent_answer and the turn flags
// are touched, but the microphone has been stopped by then. The turn number files the cancel flag
// and goes into both the watchdog's job and the tutor's job, which ties the three together.
base::Result<void> Runtime::answer_question(std::uint64_t turn, answer::SpokenRequest request,
                                            answer::NarrationPosition position) {
    // 1-2.
    if (microphone) microphone->stop_listening();
    const std::optional<narration::NarrationMode> mode = narration_mode();
    if (!mode) return base::fail("no narration mode selected");
    const std::string_view mode_key = narration::mode_id(*mode);
    // A reference into the by-value request, so it lives as long as this call; the job takes its
    // own copy. Phrase checks use the lowered text, while the spelled letters, the accepted offer
    // and the diagram topic are read from the original.
    const std::string& question = request.text;
    const std::string lowered = base::text::to_lower(question);

    // 3-27: under the library lock.
    GatheredTurn gathered = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<GatheredTurn> {
        GatheredTurn g;
        // 4-6.
        const std::vector<store::BookPage> pages = TRY(store::list_book_pages(db, position.book_id));
        const auto current = std::find_if(pages.begin(), pages.end(),
                                          [&](const store::BookPage& p) { return p.id == position.page_id; });
        // The 1 serves only the language lookup that follows, since a missing page ends the
        // gathering a few lines below.
        g.page_ordinal = current != pages.end() ? current->ordinal : 1;
        TRY(tts::set_narration_language(*tts,
                                        TRY(store::get_page_narration_language(db, position.book_id, g.page_ordinal))));
        const std::optional<store::BookSummary> book = TRY(store::get_book_summary(db, position.book_id));
        if (!book) return base::fail("active book missing");
        if (current == pages.end()) return base::fail("current page missing");
        // Valid only after the check above; with the end iterator this would be one past the last
        // page.
        const std::size_t index = static_cast<std::size_t>(current - pages.begin());

        // 7-9.
        std::unordered_set<std::int64_t> excluded{current->id};
        // The current and the previous page get excerpts of their own below. Leaving them out of
        // the ranking keeps them from appearing twice and from using up the two places for pages
        // elsewhere.
        if (index > 0) excluded.insert(pages[index - 1].id);
        const std::vector<store::BookSection> sections = TRY(store::list_book_sections(db, position.book_id));
        // The script's page must match as well as the heard page, because a sentence index has
        // meaning only within one script: sentence 3 of an earlier page's script is a different
        // sentence.
        const auto heard_here = [&](const RecentSentence& s) {
            return s.book_id == position.book_id && s.page_id == position.page_id &&
                   s.script_page_id == position.page_id && s.sentence_index == position.sentence_index;
        };
        // The search runs from the newest entry back, since a replayed sentence can be in the list
        // more than once. The iterator is used again further down, so recent_sentences must not
        // change in between.
        const auto newest_match = std::find_if(recent_sentences.rbegin(), recent_sentences.rend(), heard_here);
        if (newest_match != recent_sentences.rend())
            g.current_sentence = newest_match->text;
        else
            g.current_sentence =
                narration::sentence_text_at(*narration, db, position.page_id, *mode, position.sentence_index);

        // 10-13.
        const std::vector<narration::SourceExcerpt> references = TRY(addon_excerpts(db, position.book_id, question));
        // Without a current sentence the ranking has only the question's words to go by.
        const std::vector<std::string> extra_words =
            g.current_sentence ? keywords_of(*g.current_sentence) : std::vector<std::string>{};
        const std::vector<std::size_t> elsewhere =
            answer::rank_pages(pages, keywords_of(question), extra_words, excluded, relevant_pages);

        // The excerpts are added from far to near: pages elsewhere, add-on material, the overview,
        // the previous page, and the current page last.
        narration::TutorAnswerContext context;
        for (const std::size_t i : elsewhere)
            context.excerpts.push_back(
                {answer::excerpt_label(sections, pages[i].ordinal, answer::ExcerptSource::Elsewhere), pages[i].text});
        context.excerpts.insert(context.excerpts.end(), references.begin(), references.end());
        if (book->overview && !answer::is_blank(*book->overview))
            context.excerpts.push_back({"Saved whole-document overview", *book->overview});
        // The first page has no page before it, and index - 1 would wrap around.
        if (index > 0)
            context.excerpts.push_back(
                {answer::excerpt_label(sections, pages[index - 1].ordinal, answer::ExcerptSource::Ordinary),
                 pages[index - 1].text});
        context.excerpts.push_back(
            {answer::excerpt_label(sections, current->ordinal, answer::ExcerptSource::Ordinary), current->text});
        context.book_title = book->title;
        context.current_sentence = g.current_sentence;

        // 14-15. Lock order: the library, then the conversation.
        {
            // The tutor job is given this same history, so a worker may be using it while the next
            // question is gathered. The lock is held just for the copying.
            std::lock_guard lock(tutor_history->mutex);
            for (const auto& [asked, answered] : tutor_history->exchanges)
                context.conversation.push_back({asked, answered});
        }
        if (newest_match != recent_sentences.rend()) {
            // If the newest match is entry 3 of 0 to 4, base() points at entry 4 and the loop
            // copies entries 0 to 3. The tutor thus sees the sentence at the learner's position
            // and what came before it, but nothing later. Without a match no heard narration is
            // passed on.
            const auto last = newest_match.base();  // one past the newest matching entry
            for (auto it = recent_sentences.begin(); it != last; ++it) {
                // The lookup goes through this book's pages, so a sentence whose page is not among
                // them is dropped.
                const auto page = std::find_if(pages.begin(), pages.end(),
                                               [&](const store::BookPage& p) { return p.id == it->page_id; });
                if (page != pages.end()) context.narration_heard.push_back({page->ordinal, it->text});
            }
        }

        // 16-17.
        const bool definition = answer::contains_any(lowered, answer::definition_phrases);
        const bool deeper = answer::contains_any(lowered, answer::deeper_phrases);
        // Here deeper comes before definition, while the choice of rule further down tests
        // definition first. A question that matches both gets 180 words together with the
        // definition rule.
        g.word_budget = deeper ? 180 : definition ? 120 : 80;
        // The context is used up here: anything added to it later would not reach the prompt, so
        // the steps below append to the prompt's text directly.
        g.prompt = narration::build_tutor_answer_prompt(context, question, request.kind, g.word_budget);

        // 18.
        if (const std::vector<std::string> spelled = answer::spelled_letters(question); !spelled.empty())
            g.prompt.user += "\nPossible words explicitly spelled letter by letter in the student's transcript: " +
                             join(spelled, ", ") +
                             ". Treat the spelling as strong evidence when it relates to their question; preserve it "
                             "if they explicitly correct you.\n";
        // This still holds the previous turn's answer, which is cleared only after the gathering.
        // The question is repeated after the quoted answer so that the current request has the
        // last word.
        if (!answer::is_blank(recent_answer))
            g.prompt.user +=
                "\nMost recent answer text submitted for speech (possibly interrupted; do not assume "
                "all was heard): <recent_answer>" +
                base::text::take_chars(recent_answer, recent_answer_chars) +
                "</recent_answer>\nResolve follow-ups against this answer when the learner refers to "
                "it. Their current question remains authoritative: " +
                question;

        // 19.
        if (answer::contains_any(lowered, answer::knowledge_phrases)) {
            // A page outside any chapter leaves chapter_pages unset, and the turn goes on without
            // an inventory.
            if (const auto chapter = answer::containing_chapter(sections, g.page_ordinal)) {
                std::vector<ChapterPage> chapter_pages;
                for (const store::BookPage& page : pages)
                    if (chapter->start_page <= page.ordinal && page.ordinal <= chapter->end_page)
                        chapter_pages.push_back({page.ordinal, page.text});
                g.chapter_pages = std::move(chapter_pages);
            }
        }
        // 20-21.
        if (question == answer::accepted_offer_text) g.prompt.system += "\n" + std::string(accepted_offer_rule);
        if (lowered.find("i know") != std::string::npos) g.prompt.system += "\n" + std::string(respect_rule);

        // 22. Under the first mode a range script may cover the page from an earlier one.
        store::BookPage notes_page = *current;
        if (*mode == narration::NarrationMode::BriefPageV3) {
            // The lookback counts the current page. At index 12 the candidates are 3 to 12, ten
            // pages; at index 4 the start stays at 0 and there are five. Comparing before
            // subtracting keeps the unsigned value from wrapping.
            const std::size_t first = index + 1 > notes_page_lookback ? index + 1 - notes_page_lookback : 0;
            const std::span<const store::BookPage> candidates(pages.begin() + static_cast<std::ptrdiff_t>(first),
                                                              pages.begin() + static_cast<std::ptrdiff_t>(index) + 1);
            // The span points into pages, but the covering page replaces only the copy in
            // notes_page; current still means the page the learner is on.
            if (auto covering = narration::covering_script_page(db, candidates, *mode, current->ordinal))
                notes_page = std::move(*covering);
        }

        // 23.
        if (definition) {
            // At most one of these three additions is made. A deeper question with no saved script
            // gets nothing here and does not fall back to the teaching notes.
            g.prompt.system += "\n" + std::string(definition_rule);
        } else if (deeper) {
            if (const auto script = TRY(store::get_page_script(db, notes_page.id, mode_key)))
                g.prompt.system +=
                    "\nThe learner requested more depth. Use this saved lesson explanation when "
                    "relevant and check it against the source: <saved_explanation>" +
                    base::text::take_chars(*script, saved_explanation_chars) + "</saved_explanation>";
        } else if (const auto notes = TRY(store::get_teaching_notes(db, notes_page.id, mode_key))) {
            g.prompt.system +=
                "\nPrivate teaching guidance for the current passage; use only if relevant and "
                "consistent with source: <teaching_notes>" +
                *notes + "</teaching_notes>";
        }

        // 25-26.
        if (answer::wants_diagram(lowered)) {
            // Without a matching reference topic this stays unset, and the model has to supply the
            // diagram itself.
            g.reference_template = answer::reference_diagram_topic(question);
            g.diagram_requested = true;
            // The two rules contradict each other, one forbidding a diagram specification and the
            // other demanding it, so exactly one is added.
            g.prompt.system += "\n" + std::string(g.reference_template ? reference_diagram_rule : diagram_rule);
        }
        return g;
    }));

    // 24. Nothing can fail between here and the end of the gathering.
    last_question = question;
    // Cleared only now because the prompt above quotes it. After a failed gathering the old answer
    // is still there for the next question.
    recent_answer.clear();

    // 28.
    live::CancelFlag cancel = live::new_cancel_flag();
    {
        // The flag is filed before either thread starts, so a running turn can be found by its
        // number. The same flag goes into both jobs.
        std::lock_guard lock(turn_flags->mutex);
        turn_flags->flags[turn] = cancel;
    }
    // 29-31.
    std::vector<std::string> chunks;
    // The chapter has to be split before the watchdog is set up, since the number of chunks
    // decides its time limit. With no chapter that number is 0.
    if (gathered.chapter_pages) chunks = chunk_chapter_pages(*gathered.chapter_pages);
    // The two ends part here: the watchdog receives, and the tutor job holds the sender.
    auto [done_sender, done_receiver] = base::make_channel<TurnDone>();
    WatchdogJob watchdog{
        std::move(done_receiver), sender, cancel,    tutor_turn_time_limit(chunks.size()), position.book_id,
        narration_generation(),   turn,   turn_clock};
    // The watchdog starts first, so no tutor turn runs without its time limit; if it cannot start,
    // the turn is not started either.
    if (!live::start_detached_worker([job = std::move(watchdog)]() mutable { watch_tutor_turn_task(std::move(job)); }))
        return base::fail("Could not start a worker thread.");

    TutorTurnJob job;
    job.done = std::move(done_sender);
    job.worker = sender;
    job.question = question;
    job.system_prompt = std::move(gathered.prompt.system);
    // Moved only now, after the watchdog's limit has been worked out from the size.
    job.inventory_excerpts = std::move(chunks);
    // The worker gets the path and not the open database, which is used here only under the
    // library lock.
    job.library_path = db_path;
    job.user_message = std::move(gathered.prompt.user);
    job.anchor = std::move(gathered.current_sentence);
    job.chapter_pages = std::move(gathered.chapter_pages);
    job.voice = voice;
    job.cancel = cancel;
    // The shared history itself and not a snapshot, so its mutex must be held whenever the
    // exchanges are read or changed.
    job.recent_exchanges = tutor_history;
    job.book_id = position.book_id;
    job.generation = narration_generation();
    job.turn = turn;
    job.reference_template = std::move(gathered.reference_template);
    job.page = gathered.page_ordinal;
    job.answer_word_budget = gathered.word_budget;
    job.diagram_requested = gathered.diagram_requested;
    return start_worker([job = std::move(job)]() mutable { tutor_turn_task(std::move(job)); });
}

}  // namespace controller::detail
