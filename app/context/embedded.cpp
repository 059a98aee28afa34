/*
 * Serves files out of a brotli-compressed table held in memory. A request path enters through
 * resolve, which decodes it and tries a short list of candidate keys with lookup, ending at the
 * index page. lookup finds the slot by perfect hash and unpacks the bytes into a fresh string. The
 * content type follows the key that was found, not the path that was asked for. The functions
 * share no mutable state; the text of the page's security policy is also put together here.
 */
#include "app/context/context.h"

#include <brotli/decode.h>

#include <algorithm>

#include "app/context/detail/phf.h"

namespace app::context {
namespace {

// Longer request paths never name a file of ours; they go straight to the page.
constexpr size_t max_request_path = 1024;

// Returns -1 for anything but a hex digit; percent_decode tests for that before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Nothing for a broken escape or a NUL: such a path names no file.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4", i is 1 and the size 3, so the escape
            // is cut short. In "%2F" the digits 2 and 15 give 2 * 16 + 15 = 47, a slash.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are both caught.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> lookup(const EmbeddedTable& table, std::string_view key) {
    // Both sizes are divisors below, so an empty table has to leave before the modulo.
    if (table.entries.empty() || table.displacements.empty()) return std::nullopt;
    const detail::PhfHashes h = detail::phf_hashes(key, table.hash_key);
    // The pair found here turns the other two hashes into a slot: with f1 = 7, f2 = 5, d1 = 2, d2
    // = 1 and 10 slots, (1 + 7 * 2 + 5) % 10 = 0.
    const Displacement& d = table.displacements[h.bucket % table.displacements.size()];
    const EmbeddedEntry& entry = table.entries[detail::phf_slot(h, d.d1, d.d2, table.entries.size())];
    // A key that is not in the table still lands on some slot, so the stored key must be compared.
    // The empty test keeps an empty key from matching an unused slot.
    if (entry.key.empty() || entry.key != key) return std::nullopt;
    std::string bytes(entry.size, '\0');
    // Goes in as the room available and comes back as the bytes written, hence the comparison with
    // entry.size.
    size_t decoded_size = bytes.size();
    // The table is built with the program, so a failure here is a broken build, not bad input.
    if (BrotliDecoderDecompress(entry.brotli_size, entry.brotli, &decoded_size,
                                reinterpret_cast<uint8_t*>(bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded_size != entry.size)
        return std::nullopt;
    return bytes;
}

std::vector<std::string> keys(const EmbeddedTable& table) {
    std::vector<std::string> out;
    for (const EmbeddedEntry& e : table.entries)
        if (!e.key.empty()) out.emplace_back(e.key);
    // Slot order follows the hash, so sorting is what makes the listing predictable.
    std::sort(out.begin(), out.end());
    return out;
}

base::Result<ResolvedFile> resolve(const EmbeddedTable& table, std::string_view request_path, const DebugLog& debug) {
    std::string path;
    if (request_path.size() <= max_request_path) {
        std::string_view raw = request_path;
        if (raw.ends_with('/')) raw.remove_suffix(1);
        if (auto decoded = percent_decode(raw)) {
            path = std::move(*decoded);
            if (path.empty()) path = "index.html";
            else if (path.front() == '/') path.erase(0, 1);
        }
    }
    // An unusable path (too long, a broken escape, a NUL) skips straight to the page.
    std::vector<std::string> candidates;
    // "/docs" and "/docs/" both try docs, docs.html and docs/index.html before the index page.
    if (!path.empty()) candidates = {path, path + ".html", path + "/index.html"};
    candidates.push_back("index.html");
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string key = "/" + candidates[i];
        if (auto bytes = lookup(table, key)) return ResolvedFile{key, std::move(*bytes), content_type_for(key)};
        if (debug && i + 1 < candidates.size())
            debug("asset " + candidates[i] + " not found; fallback to " + candidates[i + 1]);
    }
    // Reached only when the index page itself is missing or cannot be unpacked.
    return base::fail("asset not found");
}

std::string content_type_for(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
        {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                   {".webp", "image/webp"},
        {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                   {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},                {".woff", "font/woff"},
        {".ttf", "font/ttf"},                    {".otf", "font/otf"},
        {".wasm", "application/wasm"},           {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},                   {".wav", "audio/wav"},
    };
    std::string lower(path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/')));
    // Lowers ASCII letters only, whatever the locale, so "LOGO.PNG" is served as image/png.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Type& t : types)
        if (lower.ends_with(t.extension)) return std::string(t.type);
    return "application/octet-stream";
}

std::string content_security_policy(const CspOptions& options) {
    std::string connect = "'self'";
    if (!options.hosted_backend_origin.empty()) connect += " " + options.hosted_backend_origin;
    if (options.self_test_logger) connect += " http://127.0.0.1:4567";
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
           "connect-src " + connect + "; object-src 'none'; base-uri 'none'";
}

}  // namespace app::context
