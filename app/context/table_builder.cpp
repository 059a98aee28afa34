/*
 * Packs a folder of front-end files into a perfect-hash table of Brotli-compressed entries, and
 * can print that table as C++ source. Data runs from the sorted key and byte pairs of read_folder
 * into build_table, which gives each key its own slot, compresses the bytes and hashes the
 * scripts. The result then goes either to render_cpp, as text to compile, or to view_of, for use
 * in memory. Slots depend on the hash key and the displacements together, so both travel with the
 * table. Fixed seeds and stable ordering make equal input give an equal table.
 */
#include "app/context/detail/table_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "app/context/detail/phf.h"
#include "base/files.h"

namespace app::context::detail {
namespace {

// Average keys per displacement bucket: small buckets place quickly.
constexpr std::size_t keys_per_bucket = 4;

base::Result<std::string> compress(const std::string& bytes, int quality) {
    // The size variable goes in as the buffer's capacity and comes back as the number of bytes
    // written, so the string is cut to it afterwards.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return base::fail("Could not compress a front-end file.");
    out.resize(size);
    return out;
}

// Places every key with one hash key; false when some bucket finds no free displacement.
bool place(const std::vector<std::string>& keys, std::uint64_t hash_key, std::vector<Displacement>& displacements,
           std::vector<int>& slot_of_key) {
    const std::size_t n = keys.size();
    // Rounds up: 7 keys give (7 + 3) / 4 = 2 buckets, 600 give 150. With no keys the result would
    // be 0, so the floor of 1 keeps the modulo below valid and leaves one displacement to print.
    const std::size_t bucket_count = std::max<std::size_t>(1, (n + keys_per_bucket - 1) / keys_per_bucket);
    std::vector<PhfHashes> hashes;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes.push_back(phf_hashes(keys[i], hash_key));
        buckets[hashes[i].bucket % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // The fullest buckets go first, since they need several free slots at once and those are
    // easiest to find while the table is empty. The stable sort keeps buckets of equal size in
    // index order, so the outcome is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

    // build_table passes the same vectors on every attempt, so whatever a failed attempt left in
    // them is reset here.
    displacements.assign(bucket_count, Displacement{});
    slot_of_key.assign(n, -1);
    std::vector<bool> taken(n, false);
    for (std::size_t b : order) {
        if (buckets[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                // Slots are collected first and marked as taken only when the whole bucket fits,
                // so a rejected pair leaves nothing to undo.
                std::vector<std::uint64_t> slots;
                bool fits = true;
                for (std::size_t k : buckets[b]) {
                    std::uint64_t s = phf_slot(hashes[k], d1, d2, n);
                    // The second test catches two keys of this same bucket landing on one slot,
                    // which taken can't show yet. The slot is used as an index, so phf_slot must
                    // return a value below n.
                    if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                        fits = false;
                        break;
                    }
                    slots.push_back(s);
                }
                if (!fits) continue;
                // slots was filled in the order of buckets[b], so position j is the same key in
                // both. When all buckets are placed, n keys hold n different slots and no -1
                // remains.
                for (std::size_t j = 0; j < slots.size(); ++j) {
                    taken[slots[j]] = true;
                    slot_of_key[buckets[b][j]] = static_cast<int>(slots[j]);
                }
                displacements[b] = Displacement{d1, d2};
                placed = true;
            }
        }
        // All n * n displacement pairs failed for this bucket. The caller has to retry with
        // another hash key, as the vectors are only partly filled.
        if (!placed) return false;
    }
    return true;
}

// A C string literal, split into lines; quotes, backslashes, "?" and anything outside printable
// ASCII become three-digit octal escapes, which never swallow a following digit.
std::string c_literal(std::string_view bytes) {
    std::string out = "\"";
    // Room for the worst case of four characters per byte plus the outer quotes; the line breaks
    // come on top and may make the string grow.
    out.reserve(bytes.size() * 4 + 2);
    static constexpr char octal[] = "01234567";
    std::size_t line = 0;
    for (unsigned char c : bytes) {
        // Checked before a byte is written, so an escape is never split between lines. A line can
        // reach 99 characters, when an escape starts at 95. The compiler joins adjacent literals
        // again.
        if (line >= 96) {
            out += "\"\n    \"";
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            ++line;
            continue;
        }
        // Three octal digits cover every byte: a double quote, 34, becomes \042 and 255 becomes
        // \377.
        out += '\\';
        out += octal[(c >> 6) & 7];
        out += octal[(c >> 3) & 7];
        out += octal[c & 7];
        line += 4;
    }
    return out + "\"";
}

// A line break in a key would end the // comment that render_cpp prints and leave the rest of the
// key as code, so both break characters become spaces.
std::string comment_text(std::string_view key) {
    std::string out;
    for (char c : key) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

}  // namespace

base::Result<std::vector<std::pair<std::string, std::string>>> read_folder(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::follow_directory_symlink, ec);
    if (ec) return base::fail("Could not read the front-end folder " + folder.string() + ".", base::Error(ec.message()));
    for (const auto& entry : it) {
        if (!entry.is_regular_file()) continue;
        // Keys are the path below the folder with forward slashes on every platform and a leading
        // slash: assets/a.png inside the folder becomes /assets/a.png.
        std::string key = "/" + entry.path().lexically_relative(folder).generic_string();
        std::string bytes = TRY(base::read_file(entry.path()));
        files.emplace_back(std::move(key), std::move(bytes));
    }
    // Directory iteration has no specified order, so sorting is what makes the generated table
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Builds a Content-Security-Policy source expression. The 32 digest bytes become 44 base64
// characters, and EVP_EncodeBlock adds a terminating zero, which fits the 64-byte buffer and is
// left out of the result.
std::string csp_script_hash(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(script.data(), script.size(), digest, &digest_size, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(encoded_size)) + "'";
}

base::Result<BuiltTable> build_table(const std::vector<std::pair<std::string, std::string>>& files,
                                     std::vector<std::string> scripts, int brotli_quality) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& [key, bytes] : files) {
        // Equal keys share a slot under every hash key, so place could never succeed. Rejecting
        // them here names the file instead of using up all attempts.
        if (!seen.insert(key).second) return base::fail("The front-end file " + key + " is listed twice.");
        keys.push_back(key);
    }
    BuiltTable table;
    std::vector<int> slot_of_key;
    for (std::uint64_t attempt = 0;; ++attempt) {
        // Each attempt derives its hash key from a fixed constant and the attempt number, not from
        // a random source, so a rebuild picks the same key.
        table.hash_key = mix64(0x42524e444c4d5231ULL + attempt);
        if (place(keys, table.hash_key, table.displacements, slot_of_key)) break;
        // Attempts run from 0 to 1000, so 1001 hash keys are tried before giving up.
        if (attempt == 1000) return base::fail("Could not build the front-end file map.");
    }
    table.slots.assign(keys.size(), BuiltSlot{});
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Files stay in input order while slots follow the hash, so slot_of_key translates between
        // them. It is complete, because the loop above ends only after place succeeded.
        BuiltSlot& slot = table.slots[static_cast<std::size_t>(slot_of_key[i])];
        slot.key = files[i].first;
        // The size before compression, kept beside the compressed bytes, whose own length gives
        // the other size.
        slot.size = files[i].second.size();
        slot.compressed = TRY(compress(files[i].second, brotli_quality));
    }
    // Hashing has to come before the move below, which empties scripts.
    for (const std::string& script : scripts) table.script_hashes.push_back(csp_script_hash(script));
    table.scripts = std::move(scripts);
    return table;
}

