/*
 * Pins the exact JSON of the cloud sync records and the reading of the `entry` command argument.
 * Writers are compared as whole strings, so key order, escaping and spacing all count. The reader
 * gets values that are already parsed, which is why its expected errors carry no line or column.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

using namespace app;
using base::json::to_json;
using nlohmann::json;

namespace {

std::string entry_error(const json& value) {
    // A successful read gives a marker text, so a case that should fail but reads shows up as a
    // plain mismatch.
    auto entry = decode_cloud_audio_entry_arg(value);
    return entry ? "(read)" : entry.error().render();
}

}  // namespace

TEST(CloudRecords, WrittenInDeclarationOrder) {
    EXPECT_EQ(to_json(CloudAudioEntry{3, "deep@fr", -1, "ff_siwis", "s1", "a2"}),
              R"({"page":3,"mode":"deep@fr","sentence_index":-1,"voice":"ff_siwis","sentence_hash":"s1","audio_hash":"a2"})");
    // The section count is the largest unsigned 64-bit value, which would come out wrong if it
    // passed through a signed integer or a double.
    EXPECT_EQ(to_json(BookDigest{"ab", "T \"x\"", "C", "pdf", std::nullopt, 3, 18446744073709551615u, 0, "d", true}),
              R"({"source_sha256":"ab","title":"T \"x\"","category":"C","format":"pdf","mode":null,"page_count":3,)"
              R"("section_count":18446744073709551615,"lesson_count":0,"digest":"d","source_available":true})");
    EXPECT_EQ(to_json(UploadPlan{10, 2, {"part-0", "part-1"}}),
              R"({"total_size":10,"num_parts":2,"part_names":["part-0","part-1"]})");
    EXPECT_EQ(to_json(UploadPlan{}), R"({"total_size":0,"num_parts":0,"part_names":[]})");
}

TEST(CloudRecords, TheEntryArgumentReadsAnObjectOrAnArray) {
    const CloudAudioEntry expected{3, "deep", 1, "af", "s", "a"};
    // Keys are shuffled and one is unknown: fields are matched by name here, but by position in
    // the array form below.
    auto object = decode_cloud_audio_entry_arg(json::parse(
        R"({"voice":"af","audio_hash":"a","extra":[1],"mode":"deep","page":3,"sentence_hash":"s","sentence_index":1})"));
    ASSERT_TRUE(object) << object.error().render();
    EXPECT_EQ(*object, expected);
    auto array = decode_cloud_audio_entry_arg(json::parse(R"([3,"deep",1,"af","s","a"])"));
    ASSERT_TRUE(array) << array.error().render();
    EXPECT_EQ(*array, expected);

    // A short array and a long one fail with different texts: five values name the record and its
    // 6 elements, seven do not.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"("entry")", "invalid type: string \"entry\", expected struct CloudAudioEntry"},
        {R"({"page":3,"mode":"deep","sentence_index":1,"sentence_hash":"s","audio_hash":"a"})", "missing field `voice`"},
        {R"([3,"deep",1,"af","s"])", "invalid length 5, expected struct CloudAudioEntry with 6 elements"},
        {R"([3,"deep",1,"af","s","a",7])", "invalid length 7, expected fewer elements in array"},
        {R"([3.5,"deep",1,"af","s","a"])", "invalid type: floating point `3.5`, expected i64"},
        {"null", "invalid type: null, expected struct CloudAudioEntry"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(entry_error(json::parse(row.text)), row.error);
    }
}
