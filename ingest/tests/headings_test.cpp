/*
 * Checks the recognition of single heading lines and the text helpers for trimming, title casing
 * and splitting into words and pages. match_heading_line gets a line and the one after it, and
 * yields a kind, a normalised number and a display title, or nothing. The tables and direct calls
 * fix the exact edges: what a following line may lend, which characters each trim removes, and
 * where a page is cut.
 */
#include "ingest/detail/headings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ingest/detail/text_helpers.h"

using namespace ingest::detail;

TEST(HeadingLine, RecognisesHeadingsInFourLanguages) {
    struct Row {
        const char* name;
        std::string line;
        std::string next;
        bool matches;
        // The defaults let rows that expect no match leave these fields out; the loop never
        // compares them.
        std::string kind = "";
        std::string number = "";
        std::string title = "";
    };
    // The next line lends a title only if the heading has none, and only if it does not look like
    // a sentence, a numbered item or another heading. That last check goes by prefix, so "Partial
    // derivatives" is refused because it begins with "Part". In "Chapter: Introduction" the word
    // after the colon is taken as the number, which leaves the title open for "Basics".
    const Row rows[] = {
        {"own title ignores next line", "Chapter 3: Motion in a Plane", "Vectors", true, "chapter", "3", "Chapter 3: Motion in a Plane"},
        {"roman number borrows next line", "CHAPTER IV", "The Periodic Table", true, "chapter", "iv", "CHAPTER IV: The Periodic Table"},
        {"next line with a sentence mark", "Unit 2", "Read the passage below.", true, "unit", "2", "Unit 2"},
        {"next line starting with a digit", "Unit 2", "12 Exercises", true, "unit", "2", "Unit 2"},
        {"next line starting with a heading word", "Unit 2", "Lesson 1 Plants", true, "unit", "2", "Unit 2"},
        {"next line prefix test", "Unit 2", "Partial derivatives", true, "unit", "2", "Unit 2"},
        {"number word", "Lesson Three - Water", "", true, "lesson", "three", "Lesson Three - Water"},
        {"colon separator without number", "Chapter: Introduction", "Basics", true, "chapter", "introduction", "Chapter: Introduction: Basics"},
        {"word after whitespace is no number", "Chapter Summary", "", false},
        {"word alone", "Chapter", "", false},
        {"plural", "Chapters 1-3", "", false},
        {"parte through its own row", "Parte 2", "", true, "part", "2", "Parte 2"},
        {"partie", "Partie II", "", true, "part", "ii", "Partie II"},
        {"stars are heading marks", "**Chapter 5**", "", true, "chapter", "5", "Chapter 5"},
        {"hash then blank", "# Chapter 5", "", false},
        {"hash glued", "#Chapter 2: Waves", "", true, "chapter", "2", "Chapter 2: Waves"},
        {"decimal number", "Chapter 1.2 Vectors", "", true, "chapter", "1.2", "Chapter 1.2 Vectors"},
        {"trailing dot", "Chapter 3.", "", true, "chapter", "3", "Chapter 3"},
        {"letter in parentheses", "Chapter (a)", "", false},
        {"hindi", "अध्याय 4 प्रकाश", "", true, "chapter", "4", "अध्याय 4 प्रकाश"},
        {"hindi lesson", "पाठ 2", "", true, "lesson", "2", "पाठ 2"},
        {"spanish", "Capítulo 7 La luz", "", true, "chapter", "7", "Capítulo 7 La luz"},
        {"french accented", "Unité 3", "Les plantes", true, "unit", "3", "Unité 3: Les plantes"},
        {"whitespace runs collapse", "  Chapter\t 6   Heat ", "", true, "chapter", "6", "Chapter 6 Heat"},
        {"module word", "MÓDULO 2", "", true, "module", "2", "MÓDULO 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto match = match_heading_line(row.line, row.next);
        ASSERT_EQ(match.has_value(), row.matches);
        // The assertion before this has already confirmed that a missing match was expected.
        if (!match) continue;
        EXPECT_EQ(match->kind, row.kind);
        EXPECT_EQ(match->number, row.number);
        EXPECT_EQ(match->title, row.title);
    }
}

TEST(HeadingLine, LengthLimitIsInBytes) {
    // "Chapter 1 " is 10 bytes, so 139 more give 149, the longest length accepted here. One
    // further byte makes 150 and is refused.
    std::string line = "Chapter 1 " + std::string(139, 'x');  // 149 bytes
    EXPECT_TRUE(match_heading_line(line, ""));
    EXPECT_FALSE(match_heading_line(line + "x", ""));
    std::string hindi = "अध्याय 1 ";
    while (hindi.size() < 150) hindi += "क";
    // The Hindi start takes 21 bytes and each added letter 3, so the loop stops at exactly 150
    // bytes. That is only 52 code points, so a limit counted in characters would let the line
    // through.
    EXPECT_FALSE(match_heading_line(hindi, ""));
}

TEST(HeadingWords, ContentsAndSectionWordsCompareExactly) {
    // The words are compared as given, without case folding, so a caller has to lower the case
    // first. Accents and the hyphen must match as well.
    EXPECT_TRUE(is_contents_heading("contents"));
    EXPECT_FALSE(is_contents_heading("Contents"));
    EXPECT_FALSE(is_contents_heading(""));
    EXPECT_FALSE(is_section_word(""));
    EXPECT_FALSE(starts_with_heading_word(""));
    EXPECT_FALSE(match_heading_line("", ""));
    EXPECT_TRUE(is_contents_heading("विषय-सूची"));
    EXPECT_TRUE(is_contents_heading("table des matières"));
    EXPECT_TRUE(is_section_word("sección"));
    EXPECT_FALSE(is_section_word("módulo"));
    EXPECT_FALSE(is_section_word("भाग"));
}

TEST(TextHelpers, TrimsRemoveOnlyTheirOwnCharacters) {
    // Marks go from both ends, but the blank behind the hashes is not a mark and stays.
    EXPECT_EQ(trim_heading_marks("## Chapter 1:"), " Chapter 1");
    // This trim works on the front only, so the closing hyphen remains.
    EXPECT_EQ(trim_heading_lead(" - : Introduction -"), "Introduction -");
    EXPECT_EQ(trim_trailing_punct("Motion, Force.:"), "Motion, Force");
    EXPECT_EQ(trim_page_token("(12–15)"), "12–15");
    EXPECT_EQ(trim_to_ascii_alnum("12."), "12");
    EXPECT_EQ(trim_to_alnum_or_dot("(fig.)"), "fig.");
    EXPECT_EQ(trim_to_legacy_word("\"d'k\","), "d'k");
    EXPECT_EQ(trim_heading_marks("#*-.:"), "");
    // The end is trimmed backwards where the bytes allow; ill-formed bytes are read as U+FFFD going
    // forward, which some trims remove and others keep.
    EXPECT_EQ(trim_to_alnum_or_dot("fig.\x80)\xE2\x82"), "fig.");
    // The cut-off sequence E2 82 reads as U+FFFD, which is no heading mark. It stops the trim
    // after the two colons, and its bytes stay as they were.
    EXPECT_EQ(trim_heading_marks("Unit 1\xE2\x82::"), "Unit 1\xE2\x82");
    EXPECT_EQ(trim_page_token("12\u201315)\u2014\xC2"), "12\u201315");
    // U+0966 is the Devanagari digit zero, so it counts as alphanumeric and ends the trim.
    EXPECT_EQ(trim_to_alnum_or_dot("\u0966\u00B7\u3000"), "\u0966");
}

TEST(TextHelpers, TitleCasing) {
    // Small words such as "to" and "of" go to lower case except at the start, as "Of Mice and Men"
    // shows. Runs of blanks shrink to one.
    EXPECT_EQ(title_case_words("INTRODUCTION TO THE LAWS OF MOTION"), "Introduction to the Laws of Motion");
    EXPECT_EQ(title_case_words("OF MICE AND MEN"), "Of Mice and Men");
    EXPECT_EQ(title_case_words("a tale of  TWO cities"), "A Tale of Two Cities");
    EXPECT_EQ(title_case_words(""), "");
    // The capital form of ß is two letters, so the result is longer than the input.
    EXPECT_EQ(title_case_words("ßIG ÉTÉ"), "SSig Été");
    // Here the first word has no exception, so "THE" becomes "the", and double blanks are kept.
    EXPECT_EQ(title_case_caps("THE LAWS OF MOTION"), "the Laws of Motion");
    EXPECT_EQ(title_case_caps("A TALE"), "A Tale");
    EXPECT_EQ(title_case_caps("THE  LIVING WORLD"), "the  Living World");
}

TEST(TextHelpers, WordListsAndPages) {
    // A word is dropped only if it is a number as a whole: "12." keeps its dot and stays, and so
    // does "iv".
    EXPECT_EQ(words_without_numbers("Page 12 of 2024 iv 12."), (std::vector<std::string_view>{"Page", "of", "iv", "12."}));
    // Words need at least one letter or digit in any script to stay; punctuation attached to them
    // is not removed.
    EXPECT_EQ(alphanumeric_words("— a, — 42 ... ३"), (std::vector<std::string_view>{"a,", "42", "३"}));
    // 801 words between runs of assorted White_Space, the last page holding one.
    std::string text = "\u3000 ";
    for (int i = 0; i < 801; ++i) text += (i % 3 == 0 ? "w\n\t" : i % 3 == 1 ? "w\u00A0" : "w  ");
    auto cut = cut_word_pages(text, 400);
    ASSERT_EQ(cut.pages.size(), 3u);
    EXPECT_EQ(cut.pages[2], (std::pair<std::string, std::uint64_t>{"w", 3}));
    // 400 one-letter words joined by 399 single blanks make 799 bytes, whatever whitespace stood
    // between them in the text.
    EXPECT_EQ(cut.pages[0].first.size(), 799u);
    EXPECT_EQ(cut.pages[0].first, cut.pages[1].first);
    // The places of the 400th and the 800th word in the text.
    ASSERT_EQ(cut.last_word_offsets.size(), 2u);
    for (std::size_t full = 0; full < 2; ++full) {
        const std::size_t at = cut.last_word_offsets[full];
        EXPECT_EQ(text[at], 'w');
        // The offsets point into the original text, not into a page: 399 words come before the
        // first and 799 before the second.
        EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), 'w'), 400 * (full + 1) - 1);
    }
    EXPECT_TRUE(cut_word_pages(" \n\u2003", 400).pages.empty());
}
