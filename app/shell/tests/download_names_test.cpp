/*
 * Checks the three decisions behind saving a file from the page: whether the address may start a
 * download, what file name is kept of the suggestion, and which path in the folder is free. Only
 * the last one touches the disk, in a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell/detail/web_window.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

// "localhost.evil" begins with the right host, so the match must include the slash after it. The
// embedded origin's own pages are refused too, as they lack "blob:".
TEST(Downloads, OnlyObjectUrlsOfTheEmbeddedOriginSaveAFile) {
    EXPECT_TRUE(detail::is_page_download("blob:brindlemoor://localhost/6a1f0c2e-4d1b-4a2e-9d8e-1f2a3b4c5d6e"));
    EXPECT_FALSE(detail::is_page_download("blob:brindlemoor://localhost.evil/6a1f"));
    EXPECT_FALSE(detail::is_page_download("blob:https://example.org/6a1f"));
    EXPECT_FALSE(detail::is_page_download("https://example.org/file.md"));
    EXPECT_FALSE(detail::is_page_download("brindlemoor://localhost/index.html"));
}

TEST(Downloads, TheSuggestedNameLosesFoldersControlCharactersAndLeadingDots) {
    struct Case {
        const char* suggested;
        std::string want;
    };
    // "../../.bashrc" loses its folders and then its leading dot. When nothing remains, as with
    // "...", the name becomes "download".
    const Case cases[] = {
        {"Cells and Water - notes.md", "Cells and Water - notes.md"},
        {"../../.bashrc", "bashrc"},
        {"a\\b\\c.md", "c.md"},
        {"line\nbreak\t.md", "linebreak.md"},
        {"...", "download"},
        {"", "download"},
        {"trailing. ", "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(detail::safe_download_name(c.suggested), c.want);
    }
    // A long name is cut at a character boundary.
    std::string long_name;
    // Each é takes two bytes in UTF-8, so the name has 300 bytes and the 200 kept hold 100 whole
    // characters.
    for (int i = 0; i < 150; ++i) long_name += "é";
    const std::string cut = detail::safe_download_name(long_name);
    EXPECT_EQ(cut.size(), 200u);
    EXPECT_EQ(cut, long_name.substr(0, 200));
}

TEST(Downloads, AnExistingFileIsNeverTheDestination) {
    testsupport::TempDir dir;
    const std::filesystem::path folder = dir.path();
    EXPECT_EQ(detail::free_download_path(folder, "Book - notes.md"), folder / "Book - notes.md");
    std::ofstream(folder / "Book - notes.md") << "kept";
    // With the plain name and "(2)" both taken, the search has to go on to "(3)".
    std::ofstream(folder / "Book - notes (2).md") << "kept";
    EXPECT_EQ(detail::free_download_path(folder, "Book - notes.md"), folder / "Book - notes (3).md");
    // A dangling link counts as taken: writing through it would land elsewhere.
    std::filesystem::create_symlink(folder / "nowhere", folder / "link.md");
    EXPECT_EQ(detail::free_download_path(folder, "link.md"), folder / "link (2).md");
}

}  // namespace
}  // namespace app::shell
