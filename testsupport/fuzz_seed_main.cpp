// The main of a fuzz target in the test build: runs its LLVMFuzzerTestOneInput once on every seed file
// of the folders (or files) given, under the test build's sanitizers. A crash or a failed property
// ends the run; the seed last named on stderr is the one that did it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool add_seeds(const fs::path& path, std::vector<fs::path>& seeds) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        seeds.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) return false;
    for (const auto& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file(error)) seeds.push_back(entry.path());
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> seeds;
    for (int i = 1; i < argc; ++i) {
        if (!add_seeds(argv[i], seeds)) {
            std::fprintf(stderr, "fuzz seeds: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz seeds: no seed files given\n");
        return 2;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const fs::path& seed : seeds) {
        std::ifstream in(seed, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "fuzz seeds: cannot read %s\n", seed.c_str());
            return 2;
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "fuzz seeds: %s\n", seed.filename().c_str());
        // A buffer of exactly the seed's size, as libFuzzer gives, so a read past the end is caught.
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::fprintf(stderr, "fuzz seeds: %zu ran\n", seeds.size());
    return 0;
}
