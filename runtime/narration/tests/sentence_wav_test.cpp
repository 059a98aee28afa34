/*
 * These tests fix the byte layout of the clips that write_wav_f32 produces, what read_wav_f32
 * accepts or refuses, and what a failed write leaves on disk. Small helpers read raw files and
 * patch single header fields, so one valid clip can be turned into many faulty ones. The failure
 * tests pass their own file writer to detail::write_wav_f32_with, which stops the write between
 * filling the temporary file and renaming it.
 */
#include "runtime/narration/sentence_wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/files.h"
#include "runtime/narration/detail/wav.h"
#include "testsupport/testsupport.h"

namespace narration {
namespace {

// Binary mode keeps the bytes exactly as stored, and a file that cannot be opened reads as an
// empty string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Overwrites four bytes in place, lowest byte first as RIFF requires, so the string must already
// reach at + 4. Writing 10 at offset 64 stores 0A 00 00 00.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Returns bare names in whatever order the file system lists them, so compare whole lists only
// when a single entry is expected.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
    return out;
}

// 24000 samples of 4 bytes make 96000 data bytes. The 68-byte header brings the file to 96068, and
// the RIFF size leaves out its own first 8 bytes, giving 96060.
TEST(SentenceWav, OneSecondAtTheVoiceRate) {
    testsupport::TempDir dir;
    const auto path = dir / "page-1-sentence-0.wav";
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    // A subnormal and a negative zero show that samples pass through bit for bit. Flushing small
    // values to zero would lose the first, and an ordinary float comparison would not notice a
    // changed sign on the second.
    samples[5] = std::numeric_limits<float>::denorm_min();
    samples[6] = -0.0f;
    ASSERT_TRUE(write_wav_f32(path, 24000, samples));

    const std::string bytes = read(path);
    ASSERT_EQ(bytes.size(), 96068u);
    const unsigned char header[] = {
        'R', 'I', 'F', 'F', 0x3C, 0x77, 0x01, 0x00,  // chunk size 96060
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        40, 0, 0, 0,                          // sub-chunk size
        0xFE, 0xFF, 1, 0,                     // extensible, mono
        0xC0, 0x5D, 0, 0, 0x00, 0x77, 0x01, 0,  // 24000 Hz, 96000 bytes a second
        4, 0, 32, 0, 22, 0, 32, 0,            // block align, bits, extension size, valid bits
        1, 0, 0, 0,                           // front left
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 0x00, 0x77, 0x01, 0x00};  // 96000
    ASSERT_EQ(sizeof header, WAV_HEADER_BYTES);
    EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
    // The samples follow, little-endian.
    EXPECT_EQ(std::string_view(bytes).substr(68, 4), std::string("\x00\x00\x80\xbf", 4));  // -1.0f

    auto clip = read_wav_f32(path);
    ASSERT_TRUE(clip) << clip.error().render();
    EXPECT_EQ(clip->sample_rate, 24000u);
    ASSERT_EQ(clip->samples.size(), samples.size());
    // Compared as bytes because -0.0f == 0.0f is true for floats.
    EXPECT_EQ(std::memcmp(clip->samples.data(), samples.data(), samples.size() * 4), 0);
    // The clip is the only entry, so no temporary file was left beside it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{"page-1-sentence-0.wav"});
}

// A clip without samples is valid: the data size is 0 and the RIFF size is 60, which is 0x3C. It
// must read back as an empty clip, while a file that is not there is an error.
TEST(SentenceWav, EmptyClipsAndMissingFiles) {
    testsupport::TempDir dir;
    const auto path = dir / "empty.wav";
    ASSERT_TRUE(write_wav_f32(path, 16000, {}));
    const std::string bytes = read(path);
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(bytes.substr(64), std::string(4, '\0'));
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x3c\x00\x00\x00", 4));
    auto clip = read_wav_f32(path);
    ASSERT_TRUE(clip) << clip.error().render();
    EXPECT_TRUE(clip->samples.empty());
    EXPECT_EQ(clip->sample_rate, 16000u);

    const auto missing = dir / "missing.wav";
    auto failed = read_wav_f32(missing);
    ASSERT_FALSE(failed);
    // The message alone holds the context, and render adds the system's cause after a colon.
    EXPECT_EQ(failed.error().message, "opening audio cache " + missing.string());
    EXPECT_EQ(failed.error().render(), "opening audio cache " + missing.string() + ": No such file or directory");
}

TEST(SentenceWav, OnlyMonoFloatClipsAreRead) {
    testsupport::TempDir dir;
    const std::vector<float> samples{0.25f, -0.5f, 0.75f};
    const std::string good = detail::encode_wav_f32(24000, samples);
    // Each change works on a fresh copy of the good clip, so every case differs from it in one
    // respect only.
    auto patched = [&](auto&& change) {
        std::string bytes = good;
        change(bytes);
        return bytes;
    };
    // The plain float layout (tag 3, 16-byte format chunk) and chunks a reader skips are taken.
    std::string plain = "RIFF" + std::string(4, '\0') + "WAVE" + "fmt " + std::string("\x10\0\0\0", 4) +
                        good.substr(20, 16) + "LIST" + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0') +
                        good.substr(60);
    put_u16(plain, 20, 3);
    struct Case {
        const char* name;
        std::string bytes;
        std::string cause;  // empty: read back
    };
    // The patched offsets are 16 for the format chunk size, 20 for the tag, 22 for channels, 24
    // for the rate, 34 for bits per sample, 44 for the start of the sub-format and 64 for the data
    // size. Three samples fill 12 bytes, so a data size of 10 is within the file but not a
    // multiple of 4, while 16 runs 4 bytes past the end.
    const Case cases[] = {
        {"as written", good, ""},
        {"format tag 3 with a list chunk", plain, ""},
        {"rate 0", patched([](std::string& b) { put_u32(b, 24, 0); }), "the sample rate is 0"},
        {"two channels", patched([](std::string& b) { put_u16(b, 22, 2); }), "the clip is not mono"},
        {"16-bit samples", patched([](std::string& b) { put_u16(b, 34, 16); }), "the samples are not 32-bit"},
        {"integer samples", patched([](std::string& b) { put_u16(b, 20, 1); }), "the samples are not float samples"},
        {"extensible PCM", patched([](std::string& b) { b[44] = 0x01; }), "the samples are not float samples"},
        {"short extensible format chunk", patched([](std::string& b) { put_u32(b, 16, 18); }),
         "the samples are not float samples"},
        {"data not whole samples", patched([](std::string& b) { put_u32(b, 64, 10); }),
         "the data is not a whole number of samples"},
        {"data past the end", patched([](std::string& b) { put_u32(b, 64, 16); }),
         "the data runs past the end of the file"},
        {"no data chunk", good.substr(0, 60), "the file has no data chunk"},
        {"not RIFF", patched([](std::string& b) { b[0] = 'X'; }), "the file is not a RIFF WAVE file"},
        {"empty file", "", "the file is not a RIFF WAVE file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "clip.wav";
        testsupport::write_text_file(path, c.bytes);
        auto clip = read_wav_f32(path);
        if (c.cause.empty()) {
            ASSERT_TRUE(clip) << clip.error().render();
            EXPECT_EQ(clip->samples, samples);
            EXPECT_EQ(clip->sample_rate, 24000u);
        } else {
            ASSERT_FALSE(clip);
            EXPECT_EQ(clip.error().render(), "opening audio cache " + path.string() + ": " + c.cause);
        }
    }

    // A FIFO is refused at once, never waited on.
    const auto fifo = dir / "fifo.wav";
    // Opening a FIFO for reading normally blocks until a writer appears, and this one never gets a
    // writer, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = read_wav_f32(fifo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "opening audio cache " + fifo.string() + ": not a regular file");
}

TEST(SentenceWav, AFailureBeforeTheRenameLeavesTheFinalNameAsItWas) {
    testsupport::TempDir dir;
    const auto path = dir / "page-2-sentence-1.wav";
    const std::vector<float> first{0.5f, 0.5f};
    const std::vector<float> second{-1.0f};
    // Writes the temporary file whole, then fails where the rename would come.
    const detail::AtomicFileWriter fail_before_rename = [](const std::filesystem::path& temporary,
                                                           std::string_view bytes, const std::filesystem::path&) {
        testsupport::write_text_file(temporary, std::string(bytes));
        return base::Result<void>(base::Error("Could not move the file.", {"Input/output error"}));
    };

    auto failed = detail::write_wav_f32_with(path, 24000, second, fail_before_rename);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(),
              "creating audio cache " + path.string() + ": Could not move the file.: Input/output error");
    // Neither the final name nor the temporary file may remain after the failure.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    ASSERT_TRUE(write_wav_f32(path, 24000, first));
    const std::string complete = read(path);
    // The second clip has one sample and the first has two, so even a partial replacement would
    // change the bytes compared below.
    ASSERT_FALSE(detail::write_wav_f32_with(path, 24000, second, fail_before_rename));
    EXPECT_EQ(read(path), complete);
    EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{"page-2-sentence-1.wav"});

    // A real rename failure: a folder stands under the clip's name.
    const auto blocked = dir / "blocked.wav";
    // A regular file cannot be renamed over a directory, so the real writer fails at its last
    // step.
    std::filesystem::create_directories(blocked / "inside");
    auto refused = write_wav_f32(blocked, 24000, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "creating audio cache " + blocked.string());
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    // The two entries are the earlier clip and the blocking folder; a third would be a leftover
    // temporary file.
    EXPECT_EQ(entries(dir.path()).size(), 2u);

    // A folder that does not exist fails at creation and names the final path.
    const auto nowhere = dir / "missing" / "clip.wav";
    auto uncreated = write_wav_f32(nowhere, 24000, second);
    ASSERT_FALSE(uncreated);
    EXPECT_EQ(uncreated.error().message, "creating audio cache " + nowhere.string());
}

}  // namespace
}  // namespace narration
