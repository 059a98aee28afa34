/*
 * Checks the debug log that narration code appends to: where the file lands, how a line is
 * stamped, and which file system states make a line vanish without an error. The log sits in the
 * parent of the audio folder, so the tests vary the audio path and then look beside it. Each line
 * is written with a fixed clock, which makes the expected bytes exact.
 */
#include "runtime/narration/narration_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/testsupport.h"

namespace narration {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Captures the seconds by value, so the clock stays valid after the call and gives the same
// instant however often it is asked.
WallClock clock_at(std::int64_t unix_seconds) {
    return [unix_seconds] { return system_clock::time_point(seconds(unix_seconds)); };
}

// A file that cannot be opened reads as an empty string, so a log that was never written shows up
// as a mismatch, not an exception.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(NarrationLog, AppendsOneLineBesideTheAudioFolder) {
    testsupport::TempDir dir;
    const auto audio = dir / "audio";
    append_debug_log(audio, "cache hit: book 3 page 12 mode casual", clock_at(86400));
    // The trailing separator must not shift the parent by one level: this line belongs in the same
    // log as the first.
    append_debug_log(audio / "", "cache miss -> API request: book 3 page 13 mode casual", clock_at(86401));
    // Times before 1970 are clamped, so -5 is stamped as 0.
    append_debug_log(audio, "before the epoch", clock_at(-5));
    EXPECT_EQ(read(dir / "brindlemoor.log"), "86400 cache hit: book 3 page 12 mode casual\n"
                                             "86401 cache miss -> API request: book 3 page 13 mode casual\n"
                                             "0 before the epoch\n");
    EXPECT_FALSE(std::filesystem::exists(audio));
}

TEST(NarrationLog, NeverFailsItsCaller) {
    testsupport::TempDir dir;
    // An audio root without a parent folder: nothing is written, not even beside the working folder.
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back before anything is
    // asserted.
    std::filesystem::current_path(dir.path());
    append_debug_log("audio", "lost", clock_at(1));
    append_debug_log("/", "lost", clock_at(1));
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(narration_log_path("audio"), std::filesystem::path());
    EXPECT_EQ(narration_log_path("/data/audio/"), std::filesystem::path("/data/brindlemoor.log"));

    // A folder that does not exist is not created.
    append_debug_log(dir / "missing" / "audio", "lost", clock_at(1));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A FIFO under the log's name neither blocks nor receives the line; a folder there is left alone.
    const auto fifo_root = dir / "fifo";
    std::filesystem::create_directories(fifo_root);
    // Nothing reads this FIFO, so a plain blocking open for writing would hang the test here.
    ASSERT_EQ(::mkfifo((fifo_root / "brindlemoor.log").c_str(), 0600), 0);
    append_debug_log(fifo_root / "audio", "lost", clock_at(1));
    const auto folder_root = dir / "folder";
    std::filesystem::create_directories(folder_root / "brindlemoor.log");
    append_debug_log(folder_root / "audio", "lost", clock_at(1));
    EXPECT_TRUE(std::filesystem::is_directory(folder_root / "brindlemoor.log"));
}

}  // namespace
}  // namespace narration
