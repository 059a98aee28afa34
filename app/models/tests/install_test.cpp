// Installation from plain files, the runtime package, other zips and tar.bz2 archives, on real
// archives in a temporary models folder; the path rule and the error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>

#include "app/models/detail/archive_path.h"
#include "app/models/models.h"
#include "app/models/tests/archives.h"
#include "base/files.h"
#include "testsupport/testsupport.h"

namespace app::models {
namespace {

using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::write_archive;
using Type = ArchiveEntry::Type;

// Every path under a folder, relative, "/" after folders.
std::set<std::string> tree(const std::filesystem::path& folder) {
    std::set<std::string> out;
    // The error_code overload turns a folder that cannot be opened into the end iterator, so a
    // missing folder gives an empty set and the caller's comparison fails plainly instead of
    // throwing.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto relative = std::filesystem::relative(it->path(), folder).string();
        // is_directory() follows links, so the is_symlink() test keeps a link to a folder from
        // being listed with the slash of a real one.
        out.insert(it->is_directory() && !it->is_symlink() ? relative + "/" : relative);
    }
    return out;
}

// A missing or unreadable file becomes a marker that no test expects as content, so it shows up as
// an ordinary mismatch and not as a crash on an empty result.
std::string read(const std::filesystem::path& path) { return base::read_file(path).value_or("<unreadable>"); }

class InstallTest : public ::testing::Test {
protected:
    // Fills just the four fields these tests vary. Digest, address and size keep their defaults,
    // because the tests hand the installer a finished part file and go through no download.
    Asset asset(std::string id, std::string kind, std::string dest, std::string check) {
        Asset a;
        a.id = std::move(id);
        a.kind = std::move(kind);
        a.dest = std::move(dest);
        a.check = std::move(check);
        return a;
    }
    // Shares the kind "zip" with ordinary packs but is treated differently: only entries under the
    // native folder are kept, and a broken archive answers "Could not open" where other packs
    // answer "Could not unpack".
    Asset runtime_package() {
        return asset("tts-runtime", "zip", "onnxruntime-1.24.4",
                     "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so");
    }
    // The test must have put something at `part` first; the same path is reused for each install
    // within a test.
    base::Result<void> install(const Asset& a) { return install_model_asset(a, models, part); }

