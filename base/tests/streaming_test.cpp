// Hashing and atomic writes of data that streams in pieces, and the shortest form of 32-bit floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Hands out `data` in pieces of at most `piece` bytes.
base::ByteSource pieces_of(const std::string& data, std::size_t piece) {
    // The position lives inside the lambda, which is why it is mutable. The text is captured by
    // reference and must outlive the source. Once it is used up, n is 0, and that tells the reader
    // that the data has ended.
    return [&data, piece, at = std::size_t{0}](std::span<char> buffer) mutable -> base::Result<std::size_t> {
        const std::size_t n = std::min({piece, buffer.size(), data.size() - at});
        std::memcpy(buffer.data(), data.data() + at, n);
        at += n;
        return n;
    };
}

TEST(Sha256Stream, PiecesHashLikeTheWholeAndTheStreamStartsAgainAfterFinishing) {
    const std::string data(200'000, 'x');
    base::Sha256Stream stream;
    // 777 does not divide 200,000, so the last update gets the 311 bytes that remain; substr
    // shortens it by itself.
    for (std::size_t at = 0; at < data.size(); at += 777) stream.update(std::string_view(data).substr(at, 777));
    EXPECT_EQ(stream.finish_hex(), base::sha256_hex(data));
    // No reset call is needed between messages: finishing returns the digest and leaves the stream
    // ready for the next. The second finish below, with no update before it, must therefore equal
    // the hash of empty input.
    stream.update("abc");
    EXPECT_EQ(stream.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(stream.finish_hex(), base::sha256_hex(""));
}

TEST(WriteFileAtomicallyFrom, WritesEveryPieceThenRenames) {
    testsupport::TempDir dir;
    const fs::path final_path = dir / "copy.pdf";
    // An existing file at the destination shows that a successful write replaces it.
    testsupport::write_text_file(final_path, "old");
    // More than one write buffer, in odd pieces.
    std::string data;
    // The growing numbers make about 169,000 bytes that do not repeat in a fixed pattern, so a
    // lost, doubled or swapped piece would change the content.
    for (int i = 0; i < 30'000; ++i) data += std::to_string(i) + ' ';
    const fs::path temporary = base::atomic_temporary_path(final_path);
    fs::path checked;
    // The check receives the temporary path and runs before the rename. It can already read back
    // the complete data there, so a refusal comes while the final file is still the old one.
    auto written = base::write_file_atomically_from(temporary, pieces_of(data, 5'000), final_path,
                                                    [&](const fs::path& path) -> base::Result<void> {
                                                        checked = path;
                                                        EXPECT_EQ(*base::read_file(path), data);
                                                        return base::ok();
                                                    });
    ASSERT_TRUE(written) << written.error().render();
    EXPECT_EQ(checked, temporary);
    EXPECT_EQ(*base::read_file(final_path), data);
    // The rename moves the temporary file, so a success leaves nothing for the caller to clean up.
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(WriteFileAtomicallyFrom, AFailureLeavesTheFinalFileAndTheTemporaryForTheCaller) {
    testsupport::TempDir dir;
    const fs::path final_path = dir / "copy.pdf";
    const std::string data = "new bytes";
    struct Row {
        const char* name;
        base::ByteSource source;
        base::WrittenFileCheck check;
        std::string error;
    };
    // Lets the source succeed once with a single byte and fail on its second call, so the failure
    // comes after data has already been delivered.
    int calls = 0;
    const Row rows[] = {
        {"source fails after a piece",
         [&](std::span<char> buffer) -> base::Result<std::size_t> {
             if (calls++ > 0) return base::fail("The source went away.");
             buffer[0] = 'n';
             return 1;
         },
         {}, "The source went away."},
        {"check refuses", pieces_of(data, 4), [](const fs::path&) -> base::Result<void> {
             return base::fail("The copy differs.");
         },
         "The copy differs."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::write_text_file(final_path, "old");
        const fs::path temporary = dir / ".copy.1.1.tmp";
        // Both rows use the same temporary name, and a failed write leaves its file behind.
        // Without this removal the second row would be refused for the existing file before
        // reaching its check.
        fs::remove(temporary);
        auto written = base::write_file_atomically_from(temporary, row.source, final_path, row.check);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().render(), row.error);
        EXPECT_EQ(*base::read_file(final_path), "old");
        // Removing the temporary file after a failure is the caller's task.
        EXPECT_TRUE(fs::exists(temporary));
    }
    // An existing temporary file is never reused or touched.
    const fs::path taken = dir / ".copy.2.2.tmp";
    testsupport::write_text_file(taken, "someone else's");
    // The source and the destination are both fine here, so the refusal can come only from the
    // temporary path being taken.
    auto refused = base::write_file_atomically_from(taken, pieces_of(data, 4), final_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(*base::read_file(taken), "someone else's");
    EXPECT_EQ(*base::read_file(final_path), "old");
}

TEST(FormatFloat, ShortestDigitsThatReadBackAsTheSameFloat) {
    struct Row {
        float value;
        const char* text;
    };
    // Digits are chosen for 32-bit precision: 0.3f gives "0.3", although the same value widened to
    // double would need 17 digits. 123456789 is not a float; the nearest one is 123456792, and
    // 12345679 followed by a zero is enough to find it again. The smallest denormal is about
    // 1.4e-45, and the single digit in "1e-45" already identifies it.
    const Row rows[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.0f, "1.0"},
        {-2.5f, "-2.5"},
        {96.51f, "96.51"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e-5f, "0.00001"},
        {1.5e-7f, "1.5e-7"},
        {123456789.0f, "123456790.0"},
        {3.4028235e38f, "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base::json::format_float(row.value), row.text);
        // Starting with a bracket shows that write_float appends to the string and leaves what was
        // there.
        std::string out = "[";
        base::json::write_float(out, row.value);
        EXPECT_EQ(out, std::string("[") + row.text);
        // The null rows stand for NaN and the infinities, which have no JSON number to read back.
        if (std::string_view(row.text) != "null") {
            EXPECT_EQ(std::strtof(row.text, nullptr), row.value);
        }
    }
}

}  // namespace
