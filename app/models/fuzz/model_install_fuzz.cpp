// Fuzzes the install of a downloaded asset: the input after its first byte becomes the part file,
// installed into a fresh models folder as the asset the first byte chooses (bits 0-1: a zip, a
// tar.bz2, the voice runtime package or a plain file; bit 2: a dest one folder deeper). Beyond not
// crashing: nothing is written beside the models folder or above it; inside it there is only the
// target and the staging folder, holding only regular files without setuid, setgid or sticky bits
// and folders; all of it takes no more of the disk than the installer's bound for an archive of
// that size, apparent and allocated sizes both; the part file is only read; a success leaves no
// staging folder and an archive refused for its size leaves neither that nor a target. The work
// happens under TMPDIR; a memory-backed one (TMPDIR=/dev/shm) runs several times faster.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "app/models/models.h"
#include "base/files.h"
#include "testsupport/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

using testsupport::check;

// The bound install_model_asset promises for an archive of `size` bytes.
std::uint64_t unpack_bound(std::uint64_t size) { return 16 * size + (16u << 20); }

// A folder of this process, removed at exit. The run happens two levels down, so entries that climb
// out of the models folder by up to four steps land where the checks below see them.
struct Workspace {
    fs::path top;
    fs::path up;
    fs::path run;

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "model-install-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        top = pattern;
        up = top / "up";
        run = up / "run";
        std::error_code error;
        fs::create_directories(run / "sentinel", error);
        check(!error);
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    check(!error);
    return names;
}

// What everything under `folder` takes on the disk, each file by its apparent or allocated size,
// whichever is larger; aborts on anything but a regular file or a folder.
std::uint64_t disk_use(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat info {};
        check(::lstat(it->path().c_str(), &info) == 0);
        check(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        check((info.st_mode & 07000) == 0);
        const auto allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
        total += S_ISREG(info.st_mode) ? std::max(static_cast<std::uint64_t>(info.st_size), allocated) : allocated;
    }
    check(!error);
    return total;
}

app::Asset chosen_asset(std::uint8_t choice, std::uint64_t bytes) {
    const std::string folder = (choice & 4) != 0 ? "voices/" : "";
    app::Asset asset;
    asset.bytes = bytes;
    switch (choice & 3) {
        case 0:
            asset.id = "pack";
            asset.kind = "zip";
            break;
        case 1:
            asset.id = "pack";
            asset.kind = "tar.bz2";
            break;
        case 2:
            asset.id = "tts-runtime";
            asset.kind = "zip";
            break;
        default:
            asset.id = "voice";
            asset.kind = "file";
            break;
    }
    asset.dest = folder + (asset.id == "tts-runtime" ? "onnxruntime" : asset.id);
    asset.check = asset.id == "tts-runtime"
                      ? asset.dest + "/" + std::string(app::models::runtime_prefix) +
                            std::string(app::models::runtime_library)
                      : asset.dest;
    return asset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Workspace workspace;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const app::Asset asset = chosen_asset(data[0], bytes.size());

    const fs::path models = workspace.run / "models";
    const fs::path sentinel = workspace.run / "sentinel";
    const fs::path part = workspace.run / "download.part";
    std::error_code error;
    fs::remove_all(models, error);
    check(!error);
    {
        std::ofstream out(part, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return 0;  // a full disk here is no finding of the installer's
    }

    const auto installed = app::models::install_model_asset(asset, models, part);

    // Nothing beside the models folder or above it.
    check(names_in(workspace.top) == std::set<std::string>{"up"});
    check(names_in(workspace.up) == std::set<std::string>{"run"});
    check(names_in(workspace.run) == std::set<std::string>{"download.part", "models", "sentinel"});
    check(fs::is_directory(fs::symlink_status(sentinel)) && fs::is_empty(sentinel));
    check(base::read_file(part) == std::string(bytes));

    // Inside it only the target and the staging folder, within the bound.
    const std::string top = fs::path(asset.dest).begin()->string();
    const std::string staging = ".staging-" + asset.id;
    check(fs::is_directory(fs::symlink_status(models)));
    for (const std::string& name : names_in(models)) check(name == top || name == staging);
    check(disk_use(models) <= unpack_bound(bytes.size()));

    if (installed) {
        check(!fs::exists(models / staging));
        check(fs::exists(models / asset.check));
        if (asset.kind == "file") check(base::read_file(models / asset.dest) == std::string(bytes));
    } else {
        check(!installed.error().render().empty());
        if (installed.error().render().find(": it unpacks to more than ") != std::string::npos) {
            check(!fs::exists(fs::symlink_status(models / staging)));
            check(!fs::exists(fs::symlink_status(models / asset.dest)));
        }
    }
    return 0;
}
