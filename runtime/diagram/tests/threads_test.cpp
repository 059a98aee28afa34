/*
 * Runs one corpus through normalise_all on a single thread, then on sixteen at once, and expects
 * equal bytes. The single-thread text is the reference and is checked for gaps before any thread
 * starts.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"
#include "runtime/diagram/tests/corpus.h"

namespace {

// Each text through the whole path a caller takes: split, parse, normalise, write.
std::string normalise_all(const std::vector<std::string>& objects) {
    std::string out;
    for (const std::string& object : objects) {
        const auto split = diagram::split_diagram_marker("Some words.\n@@DIAGRAM " + object);
        // A text without an object adds nothing, not even a line break, while one that fails to
        // parse leaves an empty line.
        if (!split.object) continue;
        if (auto spec = diagram::parse_diagram_json(*split.object)) out += spec->dump();
        out += '\n';
    }
    return out;
}

TEST(Concurrency, SixteenThreadsWriteTheSameBytesAsOne) {
    const std::vector<std::string> corpus = diagram::testing::sample_marker_objects(420);
    const std::string expected = normalise_all(corpus);
    // Every kind survives, so the comparison covers all 21 rules.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 420);
    ASSERT_EQ(expected.find("\n\n"), std::string::npos);

    // Sized before the threads start, so each writes its own element without a lock.
    std::vector<std::string> results(16);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] { results[t] = normalise_all(corpus); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
