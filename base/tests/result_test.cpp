/*
 * Shows how errors travel through Result: a function fails, TRY returns that failure from its
 * caller, and context is wrapped around it on the way up. Rendering then lists the messages from
 * the outermost to the original cause.
 */
#include "base/result.h"

#include <gtest/gtest.h>

using base::Error;
using base::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return base::fail("The value must be positive.");
    return v;
}

Result<int> doubled(int v) {
    // The context is added before TRY looks at the result, so the caller receives the wrapped
    // error; a success passes through unchanged.
    int x = TRY(base::with_context(parse_positive(v), "Could not double the value."));
    return x * 2;
}

Result<void> check(int v) {
    // The value is dropped and just the error moves on, from a Result<int> into a Result<void>.
    TRY(parse_positive(v));
    return base::ok();
}

}  // namespace

TEST(Result, TryPassesValuesAndErrorsUp) {
    EXPECT_EQ(*doubled(4), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "Could not double the value.: The value must be positive.");
    EXPECT_TRUE(check(1));
    EXPECT_EQ(check(0).error().message, "The value must be positive.");
}

TEST(Result, RenderJoinsCausesOutermostFirstAndKeepsCode) {
    Error inner = Error("disk full").with_code(28);
    Error outer = inner.wrapped("Could not save the note.").wrapped("Could not finish the lesson.");
    EXPECT_EQ(outer.render(), "Could not finish the lesson.: Could not save the note.: disk full");
    // The code was set on the innermost error and must survive both wrappings.
    EXPECT_EQ(outer.code, 28);
    EXPECT_EQ(Error("alone").render(), "alone");
}
