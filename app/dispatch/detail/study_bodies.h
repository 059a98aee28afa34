// study_bodies.h: the working bodies behind the study-notes and diagram-list commands, shared by
// those commands and by the page-image command that answers the PDF-only text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/records/records.h"
#include "base/result.h"
#include "llm/llm.h"
#include "store/store.h"

namespace app {
class AppState;
}

namespace app::detail {

// Material limits of `extract_study_notes`, counted in Unicode scalar values.
inline constexpr std::size_t max_notes_material_chars = 120000;

// One model call for study notes in Markdown; the reply as the model wrote it (trimmed), or
// "Could not extract notes" with the failure beneath. Its cancel flag is its own: nothing raises it.
base::Result<std::string> extract_notes_task(std::string_view book_title, std::string_view scope,
                                             std::string_view language, std::string_view material,
                                             const std::shared_ptr<llm::LlmClient>& client);

// The listed rows as items, in row order. A script row whose mode (qualified for the book's
// language) is not `mode_key` is left out, as is a row whose spec is unreadable; a stored "source"
// goes back into the normalised spec.
std::vector<PageDiagramItem> page_diagram_items(std::vector<store::PageDiagram> rows,
                                                const std::optional<std::string>& mode_key);
// Compact JSON texts, keys in byte order, in the same order.
std::vector<std::string> diagram_spec_texts(std::vector<nlohmann::json> specs);
// None when the row's spec is unreadable.
std::optional<AnswerDiagramItem> answer_diagram_item(store::AnswerDiagram row);
std::string original_page_pdf_only_error();

// The body of `page_diagrams` under the runtime slot and the library lock: scans the pages of the
// cut range not yet scanned, then lists the stored diagrams. Errors carry the store's sentence only.
base::Result<std::vector<PageDiagramItem>> collect_page_diagrams(AppState& state, std::int64_t book_id,
                                                                 std::int64_t start_page, std::int64_t end_page);

}  // namespace app::detail
