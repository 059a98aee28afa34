// The pure rules of cloud sync: the extension of a source path, the part names of an upload, the
// rebuilt page list of a pages-only restore and the byte array writer.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud.h"

namespace app::cloud {
namespace {

TEST(SourceExtension, IsTheTextAfterTheLastDotOfTheFinalComponent) {
    struct Row {
        const char* path;
        std::optional<std::string> extension;
    };
    const Row rows[] = {
        {"/books/rivers.pdf", "pdf"},
        {"/books/Rivers.PDF", "PDF"},         // letter case kept
        {"/books/rivers", std::nullopt},
        {"/books/rivers.", ""},               // a trailing dot: an empty extension
        {"/books/.hidden", std::nullopt},     // a dot that opens the name
        {"/books/.hidden.txt", "txt"},
        {"/books/a.tar.gz", "gz"},
        {"/books.d/rivers", std::nullopt},    // a dot in a folder name does not count
        {"/books/..", std::nullopt},
        {"/books/rivers.txt/", "txt"},
        {"/books/rivers.txt/.", "txt"},
        {"rivers.md", "md"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/books/rivers.p\xff", std::nullopt},  // not UTF-8
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(source_extension(row.path), row.extension);
    }
}

TEST(UploadPartNames, NumberTheRangeInOrder) {
    EXPECT_EQ(upload_part_names("ab", "PDF", 0, 3),
              (std::vector<std::string>{"ab.PDF.part0", "ab.PDF.part1", "ab.PDF.part2"}));
    EXPECT_EQ(upload_part_names("ab", "", 9, 11), (std::vector<std::string>{"ab..part9", "ab..part10"}));
    EXPECT_TRUE(upload_part_names("ab", "pdf", 4, 4).empty());
    EXPECT_TRUE(upload_part_names("ab", "pdf", 5, 4).empty());
}

TEST(LookupRangePages, GivesOnePagePerOrdinalAndDropsTheRest) {
    std::unordered_map<std::int64_t, std::string> pages{{2, "b"}, {5, "e"}, {9, "outside"}, {-1, "below"}};
    EXPECT_EQ(lookup_range_pages(pages, 1, 5),
              (std::vector<store::SyncPage>{{1, ""}, {2, "b"}, {3, ""}, {4, ""}, {5, "e"}}));
    EXPECT_TRUE(lookup_range_pages(pages, 3, 2).empty());
    // The last ordinal of the 64-bit range ends the walk instead of wrapping around.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(lookup_range_pages({{top, "last"}}, top - 1, top),
              (std::vector<store::SyncPage>{{top - 1, ""}, {top, "last"}}));
}

TEST(RebuildSnapshotPages, KeepsTheLaterOfTwoPagesWithOneOrdinal) {
    store::SyncBook book;
    book.pages = {{3, "first"}, {1, "one"}, {3, "later"}, {0, "dropped"}};
    rebuild_snapshot_pages(book, 4);
    EXPECT_EQ(book.pages, (std::vector<store::SyncPage>{{1, "one"}, {2, ""}, {3, "later"}, {4, ""}}));
}

TEST(WriteByteArray, WritesEveryValueAsAJsonReaderReadsIt) {
    std::vector<std::uint8_t> bytes;
    for (int v = 255; v >= 0; --v) bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(0);
    std::string out = "x";
    write_byte_array(out, bytes);
    ASSERT_EQ(out.front(), 'x');
    EXPECT_EQ(nlohmann::json::parse(out.substr(1)).get<std::vector<std::uint8_t>>(), bytes);
    std::string empty;
    write_byte_array(empty, {});
    EXPECT_EQ(empty, "[]");
    std::string small;
    write_byte_array(small, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
    EXPECT_EQ(small, "[0,9,10,99,100,255]");
}

}  // namespace
}  // namespace app::cloud
