/*
 * Pins the JSON text of the runtime events down to the byte, so key order, number form, nulls and
 * escapes all count. Most cases build an event, write it through `one` or the array serializer and
 * compare strings rather than parsed values, since a parsed comparison would let reordered keys
 * pass. The table test also tracks which variant alternatives its rows reach, so a new alternative
 * needs a row of its own.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

#include <limits>

using namespace app;
namespace ev = app::ui_event;

namespace {

// Starts from a fresh string because `serialize_ui_event` appends to what it is given.
std::string one(const UiEvent& event) {
    std::string out;
    serialize_ui_event(out, event);
    return out;
}

// Inserts "t" before "a" on purpose: nlohmann's default object sorts its keys, so the written spec
// starts with "a" whatever the insertion order.
nlohmann::json spec_built_t_before_a() {
    nlohmann::json spec = nlohmann::json::object();
    spec["t"] = "flow";
    // Mixes number kinds: 2.0 must keep its fraction and 3 must stay an integer, giving
    // [2.0,0.25,3].
    spec["a"] = nlohmann::json::array({2.0, 0.25, 3});
    return spec;
}

}  // namespace

TEST(UiEvent, ExampleArrayIsByteExact) {
    // One event of each shape: a record, a bare string for an event without fields, and a record
    // whose empty optional is written as null.
    const std::vector<UiEvent> events = {ev::PageDone{4, 12}, ev::QuizListening{},
                                         ev::KnowledgeCheck{4, 10, 14, std::nullopt}};
    EXPECT_EQ(serialize_ui_events(events),
              R"([{"PageDone":{"book":4,"page":12}},"QuizListening",{"KnowledgeCheck":{"book":4,"start_page":10,"end_page":14,"next_page":null}}])");
}

TEST(UiEvent, EveryVariantHasItsTagKeysAndShape) {
    struct Row {
        UiEvent event;
        const char* expected;
    };
    // Above 2^53 a double can't hold every integer, so this value shows that ids are written digit
    // for digit.
    const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    // The last row needs the raw string delimiter j, because its text holds a parenthesis followed
    // by a quote, which would end a plain raw string early.
    const Row rows[] = {
        {ev::ChooseMode{7, "Physics"}, R"({"ChooseMode":{"book_id":7,"title":"Physics"}})"},
        {ev::TranscriptPartial{u64_max, "what is"},
         R"({"TranscriptPartial":{"turn":18446744073709551615,"text":"what is"}})"},
        {ev::TranscriptFinal{3, "what is light"}, R"({"TranscriptFinal":{"turn":3,"text":"what is light"}})"},
        {ev::QuizTranscript{"b"}, R"({"QuizTranscript":{"text":"b"}})"},
        {ev::QuizListening{}, R"("QuizListening")"},
        {ev::KnowledgeCheck{1, 2, 3, 4}, R"({"KnowledgeCheck":{"book":1,"start_page":2,"end_page":3,"next_page":4}})"},
        {ev::ExerciseOffer{1, 5, std::nullopt}, R"({"ExerciseOffer":{"book":1,"page":5,"next_page":null}})"},
        {ev::ExerciseChoice{1, 5, 6, true}, R"({"ExerciseChoice":{"book":1,"page":5,"next_page":6,"accept":true}})"},
        {ev::ExerciseChoice{1, 5, std::nullopt, false},
         R"({"ExerciseChoice":{"book":1,"page":5,"next_page":null,"accept":false}})"},
        {ev::QuizSpeechFinished{u64_max}, R"({"QuizSpeechFinished":{"speech_id":18446744073709551615}})"},
        {ev::QuizSpeechFailed{2, "no voice"}, R"({"QuizSpeechFailed":{"speech_id":2,"error":"no voice"}})"},
        {ev::QuizInputError{"Microphone failed"}, R"({"QuizInputError":"Microphone failed"})"},
        {ev::Progress{"Preparing page 3", true}, R"({"Progress":{"phase":"Preparing page 3","active":true}})"},
        {ev::PageSentenceStarted{1, -2, std::numeric_limits<std::uint32_t>::max(), "Hi."},
         R"({"PageSentenceStarted":{"book":1,"page":-2,"sentence_index":4294967295,"text":"Hi."}})"},
        {ev::AnswerChunk{"Light is"}, R"({"AnswerChunk":"Light is"})"},
        {ev::Diagram{1, 2, 3, "q", "a", std::nullopt, spec_built_t_before_a()},
         R"({"Diagram":{"book":1,"page":2,"id":3,"question":"q","answer":"a","anchor":null,"spec":{"a":[2.0,0.25,3],"t":"flow"}}})"},
        {ev::Diagram{1, 2, -3, "q", "a", "x", nlohmann::json()},
         R"({"Diagram":{"book":1,"page":2,"id":-3,"question":"q","answer":"a","anchor":"x","spec":null}})"},
        {ev::PageDone{4, 12}, R"({"PageDone":{"book":4,"page":12}})"},
        {ev::StoryFinished{4, 13}, R"({"StoryFinished":{"book":4,"page":13}})"},
        {ev::NavCommand{"next page"}, R"({"NavCommand":{"text":"next page"}})"},
        {ev::SaveSpokenNote{"remember this"}, R"({"SaveSpokenNote":{"text":"remember this"}})"},
        {ev::Notice{""}, R"({"Notice":""})"},
        {ev::Error{"Study session error: Tts"}, R"({"Error":"Study session error: Tts"})"},
        {ev::State{"Narrating"}, R"({"State":"Narrating"})"},
        {ev::State{"Paused(User)"}, R"j({"State":"Paused(User)"})j"},
    };
    // One flag per alternative, set by index, so several rows for one alternative do no harm and a
    // missing one is reported below by its number.
    std::vector<bool> covered(std::variant_size_v<UiEvent>, false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(one(row.event), row.expected);
        covered[row.event.index()] = true;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "variant " << i << " has no case";
}

TEST(UiEvent, TextsAreEscapedAndNonAsciiStaysRaw) {
    // Quote, backslash, newline and control byte 0x01 are escaped, while the slash, é and 0x7f
    // pass through unchanged.
    EXPECT_EQ(one(ev::Notice{"line\nquote\" back\\slash / café \x01\x7f"}),
              "{\"Notice\":\"line\\nquote\\\" back\\\\slash / café \\u0001\x7f\"}");
    // Bytes that are not UTF-8 never break the array the front end parses.
    const std::string written = one(ev::AnswerChunk{"a\xC3(\xFF"});
    // 0xC3 opens a two-byte sequence but "(" can't continue it, so only 0xC3 is replaced and "("
    // survives; 0xFF is invalid anywhere. That makes two U+FFFD.
    EXPECT_EQ(written, "{\"AnswerChunk\":\"a\uFFFD(\uFFFD\"}");
    EXPECT_TRUE(nlohmann::json::accept(written));
}

TEST(UiEvent, ArrayKeepsQueueOrderAndEmptyIsBrackets) {
    EXPECT_EQ(serialize_ui_events({}), "[]");
    // Two events of the same kind around another one show that nothing is merged or grouped by
    // tag.
    const std::vector<UiEvent> events = {ev::Notice{"first"}, ev::QuizListening{}, ev::Notice{"second"}};
    EXPECT_EQ(serialize_ui_events(events), R"([{"Notice":"first"},"QuizListening",{"Notice":"second"}])");
}
