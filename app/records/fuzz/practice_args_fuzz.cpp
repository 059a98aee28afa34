// Fuzzes the practice argument readers with any JSON value, and the event writer with any bytes.
#include <cstdint>
#include <cstdlib>

#include "app/records/records.h"
#include "testsupport/fuzz_check.h"

namespace {

using testsupport::check;

// A record that reads must write, read again and write the same bytes.
template <class Read>
void round_trip(const nlohmann::json& value, Read read) {
    auto record = read(value);
    if (!record) {
        check(!record.error().message.empty());
        return;
    }
    const std::string once = base::json::to_json(*record);
    const auto parsed = nlohmann::json::parse(once, nullptr, false);
    check(!parsed.is_discarded());
    auto again = read(parsed);
    check(again && base::json::to_json(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string event;
    app::serialize_ui_event(event, app::ui_event::Notice{std::string(text)});
    check(nlohmann::json::accept(event));

    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    round_trip(value, app::read_quiz_question);
    round_trip(value, app::read_interview_question);
    round_trip(value, app::read_quiz_page_ranges);
    return 0;
}