std::string render_cpp(const BuiltTable& table) {
    std::string out =
        "// Generated by embed_ui from ui/ and the bridge scripts; edit those, not this file.\n"
        "#include \"app/context/context.h\"\n\n"
        "namespace app::context {\nnamespace {\n\n";
    // The data arrays come first because the entries refer to them by name. The number in the name
    // is the slot index, and the entries loop below skips the same empty keys.
    for (std::size_t i = 0; i < table.slots.size(); ++i) {
        if (table.slots[i].key.empty()) continue;
        out += "// " + comment_text(table.slots[i].key) + "\nconstexpr unsigned char data_" + std::to_string(i) +
               "[] =\n    " + c_literal(table.slots[i].compressed) + ";\n\n";
    }
    out += "constexpr Displacement displacements[] = {\n";
    for (const Displacement& d : table.displacements)
        out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    out += "};\n\n";
    // An empty folder still gets one unused slot, so the array is never empty.
    out += "constexpr EmbeddedEntry entries[] = {\n";
    for (std::size_t i = 0; i < table.slots.size(); ++i) {
        const BuiltSlot& s = table.slots[i];
        if (s.key.empty()) {
            out += "    {},\n";
            continue;
        }
        // The compressed size is printed as a number because the array, made from a string
        // literal, holds one extra zero byte at its end.
        out += "    {" + c_literal(s.key) + ", data_" + std::to_string(i) + ", " +
               std::to_string(s.compressed.size()) + "u, " + std::to_string(s.size) + "u},\n";
    }
    if (table.slots.empty()) out += "    {},\n";
    out += "};\n\n";
    out += "constexpr std::string_view script_hashes[] = {\n";
    for (const std::string& h : table.script_hashes) out += "    \"" + h + "\",\n";
    // C++ has no zero-length arrays, so an empty list gets a filler element. The spans below use
    // the real count, 0, and so don't expose it.
    if (table.script_hashes.empty()) out += "    \"\",\n";
    out += "};\n\n";
    for (std::size_t i = 0; i < table.scripts.size(); ++i)
        out += "constexpr char script_" + std::to_string(i) + "[] =\n    " + c_literal(table.scripts[i]) +
               ";\n\n";
    out += "constexpr std::string_view scripts[] = {\n";
    // The explicit length keeps zero bytes inside a script and leaves out the literal's
    // terminator.
    for (std::size_t i = 0; i < table.scripts.size(); ++i)
        out += "    std::string_view(script_" + std::to_string(i) + ", " + std::to_string(table.scripts[i].size()) + "u),\n";
    if (table.scripts.empty()) out += "    {},\n";
    out += "};\n\n";
    out += "constexpr EmbeddedTable table{" + std::to_string(table.hash_key) + "ull, displacements, std::span(entries, " +
           std::to_string(table.slots.empty() ? 0 : table.slots.size()) + "), std::span(script_hashes, " +
           std::to_string(table.script_hashes.size()) + ")};\n\n";
    out += "}  // namespace\n\n";
    out += "const EmbeddedTable& embedded_ui_table() { return table; }\n";
    out += "std::span<const std::string_view> embedded_bridge_scripts() { return std::span(scripts, " +
           std::to_string(table.scripts.size()) + "); }\n\n";
    out += "}  // namespace app::context\n";
    return out;
}

// The entries point at the compressed bytes inside built, so built must outlive the view and stay
// unchanged.
TableView view_of(const BuiltTable& built) {
    TableView view;
    for (const BuiltSlot& s : built.slots)
        view.entries.push_back(s.key.empty() ? EmbeddedEntry{}
                                             : EmbeddedEntry{s.key, reinterpret_cast<const unsigned char*>(s.compressed.data()),
                                                             s.compressed.size(), s.size});
    for (const std::string& h : built.script_hashes) view.hashes.push_back(h);
    // Set last, once entries and hashes have stopped growing, as a later push_back could move
    // their storage.
    view.table = EmbeddedTable{built.hash_key, built.displacements, view.entries, view.hashes};
    return view;
}

}  // namespace app::context::detail
