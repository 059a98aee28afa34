// Argument decoding by the table's type words, through the whole dispatcher.
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/tests/harness.h"
#include "store/snapshot.h"

namespace app::testing {
namespace {

// nested(3) gives "[[[]]]": an array counts as one level and the innermost one is empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The near misses are a cut name, a trailing underscore, a capital and a trailing space. Names
// must match whole and by case, without trimming.
TEST_F(DispatchTest, UnknownNamesAreRejectedWithTheirName) {
    for (const char* name : {"paus", "fill_missing_book_category_", "Pause", "pause "}) {
        SCOPED_TRACE(name);
        Answer answer = call(name);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, "Command " + std::string(name) + " not found");
    }
    // The return value of dispatch tells a known command from an unknown one, apart from the
    // answer that the callback gets.
    Invocation invocation{"nope!", PayloadKind::Json, "{}", [](Answer) {}};
    EXPECT_FALSE(dispatcher.dispatch(std::move(invocation)));
}

// Each row sends one command through reply(), which puts "error: " before a failure's body, and
// compares both the reply text and what reached the fake runtime. A row that fails in decoding
// must leave the runtime untouched.
TEST_F(DispatchTest, ArgumentsAreReadByTheirTypeWords) {
    RecordingRuntime& runtime = start_runtime();
    struct Row {
        const char* name;
        const char* command;
        const char* args;
        const char* reply;
        const char* recorded;  // the runtime call, or "" when none is made
    };
    // Widening goes one way: integer 1 is accepted for an f32 and recorded as 1.0, but 1.0 is
    // refused for an i64. The page range of `open_book` counts just when both ends are given:
    // startPage 2 alone records "open_book_at 3", while 2 and 5 record "open_book_at 3 2-5".
    const Row rows[] = {
        {"integer speed reads as a number", "set_speed", R"({"speed":1})", "null", "set_speed 1.0"},
        {"fraction speed", "set_speed", R"({"speed":1.25})", "null", "set_speed 1.25"},
        {"speed as text", "set_speed", R"({"speed":"1"})",
         "error: invalid args `speed` for command `set_speed`: invalid type: string \"1\", expected f32", ""},
        {"whole fraction is no integer", "seek_book_page", R"({"page":1.0})",
         "error: invalid args `page` for command `seek_book_page`: invalid type: floating point `1.0`, expected i64",
         ""},
        {"whole fraction start page", "page_script", R"({"bookId":1,"startPage":1.0,"endPage":2})",
         "error: invalid args `startPage` for command `page_script`: invalid type: floating point `1.0`, expected i64",
         ""},
        {"only bookId", "open_book", R"({"bookId":3})", "null", "open_book_at 3"},
        {"both pages null", "open_book", R"({"bookId":3,"startPage":null,"endPage":null})", "null", "open_book_at 3"},
        {"start page alone", "open_book", R"({"bookId":3,"startPage":2})", "null", "open_book_at 3"},
        {"both pages", "open_book", R"({"endPage":5,"bookId":3,"startPage":2,"extra":[1,{}]})", "null",
         "open_book_at 3 2-5"},
        {"voice null", "set_voice", R"({"voice":null})",
         "error: invalid args `voice` for command `set_voice`: invalid type: null, expected a string", ""},
        {"voice missing", "set_voice", R"({})",
         "error: invalid args `voice` for command `set_voice`: command set_voice missing required key voice", ""},
        {"not an object", "set_voice", R"([1])",
         "error: invalid args `voice` for command `set_voice`: command set_voice missing required key voice", ""},
        {"negative speech id", "quiz_speech", R"({"text":"hi","speechId":-1})",
         "error: invalid args `speechId` for command `quiz_speech`: invalid value: integer `-1`, expected u64", ""},
        {"key code beyond 32 bits", "rebind_hotkey", R"({"firstVk":4294967296,"secondVk":0})",
         "error: invalid args `firstVk` for command `rebind_hotkey`: invalid value: integer `4294967296`, expected u32",
         ""},
        {"first failing key wins", "set_position", R"({"bookId":"x","page":"y"})",
         "error: invalid args `bookId` for command `set_position`: invalid type: string \"x\", expected i64", ""},
        {"last of a repeated key", "set_speed", R"({"speed":"x","speed":1.5})", "null", "set_speed 1.5"},
        {"escaped key", "set_speed", R"({"sp\u0065ed":1.5})", "null", "set_speed 1.5"},
        {"mode word", "choose_mode", R"({"mode":"story","startPage":4})", "null", "choose_mode 1 4"},
        {"record with a missing field", "cloud_apply_resume_script", R"({"bookId":1,"script":{"page_ordinal":1}})",
         "error: invalid args `script` for command `cloud_apply_resume_script`: missing field `mode`", ""},
        {"record of the wrong kind", "cloud_merge_book", R"({"bookId":1,"snapshot":"x"})",
         "error: invalid args `snapshot` for command `cloud_merge_book`: invalid type: string \"x\", expected struct "
         "SyncBook",
         ""},
        {"record read, body reached", "cloud_audio_read",
         R"({"bookId":1,"entry":{"page":1,"mode":"deep","sentence_index":0,"voice":"v","sentence_hash":"a",)"
         R"("audio_hash":"b"}})",
         "error: Cached sentence changed.", ""},
        {"quiz ranges", "generate_quiz",
         R"({"bookId":1,"ranges":[{"start":1,"end":2}],"difficulty":"easy","questionCount":3,"choiceCount":4,)"
         R"("questionFormat":"mcq","previousQuestions":[]})",
         "error: Library lock failed", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake runtime keeps its calls across rows, so a row is judged by the growth of the
        // list and not by its length.
        const std::size_t before = runtime.calls().size();
        EXPECT_EQ(reply(row.command, row.args), row.reply);
        const auto calls = runtime.calls();
        // An empty `recorded` also covers rows whose arguments decode well but whose command body
        // then fails, such as "Cached sentence changed.".
        if (*row.recorded == '\0') {
            EXPECT_EQ(calls.size(), before);
        } else {
            // This has to be an ASSERT: it leaves the test before back() could be called on an
            // empty list.
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), row.recorded);
        }
    }
}

