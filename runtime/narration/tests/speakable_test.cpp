#include "runtime/narration/speakable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/narration/teaching.h"
#include "tts/text_front_end.h"

namespace narration {
namespace {

// Compares the running split with a split of the whole speakable prefix after every piece.
void expect_whole_prefix_split(const std::vector<std::string>& pieces) {
    SpeakableSentences speakable;
    std::string script;
    for (const std::string& piece : pieces) {
        script += piece;
        speakable.update(script);
        const std::size_t safe = teaching_notes_safe_len(script);
        ASSERT_EQ(speakable.speakable_length(), safe) << "after \"" << script << "\"";
        const std::vector<std::string> whole = tts::split_sentences(std::string_view(script).substr(0, safe));
        ASSERT_EQ(speakable.count(), whole.size()) << "after \"" << script << "\"";
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_EQ(speakable.at(i), whole[i]) << "sentence " << i << " after \"" << script << "\"";
    }
}

// Cuts a text into pieces of 1 to `longest` bytes, through characters as well as between them.
std::vector<std::string> cut(const std::string& text, std::mt19937& random, int longest) {
    std::vector<std::string> pieces;
    std::uniform_int_distribution<int> length(1, longest);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length(random)), text.size() - at);
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    return pieces;
}

TEST(SpeakableSentences, MatchWhatTheWholePrefixSplitGivesAfterEveryPiece) {
    // Everything the splitter looks ahead for: abbreviations, initials, references, numbers, quotes
    // closing and opening, dandas between digits, long white space, lower-case and accented
    // followers, markers whole and partial, and a bare "@".
    const std::vector<std::string> blocks = {
        "Hello there. ", "Dr. Smith came. ", "e.g. this one. ", "See Fig. 3 now. ", "J. R. R. Tolkien wrote. ",
        "He said \"Go.\" Then left. ", "She said \xE2\x80\x9CStop.\xE2\x80\x9D ", "It was 3.14 exactly. ",
        "\xE0\xA4\xAD\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4 \xE0\xA4\x8F\xE0\xA4\x95 \xE0\xA4\xA6\xE0\xA5\x87\xE0\xA4\xB6 "
        "\xE0\xA4\xB9\xE0\xA5\x88\xE0\xA5\xA4 ",
        "1\xE0\xA5\xA4" "2 ", "Wait!              ", "Why?\n\n", "etc. And ", "U.S. Army ", "no. 5 ", "a.m. Next ",
        "Mr.", ".", "!", "\"", "\xE2\x80\x9D", "x", "\t", "              ", "went home. \xC3\xA9tait ", "@",
        "mail me @ home. ", "@@TEACH", "\xC3\xA9", "END. ", "y. z"};
    const std::vector<std::string> markers = {"@@TEACHING_NOTES plan. Two. ", "@@DIAGRAM {\"t\":\"flow\"}\nMore. "};

    std::mt19937 random(20240607);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::uniform_int_distribution<std::size_t> pick(0, blocks.size() - 1);
        std::uniform_int_distribution<int> length(5, 60);
        const int count = length(random);
        for (int i = 0; i < count; ++i) {
            text += blocks[pick(random)];
            if (random() % 40 == 0) text += markers[random() % markers.size()];
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expect_whole_prefix_split(cut(text, random, round % 3 == 0 ? 1 : 9));
        if (HasFatalFailure()) return;
    }
}

TEST(SpeakableSentences, ANextSentenceOfStrayBytesBeginsAfterTheWholeSpaceBeforeIt) {
    // U+2008 is white space, and the stray continuation bytes after it are the next sentence; a search
    // for that sentence's first byte would find one inside the space.
    const std::string text = "One. Two.\xE2\x80\x88\x80\x9D";
    std::vector<std::string> bytes;
    for (const char c : text) bytes.emplace_back(1, c);
    expect_whole_prefix_split(bytes);
}

TEST(SpeakableSentences, HoldBackMarkersWhileTheyArrive) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        std::size_t speakable;
        std::size_t sentences;
    };
    const std::vector<Row> rows = {
        {"a marker arriving in three pieces", {"Hello there. This is", " fine. @@TEACH", "ING_NOTES plan. More words."}, 27, 2},
        {"a diagram line in the middle", {"One. Two. @@DIAG", "RAM {}\nThree. Four. Five."}, 10, 2},
        {"an at sign that begins no marker", {"Mail me @", " home. Then more"}, 25, 2},
        {"nothing yet", {""}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SpeakableSentences speakable;
        std::string script;
        for (const std::string& piece : row.pieces) speakable.update(script += piece);
        EXPECT_EQ(speakable.speakable_length(), row.speakable);
        EXPECT_EQ(speakable.count(), row.sentences);
        expect_whole_prefix_split(row.pieces);
    }
}

}  // namespace
}  // namespace narration
