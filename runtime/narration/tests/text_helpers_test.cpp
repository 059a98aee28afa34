/*
 * Checks how narration text is cut into chunks, given a token budget and sampled by page, and how
 * a script's diagram is stored. The chunk tests compare sizes and then join the pieces, because
 * cutting must lose nothing. The sample tests read page ordinals back from the headings or compare
 * the whole string. The diagram tests store rows in a library database and swap the web figure
 * lookup for a recorder, which the prefetch thread fills and the test reads under one mutex.
 */
#include "runtime/narration/text_helpers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/narration/figure_lookups.h"
#include "runtime/narration/testing.h"
#include "runtime/narration/tests/library_fixture.h"

namespace narration {
namespace {

std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> out;
    for (const std::string& chunk : chunks) out.push_back(chunk.size());
    return out;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string out;
    for (const std::string& chunk : chunks) out += chunk;
    return out;
}

TEST(TextChunks, CutsAtTwelveThousandBytesOrAtWhiteSpaceBeyondSixThousand) {
    // Offset 5000 is below the 6000-byte floor, so this space is passed over and the cut falls at
    // 12000, leaving 3000.
    std::string space_at_5000(15000, 'x');
    space_at_5000[5000] = ' ';
    // The scan replaces 3000 with 9000 as its last space, and that space then opens the second
    // chunk: 9000 and 6000 bytes.
    std::string space_at_9000(15000, 'x');
    space_at_9000[9000] = ' ';
    space_at_9000[3000] = ' ';
    std::string no_break_space(15000, 'x');  // U+00A0 is white space too
    // Two bytes replace two bytes, so the length stays 15000 and the pieces are 8000 and 7000.
    no_break_space.replace(8000, 2, "\u00A0");

    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"one word of 30000 bytes", std::string(30000, 'a'), {12000, 12000, 6000}},
        {"the only space is at byte 5000", space_at_5000, {12000, 3000}},
        {"the nearest space beyond 6000 wins", space_at_9000, {9000, 6000}},
        {"a space at exactly 6000 is not taken", std::string(6000, 'x') + " " + std::string(8999, 'x'), {12000, 3000}},
        {"Unicode white space", no_break_space, {8000, 7000}},
        {"exactly one chunk", std::string(12000, 'a'), {12000}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> chunks = split_text_chunks(c.text);
        EXPECT_EQ(sizes(chunks), c.sizes);
        EXPECT_EQ(joined(chunks), c.text);
    }
}

TEST(TextChunks, NoChunkEndsInsideACharacter) {
    for (std::string_view letter : {"\u00e9", "\u20ac", "\U0001F600", "\xF0\x9F"}) {
        SCOPED_TRACE(::testing::PrintToString(letter));
        // The single leading byte makes the first limit fall inside a letter: two-byte letters
        // start at odd offsets, so the first chunk ends at 11999; with three bytes it ends at
        // 11998 and with four at 11997.
        std::string text = "a";
        while (text.size() < 40000) text += letter;
        // The boundaries come from the same decoder the splitter uses, so the incomplete sequence
        // is judged by the steps next_scalar takes over it.
        std::set<std::size_t> starts;
        for (std::size_t pos = 0; pos < text.size(); base::text::next_scalar(text, pos)) starts.insert(pos);

        const std::vector<std::string> chunks = split_text_chunks(text);
        EXPECT_EQ(joined(chunks), text);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_TRUE(starts.contains(offset)) << offset;
            EXPECT_LE(chunks[i].size(), text_chunk_bytes);
            // A character has at most four bytes, so keeping it whole costs a chunk at most three.
            // The last chunk is the remainder and has no lower bound.
            if (i + 1 < chunks.size()) {
                EXPECT_GT(chunks[i].size(), text_chunk_bytes - 4);
            }
            offset += chunks[i].size();
        }
    }
}

TEST(TextChunks, OutlineChunksHalveASingleChunk) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> chunks;
    };
    // The cut is the last character start at or before half the byte length. Three two-byte
    // letters have their half at 3, so the cut is 2. The emoji row has its half at 2 and no start
    // after 0 up to there, so the first letter's end, 4, is used.
    const Case cases[] = {
        {"two letters", "ab", {"a", "b"}},
        {"one letter", "a", {"a"}},
        {"empty", "", {}},
        {"halves at a character start", "\u00e9\u00e9\u00e9", {"\u00e9", "\u00e9\u00e9"}},
        {"a long first letter ends the first half", "\U0001F600a", {"\U0001F600", "a"}},
        {"odd length", "abcde", {"ab", "cde"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outline_text_chunks(c.text), c.chunks);
    }
    // 15000 bytes already give two chunks, so no halving follows.
    const std::string long_text(15000, 'q');
    EXPECT_EQ(outline_text_chunks(long_text), split_text_chunks(long_text));
}

