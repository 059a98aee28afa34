/*
 * Tests the file helpers in three groups: SHA-256 digests of memory and of files, replacing a file
 * through a temporary one, and claiming temporary files whose writer has let go. The tests that
 * touch the disk each work in a TempDir of their own, so fixed file names cannot clash between
 * them. The failure cases also check what is left on disk, not just that an error came back.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "testsupport/testsupport.h"

namespace fs = std::filesystem;

TEST(Sha256Hex, MatchesStandardVectors) {
    struct Row {
        const char* name;
        std::string input;
        const char* digest;
    };
    // The last input is 56 bytes: with the padding byte and the 8-byte length it needs 65, one
    // more than a 64-byte block holds, so a second block is hashed.
    const Row rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base::sha256_hex(row.input), row.digest);
    }
}

TEST(Sha256Hex, StreamsALargeFileToTheSameDigestAsMemory) {
    testsupport::TempDir dir;
    // 3 MB of "a": a streaming hash crosses many read buffers.
    std::string data(3'000'000, 'a');
    fs::path file = dir.path() / "big.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary) << data;
    auto digest = base::sha256_hex_file(file);
    ASSERT_TRUE(digest) << digest.error().render();
    EXPECT_EQ(*digest, base::sha256_hex(data));
    // The fixed digest catches a mistake that the file and memory versions would share.
    EXPECT_EQ(*digest, "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4");
    EXPECT_FALSE(base::sha256_hex_file(dir.path() / "missing.bin"));
}

TEST(WriteFileAtomically, ReplacesTheFinalFileWhole) {
    testsupport::TempDir dir;
    fs::path final_path = dir.path() / "book.pdf";
    std::ofstream(final_path) << "old";
    auto tmp = base::atomic_temporary_path(final_path);
    // The temporary file must sit in the same folder, because a rename cannot cross file systems.
    EXPECT_EQ(tmp.parent_path(), final_path.parent_path());
    EXPECT_TRUE(tmp.filename().string().starts_with(".book."));
    EXPECT_TRUE(tmp.filename().string().ends_with(".tmp"));
    ASSERT_TRUE(base::write_file_atomically(tmp, "new content", final_path));
    EXPECT_EQ(*base::read_file(final_path), "new content");
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(WriteFileAtomically, AnExistingTemporaryFileIsNeitherTouchedNorUsed) {
    testsupport::TempDir dir;
    fs::path final_path = dir.path() / "book.pdf";
    fs::path tmp = dir.path() / ".book.1.2.tmp";
    std::ofstream(final_path) << "old";
    std::ofstream(tmp) << "someone else's";
    // The write must fail on the name already taken, before anything reaches the final path.
    auto r = base::write_file_atomically(tmp, "new", final_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(*base::read_file(tmp), "someone else's");
    EXPECT_EQ(*base::read_file(final_path), "old");
}

TEST(WriteFileAtomically, AFailedRenameLeavesTheOldFileIntact) {
    testsupport::TempDir dir;
    // The final path is a non-empty folder, so the rename after the write fails.
    fs::path final_path = dir.path() / "occupied";
    fs::create_directories(final_path / "inside");
    fs::path tmp = dir.path() / ".occupied.tmp";
    auto r = base::write_file_atomically(tmp, "new", final_path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(final_path / "inside"));
    EXPECT_EQ(*base::read_file(tmp), "new");  // left for the caller to delete
}

// A temporary file stays locked from its creation until its writer lets go, so a start knows a
// writer that still runs by the lock; what is not a regular file is never claimed, and never waited on.
TEST(ClaimAbandonedFile, AFileIsClaimedOnlyOnceItsWriterLetsGo) {
    testsupport::TempDir dir;
    const fs::path temporary = dir.path() / ".copy.1.2.tmp";
    bool given = false;
    // The callback acts as the data source: the first call finds `given` false and supplies one
    // byte, and the second returns 0, which ends the input.
    auto written = base::write_new_file_from(temporary, [&](std::span<char> buffer) -> base::Result<std::size_t> {
        if (std::exchange(given, true)) return 0;
        buffer[0] = 'x';
        return 1;
    });
    ASSERT_TRUE(written) << written.error().render();
    // `written` still holds the lock here, so the claim is refused even within the same process.
    EXPECT_FALSE(base::claim_abandoned_file(temporary, ::getpid()));
    written->release();
    auto claimed = base::claim_abandoned_file(temporary, ::getpid());
    EXPECT_TRUE(claimed);
    // A second start finds the first one's claim.
    EXPECT_FALSE(base::claim_abandoned_file(temporary, ::getpid()));
    claimed->release();

    // Opening a FIFO to read can block until a writer appears, so a claim that waited would hang
    // the test here.
    ASSERT_EQ(::mkfifo((dir.path() / ".pipe.1.2.tmp").c_str(), 0600), 0);
    fs::create_directory(dir.path() / ".folder.1.2.tmp");
    // The last name is never created, which covers a file that has vanished before the claim.
    for (const char* name : {".pipe.1.2.tmp", ".folder.1.2.tmp", ".missing.1.2.tmp"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(base::claim_abandoned_file(dir.path() / name, 1));
    }
}
