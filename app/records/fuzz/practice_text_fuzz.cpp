// Fuzzes the practice readers of model replies: whatever a text holds, each reader answers, and a
// record that reads writes and reads back unchanged.
#include <cstdint>
#include <cstdlib>

#include "app/records/records.h"
#include "testsupport/fuzz_check.h"

namespace {

using testsupport::check;

template <class T>
void round_trip(const base::Result<T>& read, base::Result<T> (*again)(std::string_view)) {
    if (!read) return;
    const std::string written = base::json::to_json(*read);
    auto back = again(written);
    check(back && base::json::to_json(*back) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(app::quiz_questions_from_json(text), app::quiz_questions_from_json);
    round_trip(app::interview_questions_from_json(text), app::interview_questions_from_json);
    round_trip(app::interview_question_from_json(text), app::interview_question_from_json);
    round_trip(app::resume_analysis_from_json(text), app::resume_analysis_from_json);
    round_trip(app::feedback_from_json(text), app::feedback_from_json);

    // Read as records, a text is broken exactly where it is broken read whole; only depth differs.
    const auto whole = base::json::parse_text(text);
    const auto records = base::json::parse_text(text, base::json::TextMode::Records);
    const auto* whole_broken = base::json::find_broken(whole.root);
    const auto* records_broken = base::json::find_broken(records.root);
    if (whole_broken == nullptr || !whole_broken->text.starts_with("recursion limit"))
        check((whole_broken == nullptr) == (records_broken == nullptr) && whole.trailing_error == records.trailing_error);
    return 0;
}