    // Must stay the first of the three members, since the two paths below are built from it in
    // declaration order. Neither path is created here, which lets a test check that a refused
    // install left no models folder.
    testsupport::TempDir temp;
    std::filesystem::path models = temp / "models";
    std::filesystem::path part = temp / "download.part";
};

TEST_F(InstallTest, AFileReplacesTheTargetWholeWhileAReaderKeepsTheOldOne) {
    const Asset voice = asset("tts-velmora", "file", "velmora/velmora_int8.onnx", "velmora/velmora_int8.onnx");
    testsupport::write_text_file(part, "first model");
    ASSERT_TRUE(install(voice));
    EXPECT_EQ(read(models / "velmora/velmora_int8.onnx"), "first model");

    // A runtime that holds the old model open must keep reading all of it: the new file is renamed
    // over the old name, never written into the old file.
    const int reader = ::open((models / "velmora/velmora_int8.onnx").c_str(), O_RDONLY | O_CLOEXEC);
    // An assertion that stops the test here keeps pread from running on an invalid descriptor.
    ASSERT_GE(reader, 0);
    testsupport::write_text_file(part, "second, longer model");
    ASSERT_TRUE(install(voice));
    // Zero-filled and larger than either text, so the bytes read are followed by a terminator and
    // can be turned into a string below.
    char old_bytes[64] = {};
    // "first model" is 11 bytes and the second text is 20. Had the installer written into the old
    // file, this descriptor would see the 20 new bytes; after a rename it still refers to the old
    // file.
    EXPECT_EQ(::pread(reader, old_bytes, sizeof old_bytes, 0), 11);
    EXPECT_EQ(std::string(old_bytes), "first model");
    ::close(reader);
    EXPECT_EQ(read(models / "velmora/velmora_int8.onnx"), "second, longer model");
    EXPECT_EQ(tree(models / "velmora"), std::set<std::string>{"velmora_int8.onnx"});  // no temporary left
    EXPECT_EQ(read(part), "second, longer model");                                   // only read
}

TEST_F(InstallTest, TheRuntimePackageKeepsOnlyThisPlatformsNativeFiles) {
    // The "nativeish" entry begins with the same letters as the native folder, so it is left out
    // only if the prefix is compared including its final slash. The arm64, Windows and lib entries
    // differ earlier in the path.
    write_archive(part, ArchiveFormat::Zip,
                  {
                      {"runtimes/linux-x64/native/", "", Type::Folder},
                      {"runtimes/linux-x64/native/libonnxruntime.so", "ort"},
                      {"runtimes/linux-x64/native/libonnxruntime_providers_shared.so", "shared"},
                      {"runtimes/linux-x64/nativeish/other.so", "near miss"},
                      {"runtimes/linux-arm64/native/libonnxruntime.so", "arm"},
                      {"runtimes/win-x64/native/onnxruntime.dll", "windows"},
                      {"lib/c.dll", "c"},
                  });
    ASSERT_TRUE(install(runtime_package()));
    // Compares the whole models folder and not just the target, so a staging folder left behind
    // after a successful install would fail here as well.
    EXPECT_EQ(tree(models), (std::set<std::string>{
                                "onnxruntime-1.24.4/",
                                "onnxruntime-1.24.4/runtimes/",
                                "onnxruntime-1.24.4/runtimes/linux-x64/",
                                "onnxruntime-1.24.4/runtimes/linux-x64/native/",
                                "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so",
                                "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime_providers_shared.so",
                            }));
    // Reaches the library through the shared constants, which ties them to the literal paths
    // listed above.
    EXPECT_EQ(read(models / "onnxruntime-1.24.4" / runtime_prefix / runtime_library), "ort");
}

TEST_F(InstallTest, RuntimeEntriesThatClimbAboveTheTopStopTheInstall) {
    const std::string prefix(runtime_prefix);
    struct Row {
        const char* name;
        std::string entry;
        std::string error;  // empty: installs
        std::string written;
    };
    // The native prefix is three folders deep, so three ".." reach the top of the archive and the
    // fourth leaves it. Two ".." from runtimes/linux-x64/native/ give runtimes/inside.so, which is
    // still inside the package and is installed although it is no longer in the native folder.
    const Row rows[] = {
        {"four parts up", prefix + "../../../../evil.so", "Invalid runtime archive path.", ""},
        {"four parts up with backslashes", prefix + "..\\..\\..\\..\\evil.so", "Invalid runtime archive path.", ""},
        {"two parts up stay inside", prefix + "../../inside.so", "", "onnxruntime-1.24.4/runtimes/inside.so"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so files installed or staged by the previous row would
        // otherwise satisfy or break the checks of this one.
        std::filesystem::remove_all(models);
        // The order matters: the entry before the bad one shows how far unpacking got, and the one
        // after it shows that unpacking stopped there instead of skipping the bad name and going
        // on.
        write_archive(part, ArchiveFormat::Zip,
                      {{prefix + "libonnxruntime.so", "ort"}, {row.entry, "payload"}, {prefix + "after.so", "late"}});
        const auto result = install(runtime_package());
        if (row.error.empty()) {
            ASSERT_TRUE(result) << result.error().render();
            EXPECT_EQ(read(models / row.written), "payload");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), row.error);
            // Files before the bad entry stay in staging; nothing reached the target or above it.
            EXPECT_EQ(read(models / ".staging-tts-runtime" / prefix / "libonnxruntime.so"), "ort");
            EXPECT_FALSE(std::filesystem::exists(models / ".staging-tts-runtime" / prefix / "after.so"));
            EXPECT_FALSE(std::filesystem::exists(models / "onnxruntime-1.24.4"));
            EXPECT_FALSE(std::filesystem::exists(temp / "evil.so"));
            // Staging lies directly in the models folder, so four steps up from its native folder
            // would land exactly here.
            EXPECT_FALSE(std::filesystem::exists(models / "evil.so"));
        }
    }
}