// A record argument is read from the parsed value, whose objects hold their keys in ascending byte
// order, at every level: the first failing key in that order names the error, as the store's own
// reader of the same value says. A repeated key is refused, whatever comes after it.
TEST_F(DispatchTest, RecordArgumentsTakeTheirKeysInAscendingOrder) {
    struct Row {
        const char* name;
        const char* command;
        const char* key;
        std::string record;
    };
    // These valid sibling fields let the nested rows fail on the value inside `pages` or
    // `position` and not on a missing field.
    const std::string book = R"("source_sha256":"s","title":"t","category":"c","format":"pdf")";
    // Each row holds two wrong values, with the one that sorts later written first. In the first
    // row `title` comes first in the text, but `category` sorts before it, so the 7 is reported
    // and not the 5. Likewise `ordinal` goes before `text`, `page` before `updated_at`, and `mode`
    // before `text`.
    const Row rows[] = {
        {"title before category in the text", "cloud_merge_book", "snapshot", R"({"title":5,"category":7})"},
        {"inside a list element", "cloud_merge_book", "snapshot",
         "{" + book + R"(,"pages":[{"text":5,"ordinal":"one"}]})"},
        {"inside the position", "cloud_merge_book", "snapshot",
         "{" + book + R"(,"position":{"updated_at":1,"page":"p","sentence_index":0}})"},
        {"a script", "cloud_apply_resume_script", "script", R"({"text":1,"mode":2,"page_ordinal":1})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The parsed object keeps its keys sorted, so the order they had in the text is gone by
        // the time the store reads it.
        const auto value = nlohmann::json::parse(row.record);
        // The expected message comes from the store's reader, not from a literal, so a rewording
        // there does not break this test, but a difference between the two paths does. A new row
        // must hold a record that the reader refuses, since error() is taken unconditionally.
        const auto expected = std::string(row.command) == "cloud_merge_book"
                                  ? store::read_sync_book(value).error().render()
                                  : store::read_sync_script(value).error().render();
        EXPECT_EQ(reply(row.command, R"({"bookId":1,")" + std::string(row.key) + "\":" + row.record + "}"),
                  "error: invalid args `" + std::string(row.key) + "` for command `" + row.command + "`: " + expected);
    }
    EXPECT_EQ(reply("cloud_merge_book", R"({"bookId":1,"snapshot":{"category":"c","title":"a","title":"b"}})"),
              "error: invalid args `snapshot` for command `cloud_merge_book`: duplicate field `title`");
    // `title` is repeated here as well, but `category` sorts before it, so its wrong type is
    // reported in place of the duplicate.
    EXPECT_EQ(reply("cloud_merge_book", R"({"bookId":1,"snapshot":{"title":"a","title":"b","category":7}})"),
              "error: invalid args `snapshot` for command `cloud_merge_book`: invalid type: integer `7`, expected a "
              "string");
}

