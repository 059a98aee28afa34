// The tool runner, run against small shell scripts standing in for the tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "ingest/bundled_ocr.h"
#include "scan_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;

// The text is run by sh -c, so `$$` in it is the pid of the very child the runner started. Fields
// not named here keep their defaults, among them the time limit.
ingest::ToolCommand script(std::string text) { return {.program = "/bin/sh", .arguments = {"-c", std::move(text)}}; }

// Must stay equal, letter for letter, to the text run_tool_process returns when the limit has
// passed.
constexpr const char* timed_out = "Page recognition timed out. Please retry this page.";

// Output on standard error alone is no failure: with exit code 0 it is handed back beside the
// standard output.
TEST(ToolRunner, SucceedsOnExitZeroAndKeepsWhatTheToolWroteToBothStreams) {
    auto out = ingest::run_tool_process(script("printf 'page 12\\n'; printf 'a warning' >&2"), "The PDF renderer");
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->standard_output, "page 12\n");
    EXPECT_EQ(out->standard_error, "a warning");
}

TEST(ToolRunner, DrainsMoreThanAPipeHoldsOnBothStreams) {
    // The three writes follow one another, so the child blocks on standard error unless that pipe
    // is emptied while standard output is still open. A runner that read the streams in turn, or
    // waited for the exit before reading, would hang here until its limit.
    auto out = ingest::run_tool_process(
        script("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"), "tool");
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->standard_output.size(), 2u * 1048576);
    EXPECT_EQ(out->standard_error.size(), 1048576u);
}

TEST(ToolRunner, FailuresCarryTheToolsOwnWordsOrTheFixedTexts) {
    struct Case {
        const char* name;
        std::string script;
        std::string message;
    };
    // Octal 377 is the byte 0xFF, never valid in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
    // The signal case wrote nothing to standard error, which leaves the bare prefix. The library
    // text needs both exit code 127 and the loader's phrase, and it opens with the label passed to
    // the runner.
    std::vector<Case> cases{
        {"exit 1, nothing on stderr", "exit 1", "Local page recognition failed: "},
        {"stderr decoded lossily, untrimmed", "printf 'bad \\377 page\\n' >&2; exit 3",
         "Local page recognition failed: bad \xEF\xBF\xBD page\n"},
        {"killed by a signal", "kill -9 $$", "Local page recognition failed: "},
        {"libraries missing", "echo 'tesseract: error while loading shared libraries: liblept.so.5' >&2; exit 127",
         "The offline OCR engine could not start because the system could not load a required library. Reinstall "
         "the complete Brindlemoor package and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = ingest::run_tool_process(script(c.script), "The offline OCR engine");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().render(), c.message);
    }
}

TEST(ToolRunner, AProgramThatCannotStartIsReportedAsSuch) {
    // No child exists in this case: posix_spawn itself returns the error, and its system text
    // becomes the cause under the fixed message.
    auto out = ingest::run_tool_process({.program = "/nonexistent/tesseract"}, "The offline OCR engine");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "Starting bundled OCR");
    EXPECT_EQ(out.error().causes, std::vector<std::string>{"No such file or directory"});
}

TEST(ToolRunner, AHangingToolIsKilledAtItsLimitAndReaped) {
    testsupport::TempDir dir;
    // `exec` turns the shell into the sleeper under the same pid, so the pid in the file is that
    // of the process the runner has to kill.
    ingest::ToolCommand command = script("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 600");
    command.time_limit = 300ms;
    auto out = ingest::run_tool_process(command, "The PDF renderer");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), timed_out);
    std::ifstream pid_file(dir / "pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for would
    // still be found, so ESRCH shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ToolRunner, AGrandchildHoldingThePipesDoesNotHoldTheRunner) {
    // The script ends at once; the sleeper it leaves behind keeps both pipes open.
    auto out = ingest::run_tool_process(script("sleep 600 & echo $!"), "tool");
    ASSERT_TRUE(out) << out.error().render();
    // The sleeper's pid was written before the shell ended, so it must be in the output even
    // though the pipe never reached its end.
    long sleeper = std::strtol(out->standard_output.c_str(), nullptr, 10);
    // Must hold before the kill below, because kill with pid 0 would signal the whole process
    // group of this test.
    ASSERT_GT(sleeper, 0);
    ::kill(static_cast<pid_t>(sleeper), SIGKILL);
}

TEST(ToolRunner, TheChildGetsItsOwnEnvironmentAndNoStandardInput) {
    ::setenv("BRINDLEMOOR_TEST_INHERITED", "kept", 1);
    ::setenv("BRINDLEMOOR_TEST_REPLACED", "old", 1);
    ::setenv("BRINDLEMOOR_TEST_REMOVED", "secret", 1);
    // `${NAME-unset}` prints "unset" only for a variable that does not exist, not for an empty
    // one. The grep count of 1 shows that the new value took the old entry's place instead of
    // standing beside it. The closing `cat` ends at once on the null device; on an open terminal
    // or pipe it would wait for input.
    ingest::ToolCommand command = script(
        "printf '%s|%s|%s|' \"$BRINDLEMOOR_TEST_INHERITED\" \"$BRINDLEMOOR_TEST_REPLACED\" "
        "\"${BRINDLEMOOR_TEST_REMOVED-unset}\"; env | grep -c '^BRINDLEMOOR_TEST_REPLACED='; cat");
    command.environment = {{"BRINDLEMOOR_TEST_REPLACED", "new"}};
    command.removed_environment = {"BRINDLEMOOR_TEST_REMOVED"};
    auto out = ingest::run_tool_process(command, "tool");
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->standard_output, "kept|new|unset|1\n");
    // Our own environment is untouched.
    EXPECT_STREQ(std::getenv("BRINDLEMOOR_TEST_REPLACED"), "old");
    EXPECT_STREQ(std::getenv("BRINDLEMOOR_TEST_REMOVED"), "secret");
}

TEST(ToolRunner, VerbatimPrefixesAreRemoved) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The UNC form needs its two leading backslashes put back, while the drive form just loses its
    // prefix. Paths without the prefix come back unchanged.
    for (const Case& c : {Case{R"(\\?\C:\Books\a.pdf)", R"(C:\Books\a.pdf)"},
                          Case{R"(\\?\UNC\server\share\a.pdf)", R"(\\server\share\a.pdf)"},
                          Case{R"(C:\Books\a.pdf)", R"(C:\Books\a.pdf)"}, Case{"/home/a/b.pdf", "/home/a/b.pdf"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ingest::strip_verbatim_prefix(c.in).native(), c.out);
    }
}

TEST(ToolRunner, TheOcrFolderIsRecordedOnce) {
    // The folder the recognition tests use, so that the order of tests in one process does not matter.
    ingest::set_ocr_resource_dir(fixtures::installed_ocr_tools().folder);
    EXPECT_EQ(ingest::ocr_resource_dir(), fixtures::installed_ocr_tools().folder);
    // The first folder recorded stays in force for the whole process, so this second call must
    // change nothing.
    ingest::set_ocr_resource_dir("/second/ocr");
    EXPECT_EQ(ingest::ocr_resource_dir(), fixtures::installed_ocr_tools().folder);
}

}  // namespace
