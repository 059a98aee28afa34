/*
 * Exercises the Regex wrapper: matching over Unicode text, replacement templates, splitting, error
 * reporting and use from several threads. Patterns written in the code go through the constructor,
 * while compile returns a result that can hold an error. Bad input is expected to come back as an
 * error or a failed match.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <thread>

using base::Regex;

TEST(Regex, UnicodeClassesAndAsciiClasses) {
    Regex word(R"(^\w+$)");
    EXPECT_TRUE(word.is_match("café"));
    EXPECT_TRUE(word.is_match("ναι"));
    // This PCRE2 leaves combining marks out of \w; patterns that need them add \p{M}.
    EXPECT_FALSE(word.is_match("नमस्ते"));
    EXPECT_TRUE(Regex(R"(^[\w\p{M}]+$)").is_match("नमस्ते"));
    Regex ascii("^[A-Za-z0-9]+$");
    EXPECT_FALSE(ascii.is_match("café"));
    Regex ci("hello", base::RegexFlags::CaseInsensitive);
    // HÉLLO does not match, since ignoring case does not ignore accents; the final HELLO does.
    EXPECT_TRUE(ci.is_match("Say HÉLLO? no: HELLO"));
}

TEST(Regex, ReplacementExpandsGroups) {
    // A named group also has a number, so y is group 1 and the month is group 2.
    Regex date(R"((?<y>\d{4})-(\d{2}))");
    struct Row {
        const char* name;
        const char* replacement;
        const char* expected;
    };
    const Row rows[] = {
        {"numbered", "$2/$1", "on 05/2024 and 06/2025"},
        {"braced", "${2}x", "on 05x and 06x"},
        {"named", "$y", "on 2024 and 2025"},
        {"dollar", "$$", "on $ and $"},
        {"unknown group is empty", "[$9]", "on [] and []"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(date.replace_all("on 2024-05 and 2025-06", row.replacement), row.expected);
    }
    EXPECT_EQ(date.replace_first("2024-05 2025-06", "X"), "X 2025-06");
}

TEST(Regex, EmptyMatchesAdvanceByScalar) {
    Regex empty("x*");
    // The empty pattern matches before a, between the letters and at the end, but not between the
    // two bytes of é, which would split the character.
    EXPECT_EQ(empty.replace_all("aé", "-"), "-a-é-");
    auto parts = Regex(R"(\s*,\s*)").split("a , b,c");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], "c");
}

TEST(Regex, BadPatternsAndBadSubjectsAreErrorsNotCrashes) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "The pattern could not be compiled.");
    Regex any(".");
    // The dot would match one valid character, but a lone 0xFF is not UTF-8, so the answer is no
    // match.
    EXPECT_FALSE(any.is_match("\xFF"));
}

TEST(Regex, SharedAcrossThreads) {
    Regex digits(R"(\d+)");
    std::vector<std::thread> threads;
    // Eight threads add to this counter at once, so it has to be atomic. The subject holds three
    // runs of digits, giving 3 matches per call.
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) found += static_cast<int>(digits.find_all("a1b22c333").size());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(found.load(), 8 * 200 * 3);
}
