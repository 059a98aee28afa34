// embed_ui: run by the build whenever a file under ui/ or a bridge script changes. Writes the C++
// source of the embedded file table: ui/ brotli-compressed behind its perfect-hash map, and the
// bridge scripts with their CSP hashes.
//   embed_ui --ui FOLDER --out FILE.cpp [--script FILE]...
#include <cstdio>
#include <string>
#include <vector>

#include "app/context/detail/table_builder.h"
#include "base/files.h"

namespace {

base::Result<void> run(int argc, char** argv) {
    std::filesystem::path ui, out;
    std::vector<std::filesystem::path> script_paths;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--ui") ui = argv[i + 1];
        else if (flag == "--out") out = argv[i + 1];
        else if (flag == "--script") script_paths.emplace_back(argv[i + 1]);
        else return base::fail("Unknown argument " + flag + ".");
    }
    if (ui.empty() || out.empty() || argc % 2 == 0) return base::fail("Usage: embed_ui --ui FOLDER --out FILE [--script FILE]...");
    auto files = TRY(app::context::detail::read_folder(ui));
    std::vector<std::string> scripts;
    for (const auto& path : script_paths) scripts.push_back(TRY(base::read_file(path)));
    auto table = TRY(app::context::detail::build_table(files, std::move(scripts)));
    auto temporary = base::atomic_temporary_path(out);
    auto written = base::write_file_atomically(temporary, app::context::detail::render_cpp(table), out);
    std::error_code ignored;
    if (!written) std::filesystem::remove(temporary, ignored);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (auto done = run(argc, argv); !done) {
            std::fprintf(stderr, "embed_ui: %s\n", done.error().render().c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embed_ui: %s\n", e.what());
        return 1;
    }
}
