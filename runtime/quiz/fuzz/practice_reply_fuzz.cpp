// Fuzzes the readers of the practice replies as the quiz and interview calls read them: the JSON part
// cut out of the reply, the quiz list, the interview set with its object-by-object salvage, and the
// grading feedback. What reads writes and reads back unchanged, and the salvage finds again exactly
// the questions it salvaged once they are written out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtime/quiz/quiz.h"
#include "testsupport/fuzz_check.h"

namespace {

using testsupport::check;

template <class T>
void round_trip(const base::Result<T>& read, base::Result<T> (*again)(std::string_view)) {
    if (!read) {
        check(!read.error().message.empty());
        return;
    }
    const std::string written = base::json::to_json(*read);
    auto back = again(written);
    check(back && base::json::to_json(*back) == written);
}

// The JSON part runs from the first `open` to the last `close`, both in the reply.
base::Result<std::string_view> json_span(std::string_view reply, char open, char close) {
    auto span = quiz::extract_json_span(reply, open, close);
    if (span) {
        check(span->size() >= 2 && span->front() == open && span->back() == close);
        check(span->data() == reply.data() + reply.find(open));
        check(span->data() + span->size() == reply.data() + reply.rfind(close) + 1);
    }
    return span;
}

void check_salvage(std::string_view reply) {
    const std::vector<app::InterviewQuestion> salvaged = quiz::salvage_interview_questions(reply);
    for (const app::InterviewQuestion& question : salvaged)
        round_trip(base::Result<app::InterviewQuestion>(question), app::interview_question_from_json);
    const std::string written = base::json::to_json(salvaged);
    check(base::json::to_json(quiz::salvage_interview_questions(written)) == written);
    auto listed = app::interview_questions_from_json(written);
    check(listed && base::json::to_json(*listed) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    if (auto list = json_span(reply, '[', ']')) {
        round_trip(app::quiz_questions_from_json(*list), app::quiz_questions_from_json);
        round_trip(app::interview_questions_from_json(*list), app::interview_questions_from_json);
    }
    if (auto object = json_span(reply, '{', '}')) round_trip(app::feedback_from_json(*object), app::feedback_from_json);
    check_salvage(reply);
    return 0;
}
