/*
 * Pins down the text and names that figure records produce: their JSON form, the folder and file
 * names, and the data URLs made from image files. Most expectations are whole literal strings, so
 * a change in key order, naming or encoding fails here. The file tests write real files into a
 * temporary folder and check both what is accepted and what is turned away.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/figures/figures.h"
#include "testsupport/testsupport.h"

using figures::Figure;

namespace {

// Caption, credit, license and link stay unset and `src` stays empty, so each test fills in only
// what it is about.
Figure cut_out(std::int64_t page, std::uint64_t index, std::string file) {
    Figure f;
    f.page = page;
    f.index = index;
    f.width = 300;
    f.height = 200;
    f.file = std::move(file);
    return f;
}

}  // namespace

// One record leaves the optional fields unset and the other sets all but the caption, so both null
// and text are covered, along with an escaped quote and a page of -1.
TEST(FigureJson, RecordsWriteTenKeysInOrderWithNulls) {
    Figure web{-1, 0, 640, 480, "", "a.webp", std::nullopt, "Jane \"J\" Doe", "CC BY-SA 4.0", "https://x/y"};
    EXPECT_EQ(figures::figures_to_json({cut_out(3, 1, "p3_1.png"), web}),
              R"([{"page":3,"index":1,"width":300,"height":200,"src":"","file":"p3_1.png","caption":null,"credit":null,"license":null,"link":null},)"
              R"({"page":-1,"index":0,"width":640,"height":480,"src":"","file":"a.webp","caption":null,"credit":"Jane \"J\" Doe","license":"CC BY-SA 4.0","link":"https://x/y"}])");
    EXPECT_EQ(figures::figures_to_json({}), "[]");

    std::string one;
    // A whole-page figure has width and height 0, and its file name and caption are both built
    // from the page number, here 4.
    figures::serialize_figure(one, figures::whole_page_figure(4, "data:image/png;base64,AA=="));
    EXPECT_EQ(one,
              R"({"page":4,"index":0,"width":0,"height":0,"src":"data:image/png;base64,AA==","file":"page-full-v1-4.png","caption":"Original PDF page 4","credit":null,"license":null,"link":null})");
}

TEST(FigureJson, WrittenListReadsBackWithSourcesEmpty) {
    // Given a source on purpose, to show that the data URL does not survive the round trip while
    // the caption does.
    Figure captioned = cut_out(2, 0, "p2_0.jpg");
    captioned.caption = "Fig. 1 The cell";
    captioned.src = "data:image/jpeg;base64,AAAA";
    auto read = app::figures_from_json(figures::figures_to_json({captioned, cut_out(2, 1, "p2_1.png")}));
    ASSERT_TRUE(read) << read.error().render();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].caption, "Fig. 1 The cell");
    EXPECT_EQ((*read)[0].src, "");
    EXPECT_EQ((*read)[1].caption, std::nullopt);
}

TEST(FigureFolder, NamesAndBookFolder) {
    // The figures folder sits beside the database file, with one subfolder per book number.
    EXPECT_EQ(figures::book_figure_folder("/data/lib/study.sqlite3", 42), std::filesystem::path("/data/lib/figures/42"));
    EXPECT_EQ(figures::page_figures_cache_name(7), "p7.json");
    EXPECT_EQ(figures::page_figure_file_name(7, 3, "jpg"), "p7_3.jpg");
    EXPECT_EQ(figures::original_page_file_name(12), "page-full-v1-12.png");
}

TEST(ImageFileDataUrl, MediaTypeFromExactExtensionAndPaddedBase64) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string> url;
    };
    // One, two and three bytes cover the paddings ==, = and none. The bytes FF 00 FE encode to
    // both / and +, and need an explicit length because the zero byte would end a plain literal
    // early. An empty file still gets a URL, just with no data after the comma. The name .png has
    // no extension, as the whole of it is the stem.
    const Row rows[] = {
        {"a.jpg", "M", "data:image/jpeg;base64,TQ=="},
        {"a.jpeg", "Ma", "data:image/jpeg;base64,TWE="},
        {"a.png", "Man", "data:image/png;base64,TWFu"},
        {"a.gif", std::string("\xFF\x00\xFE", 3), "data:image/gif;base64,/wD+"},
        {"a.webp", "", "data:image/webp;base64,"},
        {"a.PNG", "Man", std::nullopt},
        {"a.Jpg", "Man", std::nullopt},
        {"a.svg", "Man", std::nullopt},
        {"noextension", "Man", std::nullopt},
        {".png", "Man", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::write_text_file(dir / row.name, row.bytes);
        EXPECT_EQ(figures::image_file_data_url(dir / row.name), row.url);
    }
    EXPECT_EQ(figures::image_file_data_url(dir / "missing.png"), std::nullopt);
    std::filesystem::create_directory(dir / "folder.png");
    EXPECT_EQ(figures::image_file_data_url(dir / "folder.png"), std::nullopt);
    // Nothing ever writes to this pipe, so an ordinary blocking open would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    EXPECT_EQ(figures::image_file_data_url(dir / "fifo.png"), std::nullopt);  // refused, never waited on
}

TEST(FillFigureSources, KeepsReadableImagesInOrderAndDropsTheRest) {
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir / "book");
    auto folder = dir / "book";
    testsupport::write_text_file(folder / "p1_0.png", "zero");
    testsupport::write_text_file(folder / "p1_2.jpg", "two");
    testsupport::write_text_file(folder / "p1_3.PNG", "three");
    // This file really exists, so dropping the entries that point to it shows they are refused for
    // leaving the folder and not for being missing.
    testsupport::write_text_file(dir / "outside.png", "secret");
    // Only indexes 0 and 2 should remain. Index 1 has no file, 3 exists but ends in upper case, 4
    // and 5 reach outside by a relative and an absolute path, and 7 has an empty name.
    std::vector<Figure> list = {cut_out(1, 0, "p1_0.png"),        cut_out(1, 1, "p1_1.png"),
                                cut_out(1, 2, "p1_2.jpg"),        cut_out(1, 3, "p1_3.PNG"),
                                cut_out(1, 4, "../outside.png"),  cut_out(1, 5, (dir / "outside.png").string()),
                                cut_out(1, 6, "..png"),           cut_out(1, 7, "")};
    figures::fill_figure_sources(list, folder);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].file, "p1_0.png");
    EXPECT_EQ(list[0].src, "data:image/png;base64,emVybw==");
    EXPECT_EQ(list[1].file, "p1_2.jpg");
    EXPECT_EQ(list[1].src, "data:image/jpeg;base64,dHdv");

    // Neither file was written, so the list ends up empty.
    std::vector<Figure> gone = {cut_out(1, 0, "a.png"), cut_out(1, 1, "b.png")};
    figures::fill_figure_sources(gone, folder);
    EXPECT_TRUE(gone.empty());
}