TEST(TextChunks, SectionTokenBudget) {
    struct Case {
        std::size_t chars;
        std::uint32_t budget;
    };
    // The budget is a third of the characters, rounded down and held between 800 and 4600, plus
    // 1400. 2402 still gives 800 and so 2200, 2403 gives 801, and from 13800 on the result stays
    // at 6000.
    const Case cases[] = {{0, 2200}, {2400, 2200}, {2402, 2200}, {2403, 2201}, {6000, 3400}, {13800, 6000}, {30000, 6000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        EXPECT_EQ(section_token_budget(std::string(c.chars, 'w')), c.budget);
    }
    // Characters, not bytes.
    std::string accents;
    // These letters take 12000 bytes; a count by bytes would give 4000 + 1400 = 5400.
    for (int i = 0; i < 6000; ++i) accents += "\u00e9";
    EXPECT_EQ(section_token_budget(accents), 3400u);
}

std::vector<store::BookPage> numbered_pages(std::size_t count) {
    std::vector<store::BookPage> pages;
    // Ordinals start at 1 but the texts count from 0, so ordinal 2 holds "text 1".
    for (std::size_t i = 0; i < count; ++i)
        pages.push_back({static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(i + 1), "text " + std::to_string(i)});
    return pages;
}

// The page ordinals of a sample's entries, in order.
std::vector<std::int64_t> sampled(const std::string& sample) {
    std::vector<std::int64_t> ordinals;
    // stoll stops at the closing bracket, and 6 is the length of "[Page ". Page texts must not
    // contain that prefix, or they would be read as entries.
    for (std::size_t at = sample.find("[Page "); at != std::string::npos; at = sample.find("[Page ", at + 1))
        ordinals.push_back(std::stoll(sample.substr(at + 6)));
    return ordinals;
}

TEST(DocumentSample, KeepsTheFirstMiddleAndLastPages) {
    // Without ordinals 2 and 3, 14 pages are kept: too many to take whole, too few for middle
    // samples. The first four kept are therefore 1, 4, 5 and 6, followed by the last two.
    std::vector<store::BookPage> fourteen = numbered_pages(16);
    fourteen[1].text = "  [no text] ";  // pages without text are not counted
    fourteen[2].text = "\n";
    EXPECT_EQ(sampled(document_sample(fourteen, 32000)), (std::vector<std::int64_t>{1, 4, 5, 6, 15, 16}));

    // 30 kept pages: h = 2, middle indexes 6, 8, ..., 24 (ordinals one more).
    EXPECT_EQ(sampled(document_sample(numbered_pages(30), 32000)),
              (std::vector<std::int64_t>{1, 2, 3, 4, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 29, 30}));

    // Twelve or fewer: every page, whole.
    std::vector<store::BookPage> few = numbered_pages(2);
    // 5000 characters exceed the edge limit of 2000, so an uncut entry shows that short books have
    // no limit per page.
    few[0].text = std::string(5000, 'a');
    EXPECT_EQ(document_sample(few, 32000), "[Page 1]\n" + std::string(5000, 'a') + "\n\n[Page 2]\ntext 1\n\n");
    EXPECT_EQ(document_sample({}, 32000), "");
}

TEST(DocumentSample, CutsEntriesAndTheWholeByCharacters) {
    std::vector<store::BookPage> pages = numbered_pages(20);
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "\u00e9";
    for (store::BookPage& page : pages) page.text = long_text;
    const std::string edge = base::text::take_chars(long_text, 2000);
    const std::string middle = base::text::take_chars(long_text, 1500);

    // h = 1: the middle samples are indexes 5 to 14.
    std::string expected;
    auto entry = [&](int ordinal, const std::string& text) {
        expected += "[Page " + std::to_string(ordinal) + "]\n" + text + "\n\n";
    };
    // Ordinals 5 and 16 to 18 are left out, because their indexes 4 and 15 to 17 lie between the
    // edges and the middle samples.
    for (int ordinal = 1; ordinal <= 4; ++ordinal) entry(ordinal, edge);
    for (int ordinal = 6; ordinal <= 15; ++ordinal) entry(ordinal, middle);
    entry(19, edge);
    entry(20, edge);
    EXPECT_EQ(document_sample(pages, 100000), expected);

    // Headings count towards the limit: "[Page 1]" and its newline take 9 characters, which leaves
    // 992 letters and 1993 bytes in all.
    const std::string cut = document_sample(pages, 1001);
    EXPECT_EQ(cut, base::text::take_chars(expected, 1001));
    EXPECT_TRUE(base::text::is_valid_utf8(cut));
}

// Web figure searches the prefetch thread makes, in order.
struct RecordedSearches {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::filesystem::path, std::string>> calls;
};

// Gives each test a book of two pages and a web figure lookup that only records its arguments.
class ScriptDiagrams : public narration_test::Library {
protected:
    void SetUp() override {
        Library::SetUp();
        book = add_book({std::string(narration_test::english_page), std::string(narration_test::english_page)});
        // The lambda owns a share of the record, so a detached prefetch that outlasts the test
        // still writes to live memory.
        set_figure_lookups({.search_web_figure = [searches = searches](const std::filesystem::path& folder,
                                                                         std::string_view query) {
            std::lock_guard lock(searches->mutex);
            searches->calls.emplace_back(folder, std::string(query));
            searches->changed.notify_all();
        }});
    }
    void TearDown() override { set_figure_lookups({}); }

    std::vector<store::PageDiagram> stored() {
        auto rows = store::list_page_diagrams(*db, book, 1, 2);
        EXPECT_TRUE(rows) << rows.error().render();
        return rows ? *rows : std::vector<store::PageDiagram>{};
    }

    std::int64_t book = 0;
    std::shared_ptr<RecordedSearches> searches = std::make_shared<RecordedSearches>();
    const std::vector<std::string> sentences = {"Blood leaves the heart.", "The heart pumps blood to the lungs.",
                                                "Valves keep it moving."};
};

TEST_F(ScriptDiagrams, AFigureWithAQueryIsStoredAndPrefetchedOnlyWithAFolder) {
    const std::string figure = R"({"t":"figure","q":"human heart","a":"heart pumps blood"})";
    // Only the difference counts, since earlier tests may have started threads too.
    const std::size_t started = testing::detached_threads_started();
    store_script_diagram(*db, book, 1, "casual", sentences, figure, std::nullopt);
    EXPECT_EQ(testing::detached_threads_started(), started) << "no folder, no prefetch";

    std::vector<store::PageDiagram> rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].page, 1);
    EXPECT_EQ(rows[0].source, "script");
    EXPECT_EQ(rows[0].mode, "casual");
    EXPECT_EQ(rows[0].sentence_index, 1);
    EXPECT_EQ(rows[0].anchor, "heart pumps blood");
    // The short keys t, q and a come back as type, query and anchor.
    EXPECT_EQ(rows[0].spec, R"({"anchor":"heart pumps blood","query":"human heart","type":"figure"})");

    store_script_diagram(*db, book, 1, "casual", sentences, figure, dir / "figures" / "web");
    std::unique_lock lock(searches->mutex);
    // The predicate also covers a lookup that finished before the wait began. The lock is still
    // held while calls is compared.
    ASSERT_TRUE(searches->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !searches->calls.empty(); }));
    EXPECT_EQ(searches->calls, (std::vector<std::pair<std::filesystem::path, std::string>>{
                                   {dir / "figures" / "web", "human heart"}}));
    lock.unlock();
    EXPECT_EQ(stored().size(), 1u) << "the second store replaced the first";
}

