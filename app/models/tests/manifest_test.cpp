// The embedded manifest, its load rules, the models folder and the installed test on real folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <numeric>
#include <regex>

#include "app/models/models.h"
#include "testsupport/testsupport.h"

namespace app::models {
namespace {

std::vector<std::string> ids(const std::vector<Asset>& assets) {
    std::vector<std::string> out;
    // Keeps the order of the assets, so comparing the result also checks their sequence.
    for (const auto& asset : assets) out.push_back(asset.id);
    return out;
}

// One asset object of a test manifest; `platform` is written as given (a JSON value) or left out.
std::string asset_json(const std::string& id, const std::string& check, const std::string& platform = {}) {
    // The values are pasted in without escaping, so ids and checks must not contain quotes or
    // backslashes. The dest follows from the id: "x" gets "dest-x". A platform of "null" with its
    // quotes left off becomes a JSON null, while an empty string leaves the key out.
    return R"({"id":")" + id + R"(","label":"L","detail":"D","url":"https://example.org/)" + id +
           R"(","sha256":"","bytes":1,"kind":"file","dest":"dest-)" + id + R"(","check":")" + check + "\"" +
           (platform.empty() ? "" : ",\"platform\":" + platform) + "}";
}

std::string manifest_json(const std::vector<std::string>& assets) {
    std::string out = R"({"_comment":"c","version":3,"assets":[)";
    // The comma goes before each asset but the first, so an empty list still gives valid JSON.
    for (std::size_t i = 0; i < assets.size(); ++i) out += (i ? "," : "") + assets[i];
    return out + "]}";
}

TEST(EmbeddedManifest, LoadsSixAssetsWithThisPlatformsRuntimeCheck) {
    const auto assets = load_model_manifest();
    EXPECT_EQ(ids(assets), (std::vector<std::string>{"tts-velmora", "tts-runtime", "vad", "stt-multilingual-0",
                                                     "stt-multilingual-1", "stt-multilingual-2"}));
    // The 64-bit start value sets the type of the sum, so the total is not added up in a narrower
    // integer.
    const auto bytes = std::accumulate(assets.begin(), assets.end(), std::uint64_t{0},
                                       [](std::uint64_t sum, const Asset& a) { return sum + a.bytes; });
    // Pins the total download size. A change to the size of any loaded asset has to be matched
    // here.
    EXPECT_EQ(bytes, 509785987u);
    // The loader builds this check from the dest and the platform's library path, so it need not
    // equal the stored text.
    EXPECT_EQ(assets[1].check, "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so");
    EXPECT_EQ(assets[1].dest, "onnxruntime-1.24.4");
    // The files the speech loaders open.
    EXPECT_EQ(assets[0].check, "velmora/velmora_int8.onnx");
    EXPECT_EQ(assets[2].check, "silero_vad.onnx");
    EXPECT_EQ(assets[3].check, "whisper-multilingual/small-encoder.int8.onnx");
    EXPECT_EQ(assets[4].check, "whisper-multilingual/small-decoder.int8.onnx");
    EXPECT_EQ(assets[5].check, "whisper-multilingual/small-tokens.txt");
}

TEST(EmbeddedManifest, IsTheCheckedInTextWithSevenAssets) {
    const std::string_view text = embedded_manifest_text();
    EXPECT_TRUE(text.starts_with("{\n  \"_comment\": \"Speech and recognition assets.\",\n  \"version\": 3,\n"
                                 "  \"assets\": [\n    {\n      \"id\": \"tts-velmora\",\n"
                                 "      \"label\": \"Narrator voice\",\n"))
        << text.substr(0, 200);
    // C2 B7 is the UTF-8 form of the middle dot; finding it shows that embedding the text left its
    // bytes unchanged.
    EXPECT_NE(text.find("\"detail\": \"ONNX Runtime \xC2\xB7 Intel Mac\""), std::string_view::npos);
    EXPECT_NE(text.find("\"detail\": \"Silero \xC2\xB7 knows when you start and stop talking\""), std::string_view::npos);
    // read_manifest keeps all seven assets, including the Intel one that load_model_manifest
    // drops.
    const auto raw = read_manifest(text);
    ASSERT_TRUE(raw) << raw.error().render();
    EXPECT_EQ(ids(raw->assets), (std::vector<std::string>{"tts-velmora", "tts-runtime", "tts-runtime-intel", "vad",
                                                          "stt-multilingual-0", "stt-multilingual-1",
                                                          "stt-multilingual-2"}));
}

// An empty digest would turn verification off, and plain http would let anyone on the way swap the file.
TEST(EmbeddedManifest, EveryAssetHasASha256AndAnHttpsAddress) {
    // Reads the unfiltered list so that the asset dropped on this platform is held to the same
    // rule.
    const auto raw = read_manifest(embedded_manifest_text());
    ASSERT_TRUE(raw);
    const std::regex digest("[0-9a-fA-F]{64}");
    for (const auto& asset : raw->assets) {
        SCOPED_TRACE(asset.id);
        // regex_match has to cover the whole string, so an empty, shorter or longer digest fails.
        EXPECT_TRUE(std::regex_match(asset.sha256, digest)) << asset.sha256;
        EXPECT_TRUE(asset.url.starts_with("https://")) << asset.url;
        EXPECT_GT(asset.url.size(), std::string_view("https://").size());
    }
}

TEST(ManifestLoading, OnlyTheExactMacIntelPlatformDropsAnAsset) {
    struct Row {
        const char* name;
        std::string platform;  // JSON value, or empty for no key
        bool kept;
    };
    // Only the exact string drops the asset. Another letter case, a trailing blank, null or no key
    // at all keeps it.
    const Row rows[] = {
        {"exact", "\"mac-intel\"", false},   {"letter case", "\"Mac-Intel\"", true},
        {"trailing blank", "\"mac-intel \"", true}, {"standard", "\"standard\"", true},
        {"null", "null", true},              {"absent", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The neighbours on both sides show that dropping the middle asset neither removes nor
        // reorders the others.
        const auto loaded = load_manifest_from_text(
            manifest_json({asset_json("first", "a"), asset_json("x", "b", row.platform), asset_json("last", "c")}));
        ASSERT_TRUE(loaded) << loaded.error().render();
        EXPECT_EQ(ids(*loaded), row.kept ? (std::vector<std::string>{"first", "x", "last"})
                                         : (std::vector<std::string>{"first", "last"}));
    }
}

TEST(ManifestLoading, RuntimeChecksPointAtThisPlatformsLibrary) {
    // Ids that start with "tts-runtime" get a check made of their dest and the library path, apart
    // from "tts-runtime-intel", which keeps its own. "tts-runtim" is one letter short and is left
    // alone. The Intel asset has no platform here, so it is not dropped before its check can be
    // seen.
    const auto loaded = load_manifest_from_text(manifest_json({
        asset_json("tts-runtime", "as stored", "\"standard\""),
        asset_json("tts-runtime-intel", "kept/as/stored"),
        asset_json("tts-runtime-gpu", "as stored"),
        asset_json("tts-runtim", "short id"),
        asset_json("vad", "silero_vad.onnx"),
    }));
    ASSERT_TRUE(loaded) << loaded.error().render();
    ASSERT_EQ(loaded->size(), 5u);
    EXPECT_EQ((*loaded)[0].check, "dest-tts-runtime/runtimes/linux-x64/native/libonnxruntime.so");
    EXPECT_EQ((*loaded)[1].check, "kept/as/stored");
    EXPECT_EQ((*loaded)[2].check, "dest-tts-runtime-gpu/runtimes/linux-x64/native/libonnxruntime.so");
    EXPECT_EQ((*loaded)[3].check, "short id");
    EXPECT_EQ((*loaded)[4].check, "silero_vad.onnx");
}

TEST(ManifestLoading, BrokenTextsAreRefusedAndATestManifestReplacesTheEmbeddedOne) {
    // In turn: an object that never closes, an asset without its other fields, text after a
    // complete document, and a number where the list belongs.
    for (const char* text : {"{", R"({"assets":[{"id":"x"}]})", R"({"assets":[]} trailing)", R"({"assets":7})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(load_manifest_from_text(text));
        EXPECT_FALSE(use_test_manifest(text));
        // A refused text must leave the embedded manifest in use.
        EXPECT_FALSE(test_manifest_active());
    }
    ASSERT_TRUE(use_test_manifest(manifest_json({asset_json("only", "c")})));
    EXPECT_TRUE(test_manifest_active());
    EXPECT_EQ(ids(load_model_manifest()), std::vector<std::string>{"only"});
    // The replacement outlasts the call that set it, so without this line later tests in the same
    // process would load the one-asset manifest.
    use_embedded_manifest();
    EXPECT_FALSE(test_manifest_active());
    EXPECT_EQ(load_model_manifest().size(), 6u);
}

TEST(ModelsFolder, IsModelsInTheDataFolderOrTheResolversError) {
    EXPECT_EQ(models_dir(std::filesystem::path("/home/learner/.local/share/app")).value(),
              std::filesystem::path("/home/learner/.local/share/app/models"));
    // The resolver's error comes back with its cause, rendered as the outer text, a colon and the
    // inner text.
    const auto failed = models_dir(base::fail("No home folder is set.", base::fail("HOME is empty")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "No home folder is set.: HOME is empty");
}

TEST(ModelsFolder, SearchRootsRunFromTheDataFolderToTheTopOfTheExecutablesPath) {
    const auto roots = model_search_roots(std::filesystem::path("/data"));
    const auto executable = std::filesystem::read_symlink("/proc/self/exe");
    // Guards the indexing below, which reads up to roots[3].
    ASSERT_GE(roots.size(), 4u);
    EXPECT_EQ(roots[0], "/data");
    EXPECT_EQ(roots[1], std::filesystem::current_path());
    EXPECT_EQ(roots[2], executable);
    EXPECT_EQ(roots[3], executable.parent_path());
    EXPECT_EQ(roots.back(), "/");
    const auto folder = executable.parent_path();  // "/", then one root per name below it
    // For a program in /opt/app/bin the folder has four parts, "/", "opt", "app" and "bin", and
    // gives four roots from itself up to "/". With the data folder, the current folder and the
    // executable's own path that makes seven.
    EXPECT_EQ(roots.size(), 3u + static_cast<std::size_t>(std::distance(folder.begin(), folder.end())));
    // Without a data folder the other roots remain.
    EXPECT_EQ(model_search_roots(base::fail("no data folder")).front(), std::filesystem::current_path());
}

// A models folder beside the test program; each test uses names of its own and removes them.
class BesideExecutable {
public:
    // `check` needs a folder of its own in front of the file name. The destructor removes the
    // file's parent, and for a bare name that would be the shared models folder.
    explicit BesideExecutable(const std::string& check) {
        m_models = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "models";
        m_path = m_models / check;
        std::filesystem::create_directories(m_path.parent_path());
        testsupport::write_text_file(m_path, "model");
    }
    ~BesideExecutable() {
        // Cleanup errors are swallowed because an exception leaving a destructor would end the
        // program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path.parent_path(), ignored);
        std::filesystem::remove(m_models, ignored);  // only when no other test uses it
    }

private:
    std::filesystem::path m_models;
    std::filesystem::path m_path;
};

TEST(InstalledTest, FindsTheCheckUnderAnySearchRoot) {
    testsupport::TempDir temp;
    const std::filesystem::path data = temp / "data";
    // The process id keeps test programs that run at the same time from sharing, and deleting, the
    // same folder beside the executable.
    const std::string own = "installed-test-" + std::to_string(::getpid());
    std::filesystem::create_directories(data / "models" / "empty-folder");
    testsupport::write_text_file(data / "models" / "voice.onnx", "voice");
    // Lives until the end of the test, so the files are removed even when a check fails on the
    // way.
    BesideExecutable beside(own + "/beside.onnx");

    struct Row {
        const char* name;
        std::string check;
        bool installed;
    };
    // Existence is enough: an empty folder counts as installed. The third file is absent from the
    // data folder and is found only through the executable's own folder.
    const Row rows[] = {
        {"file in the data folder", "voice.onnx", true},
        {"empty folder", "empty-folder", true},
        {"only beside the executable", own + "/beside.onnx", true},
        {"nowhere", own + "/absent.onnx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Asset asset;
        asset.id = "x";
        asset.check = row.check;
        EXPECT_EQ(asset_installed(data, asset), row.installed);
    }
    Asset beside_only;
    beside_only.check = own + "/beside.onnx";
    // A data folder that cannot be resolved takes away one search root and does not end the
    // search.
    EXPECT_TRUE(asset_installed(base::fail("no data folder"), beside_only));
}

}  // namespace
}  // namespace app::models
