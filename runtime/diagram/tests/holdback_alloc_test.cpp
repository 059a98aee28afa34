// Its own binary: it replaces the global operator new to count allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "runtime/diagram/diagram.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(DiagramMarkerHoldback, AllocatesNothingWhileAnAnswerStreamsIn) {
    std::string answer;
    while (answer.size() < 4000) answer += "The left ventricle pumps blood to the body. ";
    answer += "\n@@DIAGRAM {\"t\":\"flow\",\"s\":[\"atria\",\"ventricles\"]}";

    // The count itself works: a direct call cannot be optimised away.
    counting = true;
    ::operator delete(::operator new(8));
    counting = false;
    ASSERT_EQ(allocations.exchange(0), 1u);

    std::size_t spoken = 0;
    counting = true;
    for (std::size_t end = 1; end <= answer.size(); ++end) {
        spoken = std::max(spoken, diagram::diagram_marker_holdback(std::string_view(answer.data(), end)));
    }
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(spoken, answer.find("@@DIAGRAM"));
}

}  // namespace
