// Its own binary: it counts allocations through a replaced global operator new.
#include <gtest/gtest.h>

#include "runtime/diagram/diagram.h"
#include "runtime/diagram/tests/allocation_counter.h"

namespace {

TEST(DiagramMarkerHoldback, AllocatesNothingWhileAnAnswerStreamsIn) {
    std::string answer;
    while (answer.size() < 4000) answer += "The left ventricle pumps blood to the body. ";
    answer += "\n@@DIAGRAM {\"t\":\"flow\",\"s\":[\"atria\",\"ventricles\"]}";

    // The count itself works: a direct call cannot be optimised away.
    diagram::testing::start_counting_allocations();
    ::operator delete(::operator new(8));
    ASSERT_EQ(diagram::testing::stop_counting_allocations(), 1u);

    std::size_t spoken = 0;
    diagram::testing::start_counting_allocations();
    for (std::size_t end = 1; end <= answer.size(); ++end) {
        spoken = std::max(spoken, diagram::diagram_marker_holdback(std::string_view(answer.data(), end)));
    }
    EXPECT_EQ(diagram::testing::stop_counting_allocations(), 0u);
    EXPECT_EQ(spoken, answer.find("@@DIAGRAM"));
}

}  // namespace