TEST_F(ScriptDiagrams, WithoutAUsableDiagramTheOldOneIsOnlyRemoved) {
    const std::string chart = R"({"t":"chart","title":"Flow","labels":["a","b"],"values":[1,2]})";
    for (std::optional<std::string> diagram :
         {std::optional<std::string>(R"({"t":"chart",)"), std::optional<std::string>(R"({"t":"nonsense"})"),
          std::optional<std::string>(std::nullopt), std::optional<std::string>("[1,2]")}) {
        SCOPED_TRACE(diagram.value_or("none"));
        store_script_diagram(*db, book, 2, "casual", sentences, chart, std::nullopt);
        ASSERT_EQ(stored().size(), 1u);
        const std::size_t started = testing::detached_threads_started();
        // A folder is given here, so it is the missing query that keeps the thread count
        // unchanged.
        store_script_diagram(*db, book, 2, "casual", sentences, diagram, dir / "figures");
        EXPECT_TRUE(stored().empty());
        EXPECT_EQ(testing::detached_threads_started(), started);
    }
    // Another mode's diagram stays.
    store_script_diagram(*db, book, 2, "casual", sentences, chart, std::nullopt);
    store_script_diagram(*db, book, 2, "deep", sentences, std::nullopt, std::nullopt);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ScriptDiagrams, TheAnchorChoosesTheSentence) {
    struct Case {
        const char* anchor;
        std::optional<std::int64_t> index;
    };
    const Case cases[] = {
        {"blood leaves", 0},
        {"Valves keep it moving", 2},
        {"heart", 0},  // the earliest of equal shares
        {"lungs pump air out", std::nullopt},  // a quarter of the words
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anchor);
        std::string spec = R"({"t":"chart","labels":["a","b"],"values":[1,2],"anchor":)";
        base::json::write_string(spec, c.anchor);
        spec += "}";
        store_script_diagram(*db, book, 1, "casual", sentences, spec, std::nullopt);
        std::vector<store::PageDiagram> rows = stored();
        // Each round replaces the row of the round before, and an anchor that matches no sentence
        // still leaves a stored diagram.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].sentence_index, c.index);
    }
}

}  // namespace
}  // namespace narration
