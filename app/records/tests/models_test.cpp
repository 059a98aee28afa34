/*
 * Pins down how a model manifest is read from text and how model status is written as JSON.
 * Manifest texts are built from one shared run of asset fields, handed to `read_manifest`, and
 * judged by the assets that come back or by the exact message, line and column of the failure.
 * Status goes the other way: records filled by hand pass through `to_json` and are compared as
 * whole strings, so a renamed, moved or dropped key fails the test.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

using namespace app;
using base::json::to_json;

namespace {

// The members stand without their braces so that a test can put more keys before or after them.
// `check` has to stay last and `bytes` has to stay 0, because ReadErrors cuts and replaces exactly
// those pieces, and any change of length shifts the columns expected there.
constexpr const char* asset_fields =
    R"("id":"voice","label":"Voice","detail":"82M","url":"https://h/v.onnx","sha256":"ab","bytes":0,"kind":"file","dest":"voice/v.onnx","check":"voice/v.onnx")";

std::string manifest_with(std::string asset) { return R"({"assets":[)" + asset + "]}"; }

// An empty string stands for success, so a row whose expected error is "" asserts that its text
// reads.
std::string error_of(std::string_view text) {
    auto r = read_manifest(text);
    return r ? "" : r.error().message;
}

}  // namespace

TEST(Manifest, ReadsAssetsAndSkipsOtherKeys) {
    // Three assets share the id `voice` and all are kept: equal ids are neither merged nor
    // refused. The platform appears absent, null and as text. The last asset uses the array form,
    // where position replaces the key: id, label, detail, url, sha256, bytes, kind, dest, check,
    // platform.
    const std::string text = R"({
  "comment": "Speech models",
  "version": 3,
  "assets": [
    {)" + std::string(asset_fields) + R"(},
    {)" + std::string(asset_fields) + R"(, "platform": null, "extra": [1, {"x": null}]},
    {)" + std::string(asset_fields) + R"(, "platform": "windows-x64"},
    ["asr", "Recognizer", "small", "https://h/a.tar.bz2", "cd", 18446744073709551615, "archive", "asr", "asr/model.onnx", null]
  ]
})";
    auto manifest = read_manifest(text);
    ASSERT_TRUE(manifest) << manifest.error().message;
    ASSERT_EQ(manifest->assets.size(), 4u);
    EXPECT_EQ(manifest->assets[0].id, "voice");
    EXPECT_EQ(manifest->assets[0].check, "voice/v.onnx");
    EXPECT_EQ(manifest->assets[0].platform, std::nullopt);
    EXPECT_EQ(manifest->assets[1].platform, std::nullopt);
    EXPECT_EQ(manifest->assets[2].platform, "windows-x64");
    // 2^64 - 1 is the largest u64; a detour through a signed integer or a double would not keep
    // it.
    EXPECT_EQ(manifest->assets[3].bytes, 18446744073709551615u);
    EXPECT_EQ(manifest->assets[3].kind, "archive");
}

TEST(Manifest, ReadErrors) {
    const std::string fields = asset_fields;
    std::string without_check = fields.substr(0, fields.find(R"(,"check")"));
    auto with_bytes = [&](std::string bytes) {
        std::string f = fields;
        // The 9 is the length of `"bytes":0`: seven characters for the quoted key, one for the
        // colon, one for the digit.
        f.replace(f.find(R"("bytes":0)"), 9, R"("bytes":)" + bytes);
        return manifest_with("{" + f + "}");
    };
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    // Columns count from 1 and name the place just after what was read last. In the asset without
    // `check`, 11 characters open the manifest, a brace and 128 characters of fields follow, the
    // closing brace is column 141, and the error says 142. A repeated key is likewise reported
    // after its second value.
    const Row rows[] = {
        {"asset without check", manifest_with("{" + without_check + "}"), "missing field `check` at line 1 column 142"},
        {"asset repeating id", manifest_with(R"({"id":"x",)" + fields + "}"), "duplicate field `id` at line 1 column 34"},
        {"manifest repeating assets", R"({"assets":[],"assets":[]})", "duplicate field `assets` at line 1 column 25"},
        {"manifest without assets", R"({"version":1})", "missing field `assets` at line 1 column 14"},
        {"asset array of 9", manifest_with(R"(["a","b","c","d","e",1,"f","g","h"])"),
         "invalid length 9, expected struct Asset with 10 elements at line 1 column 47"},
        {"asset array of 11", manifest_with(R"(["a","b","c","d","e",1,"f","g","h",null,1])"),
         "invalid length 11, expected fewer elements in array at line 1 column 54"},
        {"empty manifest array", "[]", "invalid length 0, expected struct Manifest with 1 element at line 1 column 3"},
        {"manifest as array", R"([[]])", ""},
        {"bytes as text", with_bytes(R"("12")"), R"(invalid type: string "12", expected u64 at line 1 column 108)"},
        {"bytes 1.5", with_bytes("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 107"},
        {"bytes negative", with_bytes("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 106"},
        {"platform a number", manifest_with("{" + fields + R"(,"platform":1})"), "invalid type: integer `1`, expected a string at line 1 column 177"},
        {"assets null", R"({"assets":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {"top level text", R"("assets")", R"(invalid type: string "assets", expected struct Manifest at line 1 column 9)"},
        {"broken text", R"({"assets":[)", "EOF while parsing a value at line 1 column 12"},
        {"nesting of 128 under a key it skips", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"assets":[]})",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(row.text), row.error);
    }
}

TEST(ModelsStatus, WritesEveryKeyInOrder) {
    // Unset optionals have to appear as null and an empty list as [], so a reader of the JSON
    // finds the same keys in any state.
    ModelsStatus idle{false, 300, 300, {}, std::nullopt, false, std::nullopt, "/data/models"};
    EXPECT_EQ(to_json(idle),
              R"({"ready":false,"total_bytes":300,"missing_bytes":300,"items":[],"progress":null,"running":false,"error":null,"dir":"/data/models"})");

    DownloadProgress progress{"voice", "downloading", 10, 100, 10, 300, 18446744073709551615u};
    EXPECT_EQ(to_json(progress),
              R"({"id":"voice","phase":"downloading","received":10,"total":100,"overall_received":10,"overall_total":300,"bytes_per_sec":18446744073709551615})");

    ModelsStatus running{true, 1, 0, {{"voice", "Voice", "82M", 1, true}}, progress, true, "Disk full", "d"};
    EXPECT_EQ(to_json(running),
              R"({"ready":true,"total_bytes":1,"missing_bytes":0,"items":[{"id":"voice","label":"Voice","detail":"82M","bytes":1,"present":true}],"progress":{"id":"voice","phase":"downloading","received":10,"total":100,"overall_received":10,"overall_total":300,"bytes_per_sec":18446744073709551615},"running":true,"error":"Disk full","dir":"d"})");
}
