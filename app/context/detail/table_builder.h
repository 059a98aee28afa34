// table_builder.h: builds the embedded file table: every file of a folder brotli-compressed under
// its key, placed by a perfect-hash map, and the CSP hashes of the bridge scripts. The build's
// generator writes the result as C++; tests build tables in memory the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/context/context.h"
#include "base/result.h"

namespace app::context::detail {

struct BuiltSlot {
    std::string key;  // empty: an unused slot
    std::string compressed;
    std::size_t size = 0;
};

struct BuiltTable {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    std::vector<BuiltSlot> slots;
    std::vector<std::string> scripts;        // the bridge scripts, in order
    std::vector<std::string> script_hashes;  // their CSP sources: 'sha256-…'
};

// Every regular file under `folder`, keyed by its path relative to it with a leading "/".
base::Result<std::vector<std::pair<std::string, std::string>>> read_folder(const std::filesystem::path& folder);

// `files` are key and bytes; keys must be unique.
base::Result<BuiltTable> build_table(const std::vector<std::pair<std::string, std::string>>& files,
                                     std::vector<std::string> scripts, int brotli_quality = 11);

// The CSP source of a script: a single quote, "sha256-", the base64 digest, a single quote.
std::string csp_script_hash(std::string_view script);

// C++ source defining embedded_ui_table() and embedded_bridge_scripts() over the built table.
std::string render_cpp(const BuiltTable& table);

// A table over the built data, for tests; `built` must outlive the view.
struct TableView {
    std::vector<EmbeddedEntry> entries;
    std::vector<std::string_view> hashes;
    EmbeddedTable table;
};
TableView view_of(const BuiltTable& built);

}  // namespace app::context::detail