TEST_F(DispatchTest, ByteArraysAreReadStraightIntoBytes) {
    using detail::read_byte_array;
    // Blanks around elements are allowed, and 0 and 255 are the two ends of the accepted range.
    EXPECT_EQ(read_byte_array("[ 0, 1 ,255 ]").value(), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(read_byte_array("[]").value(), std::vector<std::uint8_t>{});
    struct Row {
        const char* raw;
        const char* error;
    };
    // The message quotes the whole offending element, not its position: 1000 is named in full
    // though it is out of range already. A fraction is refused by type, even when its value is
    // whole.
    const Row rows[] = {
        {R"("AAE=")", "invalid type: string \"AAE=\", expected a sequence"},
        {"[1,256]", "invalid value: integer `256`, expected u8"},
        {"[1,-1]", "invalid value: integer `-1`, expected u8"},
        {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
        {"[1000]", "invalid value: integer `1000`, expected u8"},
        {"[\"1\"]", "invalid type: string \"1\", expected u8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        auto bytes = read_byte_array(row.raw);
        // The error is read just after the failure is certain.
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().render(), row.error);
    }
    // Through the table: the base64 text fails on `bytes`, after the record before it read.
    EXPECT_EQ(reply("cloud_audio_restore", R"({"bookId":1,"entry":[1,"deep",0,"af_heart","a","b"],"bytes":"AAE="})"),
              "error: invalid args `bytes` for command `cloud_audio_restore`: invalid type: string \"AAE=\", "
              "expected a sequence");
}

// The largest clip is tested in its longest compact form: three digits and a comma for each byte.
// That makes 32 Mi x 4 = 128 MiB of text, which leaves 8 MiB under the 136 MiB limit for the other
// arguments.
TEST(ArgumentSize, AdmitsA32MiBClipAndRefusesLargerTexts) {
    constexpr std::size_t clip = 32u << 20;
    // Starting from 4 characters, 25 doublings give exactly 4 x 2^25 = 134,217,728, so the loop
    // stops on the wanted size without overshooting.
    std::string elements = "255,";
    while (elements.size() < clip * 4) elements += elements;  // doubling: 32 Mi elements
    // The last comma has to go, or the array would end in a trailing comma and not be valid JSON.
    elements.pop_back();
    const std::string text = R"({"bookId":1,"entry":[1,"deep",0,"af_heart","a","b"],"bytes":[)" + elements + "]}";
    elements = {};
    const CommandSpec& spec = *find_command("cloud_audio_restore");
    auto decoded = detail::decode_arguments(detail::scan_arguments(PayloadKind::Json, text), spec);
    ASSERT_TRUE(decoded) << decoded.error().render();
    // Decoded values stand in the order of the command's parameters: bookId at 0, entry at 1,
    // bytes at 2.
    const auto& bytes = std::get<std::vector<std::uint8_t>>((*decoded)[2]);
    EXPECT_EQ(bytes.size(), clip);
    // The last byte shows that the array was read through to its end.
    EXPECT_EQ(bytes.back(), 255);

    // One character over the limit, and blank throughout. The size error, in place of a JSON
    // error, shows that the length is checked before the text is parsed.
    const std::string too_large(detail::max_argument_text + 1, ' ');
    auto refused = detail::decode_arguments(detail::scan_arguments(PayloadKind::Json, too_large), spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(),
              "invalid args `bookId` for command `cloud_audio_restore`: the arguments are larger than 136 MiB");
}

// A byte payload has no keys to look up, so decoding stops at the command's first parameter.
// `start_runtime` is in the list because its parameters are optional: they must fail too and not
// pass as absent.
TEST_F(DispatchTest, AByteBodyFailsEveryKeyedParameter) {
    RecordingRuntime& runtime = start_runtime();
    for (const char* command : {"set_speed", "open_book", "start_runtime", "debug_log"}) {
        SCOPED_TRACE(command);
        const CommandSpec* spec = find_command(command);
        Answer answer = call(command, "\x01\x02", PayloadKind::Bytes);
        EXPECT_FALSE(answer.ok);
        // front() needs a command with at least one parameter, so one without any cannot join this
        // list.
        const std::string key(spec->args.front().key);
        EXPECT_EQ(answer.body, "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                   " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    // `pause` reads no key, so the kind of payload does not matter to it.
    EXPECT_TRUE(call("pause", "\x01", PayloadKind::Bytes).ok);
    // With `pause` as the sole entry, the four refused commands are shown to have made no runtime
    // call.
    EXPECT_EQ(runtime.calls(), std::vector<std::string>{"pause"});
}

TEST_F(DispatchTest, NestingAndEncodingAreCheckedBeforeAnyKeyIsRead) {
    start_runtime();
    // The argument object is the first level: 127 levels pass, 128 fail.
    EXPECT_EQ(reply("set_speed", R"({"speed":1,"x":)" + nested(126) + "}"), "null");
    // The object plus 127 arrays makes 128 levels. `speed` is valid and comes first, and `x` is no
    // parameter, yet the command fails: the depth of the whole text counts, and the error is put
    // on the first parameter.
    EXPECT_EQ(reply("set_speed", R"({"speed":1,"x":)" + nested(127) + "}"),
              "error: invalid args `speed` for command `set_speed`: recursion limit exceeded");
    // The byte 0xff cannot occur in UTF-8, so the string is bad although its JSON syntax is sound.
    Answer bad_utf8 = call("debug_log", "{\"msg\":\"a\xff\"}");
    EXPECT_FALSE(bad_utf8.ok);
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(bad_utf8.body.rfind("invalid args `msg` for command `debug_log`: the arguments are not valid JSON: "
                                  "invalid UTF-8 in a string",
                                  0),
              0u)
        << bad_utf8.body;
    // In order: an unclosed object, a trailing comma, a leading zero, text after the value, and no
    // text at all. The second has a readable `speed` before the fault, and still nothing of it is
    // used.
    for (const char* broken : {"{", R"({"speed":1,})", R"({"speed":01})", "{} x", ""}) {
        SCOPED_TRACE(broken);
        Answer answer = call("set_speed", broken);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body.rfind("invalid args `speed` for command `set_speed`: the arguments are not valid JSON", 0),
                  0u)
            << answer.body;
    }
}

// Decoding is called directly here, so the values can be inspected without running the command.
// "[]" and "null" are valid JSON without keys, so they count as having the arguments absent.
TEST_F(DispatchTest, OptionalArgumentsTakeNoneForAbsentOrNull) {
    const CommandSpec& spec = *find_command("start_runtime");
    for (const char* args : {"{}", R"({"accountId":null,"accessToken":null,"gatewayKey":null})", "[]", "null"}) {
        SCOPED_TRACE(args);
        auto decoded = detail::decode_arguments(detail::scan_arguments(PayloadKind::Json, args), spec);
        ASSERT_TRUE(decoded) << decoded.error().render();
        // An argument that is not given still takes a slot, holding monostate, so the positions of
        // the others do not shift.
        for (const auto& value : *decoded) EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
    }
    // Optional covers absent and null, not a wrong type. The two keys left out here pass, and the
    // error names `gatewayKey`.
    auto wrong = detail::decode_arguments(detail::scan_arguments(PayloadKind::Json, R"({"gatewayKey":5})"), spec);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().render(),
              "invalid args `gatewayKey` for command `start_runtime`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace app::testing