TEST_F(InstallTest, ArchivesBecomeTheTargetByTheirTopFolder) {
    struct Row {
        const char* name;
        ArchiveFormat format;
        std::vector<ArchiveEntry> entries;
        std::set<std::string> target;
    };
    // An archive with a top folder named like the dest contributes only that folder, so README and
    // other/x are dropped and "pack" does not appear twice in the path. Without such a folder,
    // everything in the archive goes under the dest.
    const Row rows[] = {
        {"zip whose top folder is the dest",
         ArchiveFormat::Zip,
         {{"pack/model.onnx", "m"}, {"pack/extra/notes.txt", "n"}, {"README", "r"}},
         {"extra/", "extra/notes.txt", "model.onnx"}},
        {"zip without that folder",
         ArchiveFormat::Zip,
         {{"model.onnx", "m"}, {"tokens/", "", Type::Folder}},
         {"model.onnx", "tokens/"}},
        {"tar.bz2 whose top folder is the dest",
         ArchiveFormat::TarBz2,
         {{"pack/", "", Type::Folder}, {"pack/model.onnx", "m"}, {"other/x", "x"}},
         {"model.onnx"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row from an empty models folder, so the stale file written next is the only
        // thing already installed.
        std::filesystem::remove_all(models);
        // A stale install is replaced as a whole.
        testsupport::write_text_file(models / "pack" / "stale.txt", "old");
        write_archive(part, row.format, row.entries);
        const auto result =
            install(asset("pack-asset", row.format == ArchiveFormat::Zip ? "zip" : "tar.bz2", "pack", "pack/model.onnx"));
        ASSERT_TRUE(result) << result.error().render();
        // The exact set also shows that stale.txt is gone: old and new files are not merged.
        EXPECT_EQ(tree(models / "pack"), row.target);
        EXPECT_EQ(read(models / "pack/model.onnx"), "m");
        EXPECT_FALSE(std::filesystem::exists(models / ".staging-pack-asset"));
    }
}

// In a tar, links, devices and names that leave the folder are passed over and the rest is
// installed, whereas one bad name in a zip ends the whole install.
TEST_F(InstallTest, ATarBz2WritesOnlyFilesAndFoldersInsideStaging) {
    const std::filesystem::path outside = temp / "outside";
    std::filesystem::create_directories(outside);
    testsupport::write_text_file(temp / "secret.txt", "secret");
    // Each link comes before the file whose path runs through it, since a link can only redirect
    // entries unpacked later. The process id in the absolute name keeps a parallel run or an old
    // leftover from being mistaken for a file written by this test.
    write_archive(part, ArchiveFormat::TarBz2,
                  {
                      {"pkg/link", "", Type::Symlink, outside.string()},
                      {"pkg/link/evil.txt", "through the link"},
                      {"pkg/up", "", Type::Symlink, "../../.."},
                      {"pkg/up/escape.txt", "up"},
                      {"../climb.txt", "climb"},
                      {"/tmp/absolute-" + std::to_string(::getpid()) + ".txt", "absolute"},
                      {"pkg/hard", "", Type::Hardlink, (temp / "secret.txt").string()},
                      {"pkg/null", "", Type::Device},
                      {"pkg/tool", "#!/bin/sh\n", Type::File, "", 06755},
                      {"pkg/lib.so", "library"},
                  });
    // The top folder "pkg" is not the dest "tools", so it is kept and the check has to name
    // tools/pkg/lib.so.
    const auto result = install(asset("tool-pack", "tar.bz2", "tools", "tools/pkg/lib.so"));
    // lib.so is the last entry, so success here means that none of the entries before it ended the
    // unpacking.
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::exists(temp / "climb.txt"));
    EXPECT_FALSE(std::filesystem::exists(models / "climb.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-" + std::to_string(::getpid()) + ".txt"));
    EXPECT_EQ(read(temp / "secret.txt"), "secret");
    // pkg/link/ and pkg/up/ are listed with a slash because they are real folders, made for the
    // files below them once the links of the same name were passed over. pkg/hard and pkg/null are
    // absent altogether.
    EXPECT_EQ(tree(models / "tools"),
              (std::set<std::string>{"pkg/", "pkg/link/", "pkg/link/evil.txt", "pkg/up/", "pkg/up/escape.txt",
                                     "pkg/tool", "pkg/lib.so"}));
    struct stat info {};
    ASSERT_EQ(::stat((models / "tools/pkg/tool").c_str(), &info), 0);
    // The entry was stored with mode 06755, that is setuid and setgid on top of 0755. The mask
    // 07000 picks out the special bits, and the check after it shows that the owner's execute bit
    // survives.
    EXPECT_EQ(info.st_mode & 07000, 0u);  // no setuid, setgid or sticky bit
    EXPECT_EQ(info.st_mode & 0100, 0100u);
}

TEST_F(InstallTest, AZipEntryOutsideItsFolderStopsTheInstall) {
    // Covers a direct climb, a climb after entering a folder ("a/../.." ends one level above the
    // top), an absolute path, a drive letter, and the same climb written with backslashes.
    for (const char* name : {"../evil.txt", "a/../../evil.txt", "/evil.txt", "C:/evil.txt", "a\\..\\..\\evil.txt"}) {
        SCOPED_TRACE(name);
        write_archive(part, ArchiveFormat::Zip, {{"pack/model.onnx", "m"}, {name, "evil"}});
        const auto result = install(asset("pack-asset", "zip", "pack", "pack/model.onnx"));
        ASSERT_FALSE(result);
        // The zip reader may hand back backslashes as slashes; the name is the one it read.
        EXPECT_TRUE(result.error().render().starts_with("Could not unpack pack-asset: the entry '"));
        EXPECT_TRUE(result.error().render().ends_with("evil.txt' would be written outside its folder"))
            << result.error().render();
        // One step up from staging is the models folder and two steps up is the temporary folder,
        // so both places are checked.
        EXPECT_FALSE(std::filesystem::exists(temp / "evil.txt"));
        EXPECT_FALSE(std::filesystem::exists(models / "evil.txt"));
    }
}

TEST_F(InstallTest, FailuresAnswerTheirOwnTexts) {
    // Every case below uses this one text. It is useless as an archive but a perfectly good
    // payload for the "file" kind, so the last row gets as far as its check.
    testsupport::write_text_file(part, "this is not an archive");
    struct Row {
        const char* name;
        Asset asset;
        std::string error;  // the whole text, or its start when `prefix_only`
        bool prefix_only;
    };
    // An unknown kind is refused before anything is written.
    const auto unknown = install(asset("pack", "ZIP", "pack", "pack"));
    ASSERT_FALSE(unknown);
    // The kind is matched with its letter case: "ZIP" is not accepted as "zip".
    EXPECT_EQ(unknown.error().render(), "Unknown model kind 'ZIP' in models.manifest.json");
    EXPECT_FALSE(std::filesystem::exists(models));

    // The last row installs to silero_vad.onnx but checks silero/vad.onnx, so the install itself
    // works and only the test for the check path fails.
    const Row rows[] = {
        {"runtime package that is no zip", runtime_package(), "Could not open tts-runtime: ", true},
        {"other zip that is no zip", asset("pack", "zip", "pack", "pack"), "Could not unpack pack: ", true},
        {"tar.bz2 that is no bzip2", asset("pack", "tar.bz2", "pack", "pack"), "Could not unpack pack: ", true},
        {"check that is not installed", asset("vad", "file", "silero_vad.onnx", "silero/vad.onnx"),
         "vad installed but silero/vad.onnx is missing; check 'dest'/'check' in models.manifest.json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = install(row.asset);
        ASSERT_FALSE(result);
        if (row.prefix_only) {
            EXPECT_TRUE(result.error().render().starts_with(row.error)) << result.error().render();
            // A reason must follow the fixed start. Its wording is left open because the tail is
            // not compared.
            EXPECT_GT(result.error().render().size(), row.error.size());
        } else {
            EXPECT_EQ(result.error().render(), row.error);
        }
    }
    // A failed check keeps what it installed.
    EXPECT_EQ(read(models / "silero_vad.onnx"), "this is not an archive");
}

// Every declared uncompressed size of the zip (local headers and the central directory) set to `size`.
void declare_zip_sizes(const std::filesystem::path& zip, std::uint32_t size) {
    std::string bytes = base::read_file(zip).value();
    // Overwrites four bytes at offset `at` from each occurrence of the signature, lowest byte
    // first as zip stores numbers: 0xFFFFFFF0 becomes F0 FF FF FF. The final assertion catches an
    // archive in which the signature was not found, which would leave the test with nothing to
    // prove.
    const auto patch = [&](std::string_view signature, std::size_t at) {
        std::size_t patched = 0;
        for (std::size_t found = bytes.find(signature); found != std::string::npos;
             found = bytes.find(signature, found + 4), ++patched)
            for (int i = 0; i < 4; ++i) bytes[found + at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        ASSERT_GT(patched, 0u);
    };
    // The uncompressed size sits 22 bytes into a local header and 24 into a central directory
    // record, which has an extra two-byte version field near its start. Both are changed so that
    // the two declarations agree.
    patch(std::string_view("PK\x03\x04", 4), 22);
    patch(std::string_view("PK\x01\x02", 4), 24);
    testsupport::write_text_file(zip, bytes);
}

// Bytes a file takes on the disk, holes left out.
std::uint64_t allocated(const std::filesystem::path& path) {
    struct stat info {};
    // Zero for a missing file would pass a "less than" check, so the caller has to establish first
    // that the file exists.
    if (::stat(path.c_str(), &info) != 0) return 0;
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

TEST_F(InstallTest, OnlyTheDataAnArchiveHoldsIsWrittenAndNoMoreThanItsSizeAllows) {
    constexpr std::int64_t tebibyte = 1ll << 40;
    struct Row {
        const char* name;
        // Builds the archive only when its row runs, because all rows write to the same part file.
        std::function<void()> write;
        const char* kind;
        std::string installed;  // the file's bytes, or empty when the install is refused
    };
    const Row rows[] = {
        {"a zip entry that declares 4 GiB for 2 bytes",
         [&] {
             write_archive(part, ArchiveFormat::Zip, {{"pack/model.onnx", "ab"}});
             declare_zip_sizes(part, 0xFFFFFFF0u);
         },
         "zip", "ab"},
        {"a sparse tar entry of 1 TiB whose hole ends it",
         [&] {
             ArchiveEntry sparse{"pack/model.onnx", "ab"};
             // The entry claims 1 TiB but its one region holds 2 bytes at offset 0. What follows
             // is only a hole, and the installed file is expected to end after the 2 bytes.
             sparse.sparse_size = tebibyte;
             sparse.regions = {{0, 2}};
             write_archive(part, ArchiveFormat::TarBz2, {sparse});
         },
         "tar.bz2", "ab"},
        {"a sparse tar entry with its data 1 TiB in",
         [&] {
             ArchiveEntry sparse{"pack/model.onnx", "ab"};
             sparse.sparse_size = tebibyte;
             // The 2 bytes lie at the very end of the 1 TiB, so keeping them in place would need a
             // file of that full length. This one is refused, unlike the row above.
             sparse.regions = {{tebibyte - 2, 2}};
             write_archive(part, ArchiveFormat::TarBz2, {sparse});
         },
         "tar.bz2", ""},
        {"a zip of 40 MiB of zeros",
         [&] { write_archive(part, ArchiveFormat::Zip, {{"pack/model.onnx", std::string(40u << 20, '\0')}}); }, "zip",
         ""},
        {"a tar of many entries that are each small enough",
         [&] {
             std::vector<ArchiveEntry> entries;
             // Twenty entries of 1 MiB of one repeated letter compress to very little, so the
             // limit has to apply to their sum and not to each entry alone.
             for (int i = 0; i < 20; ++i) entries.push_back({"pack/part-" + std::to_string(i), std::string(1u << 20, 'z')});
             write_archive(part, ArchiveFormat::TarBz2, entries);
         },
         "tar.bz2", ""},
        // The disk gives every file and folder a whole block, however little it holds.
        {"a tar of thousands of one-byte files",
         [&] {
             std::vector<ArchiveEntry> entries;
             // The contents add up to only 9000 bytes, but with 4 KiB blocks the files take about
             // 35 MiB, so a limit that counted content alone would let this through.
             for (int i = 0; i < 9000; ++i) entries.push_back({"pack/" + std::to_string(i), "x"});
             write_archive(part, ArchiveFormat::TarBz2, entries);
         },
         "tar.bz2", ""},
        {"a tar of folders nested hundreds deep",
         [&] {
             std::vector<ArchiveEntry> entries;
             std::string deep;
             // Each path is a top folder with 500 more below it, so the 20 entries stand for
             // 10,020 folders. Counting entries would miss the parents that have to be created
             // along the way.
             for (int i = 0; i < 500; ++i) deep += "/d";
             for (int top = 0; top < 20; ++top) entries.push_back({std::to_string(top) + deep, "", Type::Folder});
             write_archive(part, ArchiveFormat::TarBz2, entries);
         },
         "tar.bz2", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(models);
        row.write();
        // The check names the target itself, so it holds for any archive that gets installed,
        // whatever files it contains.
        const auto result = install(asset("pack", row.kind, "pack", "pack"));
        if (row.installed.empty()) {
            // Stops just before the limit, so the test does not depend on its value.
            const std::string refused = "Could not unpack pack: it unpacks to more than ";
            // A successful result has no error to read, so it is replaced by a marker that makes
            // the comparison fail.
            EXPECT_EQ(result ? "(installed)" : result.error().render().substr(0, refused.size()), refused);
            EXPECT_FALSE(std::filesystem::exists(models / "pack"));
            // This refusal clears its staging folder, whereas a bad path in the runtime package
            // leaves the staged files in place.
            EXPECT_FALSE(std::filesystem::exists(models / ".staging-pack"));
        } else {
            ASSERT_TRUE(result) << result.error().render();
            // The size first: a file as large as a header claims is not read back whole.
            const auto size = std::filesystem::file_size(models / "pack/model.onnx");
            EXPECT_EQ(size, row.installed.size());
            if (size == row.installed.size()) {
                EXPECT_EQ(read(models / "pack/model.onnx"), row.installed);
            }
            // Space reserved on the disk beyond the end of a file does not show in its size, so
            // the allocated blocks are checked separately.
            EXPECT_LT(allocated(models / "pack/model.onnx"), 1u << 20);
        }
    }
}

TEST_F(InstallTest, AnIdOrDestThatLeavesTheModelsFolderIsRefusedBeforeTheDiskIsTouched) {
    // The archive is a good one, so a refusal can only come from the id or the dest.
    write_archive(part, ArchiveFormat::Zip, {{"pack/model.onnx", "m"}});
    testsupport::write_text_file(models / "voice.onnx", "an installed voice");
    const std::string outside = " for pack in models.manifest.json: it must name a place inside the models folder";
    struct Row {
        Asset asset;
        std::string error;
    };
    // "." and "pack/.." resolve to the models folder itself, and replacing that would remove every
    // installed model, so staying inside is not enough: the dest must name something below it. The
    // id becomes part of the staging folder's name, as in .staging-pack, so it may not contain a
    // separator or be empty.
    const Row rows[] = {
        {asset("pack", "zip", "", "pack"), "Invalid dest ''" + outside},
        {asset("pack", "zip", ".", "pack"), "Invalid dest '.'" + outside},
        {asset("pack", "zip", "pack/..", "pack"), "Invalid dest 'pack/..'" + outside},
        {asset("pack", "file", "../voice.onnx", "voice.onnx"), "Invalid dest '../voice.onnx'" + outside},
        {asset("pack", "zip", "a/../../pack", "pack"), "Invalid dest 'a/../../pack'" + outside},
        {asset("pack", "file", (temp / "voice.onnx").string(), "voice.onnx"),
         "Invalid dest '" + (temp / "voice.onnx").string() + "'" + outside},
        {asset("../pack", "zip", "pack", "pack"), "Invalid model id '../pack' in models.manifest.json"},
        {asset("packs/pack", "zip", "pack", "pack"), "Invalid model id 'packs/pack' in models.manifest.json"},
        {asset("..", "zip", "pack", "pack"), "Invalid model id '..' in models.manifest.json"},
        {asset("", "zip", "pack", "pack"), "Invalid model id '' in models.manifest.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.asset.id + " " + row.asset.dest);
        const auto result = install(row.asset);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), row.error);
        // The exact set shows that neither a target nor a staging folder was created, and that the
        // installed voice was not replaced.
        EXPECT_EQ(tree(models), (std::set<std::string>{"voice.onnx"}));
        EXPECT_EQ(read(models / "voice.onnx"), "an installed voice");
        EXPECT_FALSE(std::filesystem::exists(temp / "voice.onnx"));
        EXPECT_FALSE(std::filesystem::exists(temp / ".staging-pack"));
    }
}

TEST_F(InstallTest, APartFileThatIsNotARegularFileIsNeverRead) {
    // A folder at the part path stands in for whatever else might be there instead of a file.
    std::filesystem::create_directories(part);
    const auto result = install(asset("vad", "file", "silero_vad.onnx", "silero_vad.onnx"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "Not a regular file");
    // /dev/zero never reports an end, so the file type has to be tested before reading; otherwise
    // the hash would never finish.
    const auto hashed = file_sha256_hex("/dev/zero");
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().render(), "Not a regular file");
}

TEST(ArchivePath, EntryNamesResolveInsideTheFolderOrNotAtAll) {
    struct Row {
        std::string name;
        std::optional<std::string> path;
    };
    // "a/.." resolves to the folder itself and gives an empty path, which is a value and differs
    // from nullopt, so callers that need a name below the folder must test for it. The name with a
    // zero byte is built with its length because a plain literal would end at the "a".
    const Row rows[] = {
        {"a/b", "a/b"},
        {"a\\b", "a/b"},
        {"./a//b/", "a/b"},
        {"a/../b", "b"},
        {"a/b/../../c", "c"},
        {"a/..", ""},
        {"../a", std::nullopt},
        {"a/../../b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\server\\share", std::nullopt},
        {"C:/Windows", std::nullopt},
        {"c:relative", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"", std::nullopt},
        {"ab:c/d", "ab:c/d"},  // a colon further in is an ordinary character here
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = detail::safe_relative_path(row.name);
        // Has to stop the test on a mismatch, since the comparison below reads both optionals.
        ASSERT_EQ(path.has_value(), row.path.has_value());
        if (path) {
            EXPECT_EQ(path->generic_string(), *row.path);
        }
    }
}

TEST(IoErrorTexts, OnlyAFullDiskOrQuotaIsMarkedDisk) {
    struct Row {
        int code;
        std::string described;
        std::string unpacked;
    };
    // For a full disk or quota the unpack text equals the plain one, with "DISK:" still at the
    // front. Other errors get the model's id and "Could not unpack" before the system's text.
    const Row rows[] = {
        {ENOSPC, "DISK: No space left on device", "DISK: No space left on device"},
        {EDQUOT, "DISK: Disk quota exceeded", "DISK: Disk quota exceeded"},
        {ENOTEMPTY, "Directory not empty", "Could not unpack vad: Directory not empty"},  // 39 here
        {EHOSTDOWN, "Host is down", "Could not unpack vad: Host is down"},                // 112 here
        {EACCES, "Permission denied", "Could not unpack vad: Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // Error codes with the same number but different categories do not compare equal, so a
        // test against one category alone would miss a full disk reported through the other.
        for (const auto& category : {&std::system_category(), &std::generic_category()}) {
            const std::error_code error(row.code, *category);
            EXPECT_EQ(describe_io_error(error), row.described);
            EXPECT_EQ(unpack_io_error("vad", error), row.unpacked);
        }
    }
}

}  // namespace
}  // namespace app::models
