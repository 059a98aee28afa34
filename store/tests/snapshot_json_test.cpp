/*
 * Pins the JSON form of a synced book: the exact text the writer produces, what the reader
 * accepts, and the message it gives for the first problem. Tests compare whole strings, because
 * equal books must give identical bytes for their digests to agree. A one-page book serves as the
 * common reference, and rejected inputs go through a helper that turns both outcomes into one
 * string.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "store/snapshot.h"

namespace {

using nlohmann::json;

// Leaves the optional members at their defaults, so they show up in the reference line as null,
// false or []. The quotes and newline in the page bring escaping into the comparisons.
store::SyncBook one_page_book() {
    store::SyncBook book;
    book.source_sha256 = "ab";
    book.title = "Notes";
    book.category = "Uncategorized";
    book.format = "txt";
    book.pages = {{1, "Say \"hi\"\n"}};
    return book;
}

// The text must be valid JSON, since json::parse throws on a syntax error; what is under test is
// its shape. "(read)" stands for success.
std::string read_error(const std::string& text) {
    auto book = store::read_sync_book(json::parse(text));
    return book ? std::string("(read)") : book.error().render();
}

// Members without a value are still written, as null or [], which keeps the shape of the line
// fixed.
TEST(SnapshotJson, AOnePageBookIsWrittenExactlyAsTheReferenceLine) {
    EXPECT_EQ(store::serialize_sync_book(one_page_book()),
              R"({"source_sha256":"ab","title":"Notes","category":"Uncategorized","format":"txt","mode":null,)"
              R"("output_language":null,"source_language":null,"overview":null,"overview_cached":false,)"
              R"("pages":[{"ordinal":1,"text":"Say \"hi\"\n"}],"sections":[],"scripts":[],"position":null,)"
              R"("narrated_pages":[],"history":[]})");
}

TEST(SnapshotJson, EveryRecordWritesItsFieldsInOrderWithExactValueForms) {
    store::SyncBook book = one_page_book();
    book.mode = "deep";
    book.output_language = "fr";
    book.overview_cached = true;
    book.pages = {{1, "line\n\ttab \"q\" back\\ \x01 /slash \xC3\xA9 \x7F"}};
    book.sections = {{"lesson", "Intro", -2, 3}};
    // 4294967295 is the largest u32, so it must not pass through a signed 32-bit number on the
    // way.
    book.scripts = {{std::nullopt, 4294967295u, std::nullopt, 1, "deep@fr", "t", {"a", "b"}, ""}};
    book.position = store::SyncPosition{1, 0, "2024-01-02 03:04:05"};
    book.narrated_pages = {1, 3};
    book.history = {{"id", "c", 1, 1, "s", "2024-01-02T03:04:05Z"}};
    EXPECT_EQ(store::serialize_sync_book(book),
              R"({"source_sha256":"ab","title":"Notes","category":"Uncategorized","format":"txt","mode":"deep",)"
              R"("output_language":"fr","source_language":null,"overview":null,"overview_cached":true,)"
              "\"pages\":[{\"ordinal\":1,\"text\":\"line\\n\\ttab \\\"q\\\" back\\\\ \\u0001 /slash \xC3\xA9 \x7F\"}],"
              R"("sections":[{"kind":"lesson","title":"Intro","start_page":-2,"end_page":3}],)"
              R"("scripts":[{"language_preference":null,"teaching_revision":4294967295,"source_end":null,)"
              R"("page_ordinal":1,"mode":"deep@fr","text":"t","sentences":["a","b"],"updated_at":""}],)"
              R"("position":{"page":1,"sentence_index":0,"updated_at":"2024-01-02 03:04:05"},"narrated_pages":[1,3],)"
              R"("history":[{"id":"id","category":"c","start_page":1,"end_page":1,"summary":"s",)"
              R"("completed_at":"2024-01-02T03:04:05Z"}]})");
    // Written, read back and written again: the same bytes, so the same digest.
    auto again = store::read_sync_book(json::parse(store::serialize_sync_book(book)));
    // Stops here on a read error, since the lines below dereference the result.
    ASSERT_TRUE(again) << again.error().render();
    // Comparing the records too can catch a field that writer and reader both drop, which equal
    // bytes alone would hide.
    EXPECT_EQ(*again, book);
    EXPECT_EQ(store::serialize_sync_book(*again), store::serialize_sync_book(book));
}

TEST(SnapshotJson, InvalidUtf8IsWrittenAsReplacementCharacters) {
    store::SyncBook book = one_page_book();
    book.pages[0].text = "bad \xFF\xFE end";
    const std::string written = store::serialize_sync_book(book);
    // Neither \xFF nor \xFE can occur in UTF-8, so each is replaced by its own U+FFFD, the bytes
    // EF BF BD, and the text around them stays.
    EXPECT_NE(written.find("bad \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos);
    EXPECT_TRUE(json::accept(written));
}

TEST(SnapshotJson, AnObjectWithoutItsOptionalKeysReadsWithDefaults) {
    // Keys come in another order, and the unknown ones, even with nested values, are skipped. The
    // result must serialize like the reference book, which shows that the left-out members took
    // their defaults.
    auto book = store::read_sync_book(json::parse(
        R"({"title":"Notes","unknown":{"deep":[1,2]},"pages":[{"text":"Say \"hi\"\n","ordinal":1,"x":null}],)"
        R"("format":"txt","sections":[],"category":"Uncategorized","scripts":[],"source_sha256":"ab"})"));
    ASSERT_TRUE(book) << book.error().render();
    EXPECT_EQ(store::serialize_sync_book(*book), store::serialize_sync_book(one_page_book()));

    auto script = store::read_sync_script(json::parse(
        R"({"text":"t","sentences":["a"],"mode":"plain","page_ordinal":2,"source_end":5,"language_preference":"en"})"));
    ASSERT_TRUE(script) << script.error().render();
    EXPECT_EQ(script->teaching_revision, 0u);
    EXPECT_EQ(script->updated_at, "");
    EXPECT_EQ(store::serialize_sync_script(*script),
              R"({"language_preference":"en","teaching_revision":0,"source_end":5,"page_ordinal":2,"mode":"plain",)"
              R"("text":"t","sentences":["a"],"updated_at":""})");
    // Placed in a result assembled as a value, the keys come out in ascending byte order.
    json checkpoint = {{"sentence_index", 3}, {"page", 2}, {"script", store::sync_script_to_value(*script)}};
    std::string written;
    base::json::write_json(written, checkpoint);
    // nlohmann's json keeps members in a sorted map, so the nested script is sorted as well:
    // teaching_revision comes sixth here, but second in the output of serialize_sync_script above.
    EXPECT_EQ(written, R"({"page":2,"script":{"language_preference":"en","mode":"plain","page_ordinal":2,)"
                       R"("sentences":["a"],"source_end":5,"teaching_revision":0,"text":"t","updated_at":""},)"
                       R"("sentence_index":3})");
}

TEST(SnapshotJson, ReadErrorsNameTheFirstProblem) {
    const std::string page = R"([{"ordinal":1,"text":"p"}])";
    // Appends members to an otherwise complete book, so the error can come only from them. A case
    // passing its own "scripts" repeats that key, and nlohmann keeps the last value, so the bad
    // list replaces the empty one.
    auto book_with = [&](const std::string& members) {
        return R"({"source_sha256":"ab","title":"T","category":"C","format":"txt","pages":)" + page +
               R"(,"sections":[],"scripts":[])" + members + "}";
    };
    // A wrong type is reported ahead of missing fields: {"title":5} lacks the other required
    // fields and still gives the type error. Missing fields follow in record order, title before
    // sections. 2^63 is one above the i64 maximum, so it is a wrong value and not a wrong type. An
    // empty script list counts as length 3, because language_preference, teaching_revision and
    // source_end may be absent and page_ordinal may not.
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"title and sections missing", R"({"source_sha256":"ab","category":"C","format":"txt","pages":[],"scripts":[]})",
         "missing field `title`"},
        {"sections missing", R"({"source_sha256":"ab","title":"T","category":"C","format":"txt","pages":[],"scripts":[]})",
         "missing field `sections`"},
        {"a section without end_page",
         R"({"source_sha256":"ab","title":"T","category":"C","format":"txt","pages":[],"scripts":[],)"
         R"("sections":[{"kind":"lesson","title":"x","start_page":1}]})",
         "missing field `end_page`"},
        {"pages null", R"({"source_sha256":"ab","title":"T","category":"C","format":"txt","pages":null})",
         "invalid type: null, expected a sequence"},
        {"ordinal as a float", R"({"pages":[{"ordinal":1.0,"text":"p"}]})",
         "invalid type: floating point `1.0`, expected i64"},
        {"ordinal 2^63", R"({"pages":[{"ordinal":9223372036854775808,"text":"p"}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"overview_cached null", book_with(R"(,"overview_cached":null)"), "invalid type: null, expected a boolean"},
        {"title a number", R"({"title":5})", "invalid type: integer `5`, expected a string"},
        {"a page that is a string", R"({"pages":["p"]})", "invalid type: string \"p\", expected struct SyncPage"},
        {"position a list too short", book_with(R"(,"position":[1,2])"),
         "invalid length 2, expected struct SyncPosition with 3 elements"},
        {"history entry too short", book_with(R"(,"history":[["i","c",1,1,"s"]])"),
         "invalid length 5, expected struct SyncStudyLog with 6 elements"},
        {"section too short", book_with(R"(,"sections":[["lesson","x",1]])"),
         "invalid length 3, expected struct SyncSection with 4 elements"},
        {"page too long", R"({"pages":[[1,"p",2]]})", "invalid length 3, expected fewer elements in array"},
        {"page too short", R"({"pages":[[1]]})", "invalid length 1, expected struct SyncPage with 2 elements"},
        {"teaching_revision -1", book_with(R"(,"scripts":[{"teaching_revision":-1}])"),
         "invalid value: integer `-1`, expected u32"},
        {"teaching_revision 2^32", book_with(R"(,"scripts":[{"teaching_revision":4294967296}])"),
         "invalid value: integer `4294967296`, expected u32"},
        {"an empty script list", book_with(R"(,"scripts":[[]])"),
         "invalid length 3, expected struct SyncScript with 8 elements"},
        {"narrated page as text", book_with(R"(,"narrated_pages":["1"])"),
         "invalid type: string \"1\", expected i64"},
        {"not a record", R"("ab")", "invalid type: string \"ab\", expected struct SyncBook"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_error(row.text), row.error);
    }
    // Reading tests only that an ordinal fits i64, so -3 passes; page numbering is checked when a
    // book is merged.
    auto negative = store::read_sync_book(json::parse(
        R"({"source_sha256":"ab","title":"T","category":"C","format":"txt","pages":[{"ordinal":-3,"text":"p"}],)"
        R"("sections":[],"scripts":[]})"));
    ASSERT_TRUE(negative) << negative.error().render();
    EXPECT_EQ(negative->pages[0].ordinal, -3);
    auto script = store::read_sync_script(json::parse("7"));
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().render(), "invalid type: integer `7`, expected struct SyncScript");
}

TEST(SnapshotJson, TheArrayFormHoldsThirteenToFifteenValues) {
    // The values up to `scripts` (12), then position, narrated_pages, history.
    const std::vector<std::string> values = {
        R"("ab")", R"("Notes")", R"("Uncategorized")", R"("txt")", "null", "null", "null", "null", "false",
        R"([[1,"Say \"hi\"\n"]])", "[]", "[]", "null", "[]", "[]", "[]"};
    auto array_of = [&](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + values[i];
        return text + "]";
    };
    // The length in a message is the 0-based index of the first value that may not be absent. With
    // 5 values, output_language and source_language (5 and 6) default, so overview at 7 fails;
    // with 8, overview_cached at 8 defaults and pages at 9 fails. Position at 12 must be present,
    // even as null, so 13 values are the least that read.
    const struct {
        std::size_t count;
        std::string error;
    } cases[] = {
        {16, "invalid length 16, expected fewer elements in array"},
        {15, "(read)"},
        {14, "(read)"},
        {13, "(read)"},
        {12, "invalid length 12, expected struct SyncBook with 15 elements"},
        {9, "invalid length 9, expected struct SyncBook with 15 elements"},
        {8, "invalid length 9, expected struct SyncBook with 15 elements"},
        {7, "invalid length 7, expected struct SyncBook with 15 elements"},
        {5, "invalid length 7, expected struct SyncBook with 15 elements"},
        {0, "invalid length 0, expected struct SyncBook with 15 elements"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.count);
        EXPECT_EQ(read_error(array_of(row.count)), row.error);
    }
    // narrated_pages and history were left off here and must default to empty lists.
    auto thirteen = store::read_sync_book(json::parse(array_of(13)));
    ASSERT_TRUE(thirteen);
    EXPECT_EQ(store::serialize_sync_book(*thirteen), store::serialize_sync_book(one_page_book()));

    // Seven values suffice for a script: updated_at, the eighth, defaults to an empty string.
    auto script = store::read_sync_script(json::parse(R"([null,10,null,1,"deep","t",["s"]])"));
    ASSERT_TRUE(script) << script.error().render();
    EXPECT_EQ(script->updated_at, "");
    EXPECT_EQ(script->teaching_revision, 10u);
}

}  // namespace
