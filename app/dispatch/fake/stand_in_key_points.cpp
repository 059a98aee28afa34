/*
 * Makes key points for a page range by asking the model once and storing the result as a setting.
 * A cached list is returned before any page is read. Otherwise the readable pages are joined into
 * one lesson, sent to the model, and the array found in its reply is filtered. Store and model
 * errors go straight back to the caller, and nothing is cached then.
 */
#include "app/dispatch/fake/stand_in_key_points.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace app {
namespace {

constexpr const char* key_points_prompt =
    "Return only a JSON array of 3 to 6 concise key points supported by this lesson. Do not invent facts. ";

// The reply's text from its first "[" to its last "]", parsed; none when that is no JSON array.
std::optional<nlohmann::json> reply_array(const std::string& reply) {
    const auto open = reply.find('[');
    const auto close = reply.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    // With exceptions turned off, bad JSON gives a discarded value, which is_array also rejects.
    nlohmann::json value = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (!value.is_array()) return std::nullopt;
    return value;
}

bool readable(const std::string& text) {
    const std::string_view trimmed = base::text::trim(text);
    return !trimmed.empty() && trimmed != "[no text]";
}

}  // namespace

base::Result<std::vector<std::string>> stand_in_lesson_key_points(narration::NarrationContext& context,
                                                                  store::LibraryDb& db, std::int64_t book_id,
                                                                  std::int64_t first_page, std::int64_t last_page) {
    if (first_page < 1 || last_page < first_page) return base::fail("Invalid lesson range");
    const std::string language = TRY(store::get_book_narration_language(db, book_id));
    // Book 3, pages 2 to 5 in "en" gives "lesson_key_points_v1_3_2_5_en", so another language
    // misses the cache.
    const std::string cache_key = "lesson_key_points_v1_" + std::to_string(book_id) + "_" + std::to_string(first_page) +
                                  "_" + std::to_string(last_page) + "_" + language;
    if (auto cached = TRY(store::get_setting(db, cache_key))) {
        nlohmann::json value = nlohmann::json::parse(*cached, nullptr, false);
        // A cached value that is not an array of strings is ignored and later overwritten by a new
        // result.
        if (value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); }))
            return value.get<std::vector<std::string>>();
    }
    std::string lesson;
    for (const store::BookPage& page : TRY(store::list_book_pages_in_range(db, book_id, first_page, last_page))) {
        if (!readable(page.text)) continue;
        if (!lesson.empty()) lesson += "\n\n";
        lesson += "[Page " + std::to_string(page.ordinal) + "]\n" + page.text;
    }
    // Without readable pages the model is not asked.
    if (lesson.empty()) return std::vector<std::string>{};
    const std::vector<llm::ChatMessage> messages = {
        llm::system_message(std::string(key_points_prompt) + "Output language: " + language),
        llm::user_message(base::text::take_chars(lesson, 24000))};
    const llm::ChatReply reply = TRY(llm::complete_chat(*context.llm, messages, 0.2f, 400, nullptr));
    std::vector<std::string> points;
    if (auto array = reply_array(reply.text))
        for (const nlohmann::json& item : *array)
            if (item.is_string() && points.size() < 6)
                if (std::string point(base::text::trim(item.get<std::string>())); !point.empty())
                    points.push_back(std::move(point));
    // An empty result is not stored, so the next call asks the model again.
    if (points.empty()) return points;
    TRY(store::put_setting(db, cache_key, base::json::to_json(points)));
    return points;
}

}  // namespace app
