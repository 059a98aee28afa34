// The speech data generator: two runs give the same bytes. The quick mode covers every step on a slice
// of each word list. Its own binary, so that ctest knows it runs several processes at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace {

// Four processes each, both runs side by side: what ctest reserves for this test.
TEST(SpeechDataGenerator, IsDeterministic) {
    testsupport::TempDir dir;
    const auto generate = [&](const std::string& run) {
        const std::string command = std::string(TTS_GENERATOR_PYTHON) + " " + TTS_GENERATOR +
                                    " --quick --no-cache --jobs 4 --out " + (dir / run).string() + " > " +
                                    (dir / (run + ".log")).string() + " 2>&1";
        return std::pair{command, std::system(command.c_str())};
    };
    auto first = std::async(std::launch::async, generate, "first");
    auto second = std::async(std::launch::async, generate, "second");
    for (auto* run : {&first, &second}) {
        const auto [command, status] = run->get();
        ASSERT_EQ(status, 0) << command;
    }
    for (const char* name : {"voice_model_config.json", "us_lexicon.txt", "gb_lexicon.txt", "pronunciation_data.json.gz",
                             "pronunciation_model.onnx", "pronunciation_holdout.tsv"}) {
        SCOPED_TRACE(name);
        auto one = base::read_file(dir / "first" / name);
        auto two = base::read_file(dir / "second" / name);
        ASSERT_TRUE(one && two);
        EXPECT_FALSE(one->empty());
        EXPECT_EQ(*one, *two);
    }
}

}  // namespace
