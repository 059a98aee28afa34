// The resume checkpoint: the saved reading position and the script a second device can continue
// from, assembled as a JSON value so its keys come out in ascending order.
#include <nlohmann/json.hpp>

#include "app/dispatch/detail/commands.h"
#include "store/snapshot.h"

namespace app::detail {

base::Result<nlohmann::json> resume_checkpoint(store::LibraryDb& db, std::int64_t book_id) {
    nlohmann::json out = nlohmann::json::object();
    out["page"] = nullptr;
    out["script"] = nullptr;
    out["sentence_index"] = nullptr;
    if (const auto position = TRY(store::get_position(db, book_id))) {
        out["page"] = position->page_ordinal;
        out["sentence_index"] = position->sentence_index;
    }
    if (const auto script = TRY(store::get_resume_script(db, book_id))) out["script"] = store::sync_script_to_value(*script);
    return out;
}

}  // namespace app::detail
