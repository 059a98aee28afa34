/*
 * Fills the table of narration functions that the live runtime's jobs call through, so that a job
 * depends on the table rather than on the narration code itself. Most entries point straight at a
 * function; two are lambdas that adapt the call. The table is built on the first call and shared
 * by later ones.
 */
#include <utility>

#include "runtime/live/preparation.h"
#include "runtime/narration/context.h"
#include "runtime/narration/page_script.h"
#include "runtime/narration/playback.h"
#include "runtime/narration/preparation.h"
#include "runtime/narration/summaries.h"

namespace live {

SharedNarrationServices narration_services() {
    // Initialisation of a local static runs once even when several threads make the first call
    // together.
    static const SharedNarrationServices services = [] {
        auto s = std::make_shared<NarrationServices>();
        s->load_or_generate_page_script = [](narration::NarrationContext& context, store::LibraryDb& db,
                                             std::int64_t book_id, std::string_view title,
                                             std::span<const store::BookPage> pages, std::size_t index,
                                             narration::NarrationMode mode, std::uint64_t generation,
                                             std::size_t start_sentence, NarrationServices::OnReady on_ready) {
            // The narration function takes the start sentence and the ready callback as one
            // notice, so the two arguments are packed here. The notice is a local that lives until
            // the call returns.
            narration::StartNotice notice{start_sentence, std::move(on_ready)};
            return narration::load_or_generate_page_script(context, db, book_id, title, pages, index, mode, generation,
                                                           notice);
        };
        s->prepare_narration_at = narration::prepare_narration_at;
        s->prepare_in_background = narration::prepare_in_background;
        s->start_page_playback = narration::start_page_playback;
        s->has_pending_page = narration::has_pending_page;
        s->document_overview = [](narration::NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                  std::uint64_t generation) {
            return narration::document_overview(context, db, book_id, generation);
        };
        s->generate_study_recap = narration::generate_study_recap;
        return s;
    }();
    // Callers get another owner of the same table, not a table of their own.
    return services;
}

}  // namespace live
