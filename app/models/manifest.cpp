// The embedded manifest and its load rules, the models folder and the installed test.
#include "app/models/models.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/models/detail/embedded.h"

namespace app::models {
namespace {

// The whole check after the rewrite: dest followed by this.
std::string runtime_check_suffix() {
    return "/" + std::string(runtime_prefix) + std::string(runtime_library);
}

// An empty optional means the embedded manifest is in force; a value replaces it for the whole
// process until it is reset.
struct TestManifest {
    std::mutex mutex;
    std::optional<std::string> text;  // guarded by mutex
};

// The instance is built on first use, and C++ makes that initialization thread-safe, so the mutex
// exists before any caller locks it.
TestManifest& test_manifest() {
    static TestManifest instance;
    return instance;
}

}  // namespace

std::string_view embedded_manifest_text() {
    return {reinterpret_cast<const char*>(detail::embedded_manifest_bytes), detail::embedded_manifest_size};
}

// A text that cannot be read returns its error through TRY before any asset is looked at. The kept
// assets stay in manifest order.
base::Result<std::vector<Asset>> load_manifest_from_text(std::string_view text) {
    Manifest manifest = TRY(read_manifest(text));
    std::vector<Asset> assets;
    for (Asset& asset : manifest.assets) {
        if (asset.platform == "mac-intel") continue;
        // With dest "voice/ort" the check becomes
        // "voice/ort/runtimes/linux-x64/native/libonnxruntime.so", whatever check the manifest
        // gave.
        if (asset.id.starts_with("tts-runtime") && asset.id != "tts-runtime-intel")
            asset.check = asset.dest + runtime_check_suffix();
        assets.push_back(std::move(asset));
    }
    return assets;
}

std::vector<Asset> load_model_manifest() {
    std::optional<std::string> text;
    {
        // The text is copied under the lock, so parsing runs without it and a concurrent change
        // cannot pull the text away from the view taken below.
        std::lock_guard lock(test_manifest().mutex);
        text = test_manifest().text;
    }
    auto assets = load_manifest_from_text(text ? std::string_view(*text) : embedded_manifest_text());
    if (!assets) {
        // Only a broken build gets here: the embedded text is checked when it is built and tested.
        std::fputs("models.manifest.json is invalid\n", stderr);
        std::abort();
    }
    return std::move(*assets);
}

base::Result<void> use_test_manifest(std::string text) {
    // The trial load comes before the lock and the assignment, so a refused text leaves the former
    // setting in place.
    if (auto loaded = load_manifest_from_text(text); !loaded) return base::fail("The test manifest does not load.", loaded.error());
    std::lock_guard lock(test_manifest().mutex);
    test_manifest().text = std::move(text);
    return base::ok();
}

void use_embedded_manifest() {
    std::lock_guard lock(test_manifest().mutex);
    test_manifest().text.reset();
}

bool test_manifest_active() {
    std::lock_guard lock(test_manifest().mutex);
    return test_manifest().text.has_value();
}

base::Result<std::filesystem::path> models_dir(const base::Result<std::filesystem::path>& data_folder) {
    if (!data_folder) return base::fail(data_folder.error().render());
    return *data_folder / "models";
}

std::vector<std::filesystem::path> model_search_roots(const base::Result<std::filesystem::path>& data_folder) {
    std::vector<std::filesystem::path> roots;
    if (data_folder) roots.push_back(*data_folder);
    std::error_code error;
    if (auto current = std::filesystem::current_path(error); !error) roots.push_back(current);
    // For /opt/app/bin/prog this adds the program path itself, then /opt/app/bin, /opt/app, /opt
    // and /.
    if (auto executable = std::filesystem::read_symlink("/proc/self/exe", error); !error && executable.is_absolute()) {
        roots.push_back(executable);
        for (auto folder = executable.parent_path();; folder = folder.parent_path()) {
            roots.push_back(folder);
            // The test follows the push so that the root folder is searched too; the parent of "/"
            // is "/" again, so the loop must end here.
            if (folder == folder.root_path()) break;
        }
    }
    return roots;
}

// The search is wider than models_dir: a copy beside the program or under the current folder also
// counts, even when the data folder is unknown.
bool asset_installed(const base::Result<std::filesystem::path>& data_folder, const Asset& asset) {
    for (const auto& root : model_search_roots(data_folder)) {
        std::error_code error;
        // Any error counts as absence of this candidate.
        if (std::filesystem::exists(root / "models" / asset.check, error)) return true;
    }
    return false;
}

}  // namespace app::models
