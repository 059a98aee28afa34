// web_figures.cpp: one freely licensed web image per query: the cache entry, the Commons and
// Openverse searches, the download and its sniffing.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/figures/detail/files.h"
#include "runtime/figures/detail/web_search.h"
#include "runtime/figures/figures.h"

namespace figures {
namespace {

namespace fs = std::filesystem;
using base::json::Node;

// Counted in bytes after trimming, so text outside ASCII reaches the limit with fewer characters.
// A longer query gets an empty answer before any folder or network work.
constexpr std::size_t max_query_bytes = 80;
constexpr std::size_t max_slug_chars = 40;
constexpr std::size_t max_credit_chars = 80;
// Sort rank of a page without a usable index: it comes after the pages whose index is below 99.
constexpr std::int64_t unranked = 99;

// ---- Reading the services' JSON ----

// The member's value; a repeated key counts by its last value, as JSON object readers keep it.
const Node* member(const Node* object, std::string_view key) {
    // Null is accepted, so a failed lookup can be passed straight into the next one.
    if (object == nullptr || object->kind != Node::Kind::Object) return nullptr;
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object->keys.size(); ++i)
        if (object->keys[i] == key) found = &object->items[i];
    return found;
}

// Once a step is missing the node stays null through the remaining keys, so callers test only the
// final result.
const Node* at_path(const Node* node, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) node = member(node, key);
    return node;
}

std::optional<std::string> string_of(const Node* node) {
    if (node == nullptr || node->kind != Node::Kind::String) return std::nullopt;
    return node->text;
}

// The fallback stands in for a missing or non-string value; an empty string in the reply is kept
// as it is.
std::string string_or(const Node* node, std::string_view otherwise) {
    auto text = string_of(node);
    return text ? std::move(*text) : std::string(otherwise);
}

// An integer that fits the signed 64-bit range.
std::optional<std::int64_t> integer_of(const Node* node) {
    if (node == nullptr) return std::nullopt;
    if (node->kind == Node::Kind::Int) return node->int_value;
    // A larger unsigned value gives no result; the cast would otherwise turn it into a negative
    // number.
    if (node->kind == Node::Kind::UInt && node->uint_value <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(node->uint_value);
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

// ---- Commons ----

bool commons_license_allowed(std::string_view license_text) {
    const std::string license = base::text::ascii_lower(license_text);
    if (license.empty()) return false;
    // These tests only find a candidate: "CC BY-NC 2.0" passes here through its "cc by" prefix and
    // is then refused below for its "nc".
    const bool free = contains(license, "public domain") || license.starts_with("pd") || contains(license, "cc0") ||
                      license.starts_with("cc by") || license.starts_with("cc-by") || license == "by-sa" ||
                      license == "by" || contains(license, "gfdl");
    // Non-commercial and no-derivatives licences do not allow showing the image in our lessons.
    return free && !contains(license, "nc") && !contains(license, "nd");
}

// Points into the parsed reply, so an entry may be used only while that reply is alive.
struct CommonsPage {
    const Node* page = nullptr;
    std::int64_t rank = unranked;
    bool has_index = false;
};

// Wider than 64 bits: an index near the lowest integer would otherwise overflow 10 - index.
using Score = __int128;

// Adds up rank, format and title points. An SVG with index 3 titled "File:Leaf structure en.svg"
// gets 7 + 6 + 4 + 2 = 19; a PNG with index 1 titled "File:Leaf.png" gets 9.
Score commons_score(const CommonsPage& entry, const Node& info) {
    // Capping the rank at 10 makes every later index worth 0 instead of a negative score; a page
    // without an index gets 0 too.
    Score score = entry.has_index ? Score(10) - std::min<std::int64_t>(entry.rank, 10) : 0;
    if (string_of(member(&info, "mime")) == "image/svg+xml") score += 6;
    const std::string title = base::text::ascii_lower(string_or(member(entry.page, "title"), ""));
    // The points are given once, however many of the words the title holds.
    if (contains_any(title, {"diagram", "labeled", "labelled", "structure"})) score += 4;
    if (contains_any(title, {" en.", "_en.", "-en."})) score += 2;
    return score;
}

// ---- Openverse ----

bool openverse_license_allowed(std::string_view license) {
    // The whole code must match, so "by-nc" and "by-nd" are refused without a test of their own.
    const std::string lower = base::text::ascii_lower(license);
    return lower == "by-sa" || lower == "cc0" || lower == "pdm" || lower == "by";
}

// ---- The cache entry ----

base::Result<void> write_null_entry(const fs::path& cache) {
    // search_web_figure reads this text back as a settled query without an image, so the services
    // are not asked again.
    return detail::write_file_replacing(cache, "null");
}

// The last step for both a cached and a fresh figure. fill_figure_sources works on a list, so the
// figure travels in a list of one; if that list comes back empty, so does the answer.
std::optional<Figure> answer_from(Figure figure, const fs::path& folder) {
    // A link read from the cache entry has not been through the scheme check in this call, so it
    // is checked here as well.
    figure.link = detail::web_link_or_empty(figure.link.value_or(""));
    std::vector<Figure> list;
    list.push_back(std::move(figure));
    fill_figure_sources(list, folder);
    if (list.empty()) return std::nullopt;
    return std::move(list.front());
}

}  // namespace

namespace detail {

// Gives a tree only for a status 200 reply that is UTF-8 and exactly one JSON value. An HTTP
// failure keeps its status as the error code.
base::Result<Node> fetch_json(WebAgent& agent, const std::string& url) {
    WebResponse response = TRY(agent.get(url, max_api_reply_bytes));
    if (response.status != 200) return base::Error("HTTP " + std::to_string(response.status)).with_code(response.status);
    if (!base::text::is_valid_utf8(response.body)) return base::fail("The response is not UTF-8 text.");
    base::json::ParsedText parsed = base::json::parse_text(response.body);
    // A syntax error shows up as a node inside the tree, so the tree has to be searched before
    // anyone reads members from it.
    if (const Node* broken = base::json::find_broken(parsed.root))
        return base::Error("The response is not JSON.", {broken->text});
    if (!parsed.trailing_error.empty()) return base::Error("The response is not JSON.", {parsed.trailing_error});
    return std::move(parsed.root);
}

// An error means the reply could not be fetched or parsed; an empty optional means no page was
// usable. The caller chooses its next search by that difference.
base::Result<std::optional<FigureCandidate>> search_commons_figure(WebAgent& agent, std::string_view query,
                                                                   std::string_view suffix) {
    std::string search(query);
    search += suffix;
    // The bar and the colon are part of the search text and get percent-encoded with it below.
    search += " filetype:bitmap|drawing";
    std::string url = agent.commons_base();
    url += "/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=12&gsrsearch=";
    url += encode_query_value(search);
    url += "&prop=imageinfo&iiprop=url|size|mime|extmetadata&iiurlwidth=900&iiextmetadatafilter=LicenseShortName|Artist";
    const Node reply = TRY(fetch_json(agent, url));

    // A reply without a pages object counts as no match, not as an error.
    const Node* pages = at_path(&reply, {"query", "pages"});
    if (pages == nullptr || pages->kind != Node::Kind::Object) return std::optional<FigureCandidate>();

    // One entry per key (its last value), in key order, then by rank; equal ranks keep key order.
    std::vector<std::pair<std::string_view, CommonsPage>> entries;
    entries.reserve(pages->keys.size());
    for (std::size_t i = 0; i < pages->keys.size(); ++i) {
        CommonsPage entry{&pages->items[i]};
        // An index that is missing or no 64-bit integer leaves the entry unranked and without rank
        // points.
        if (auto index = integer_of(member(entry.page, "index"))) {
            entry.rank = *index;
            entry.has_index = true;
        }
        entries.emplace_back(pages->keys[i], entry);
    }
    // The sort must be stable: equal keys stay in reply order, which puts the last value at the
    // end of its run.
    std::ranges::stable_sort(entries, {}, [](const auto& e) { return e.first; });
    // A repeated key: the run keeps its last value, found without a search per key.
    auto last_of_run = [](const auto& a, const auto& b) { return a.first == b.first; };
    // Walking backwards, unique keeps the first element it meets in a run, which is the last in
    // forward order, and packs the kept ones at the back. From a1 a2 b1 it keeps a2 b1, and the
    // erase drops the leftover front.
    entries.erase(entries.begin(), std::unique(entries.rbegin(), entries.rend(), last_of_run).base());
    // Keys compare as text, so among equal ranks "10" comes before "9".
    std::ranges::stable_sort(entries, {}, [](const auto& e) { return e.second.rank; });

    std::optional<FigureCandidate> best;
    Score best_score = 0;
    for (const auto& [key, entry] : entries) {
        const Node* infos = member(entry.page, "imageinfo");
        if (infos == nullptr || infos->kind != Node::Kind::Array || infos->items.empty()) continue;
        const Node& info = infos->items.front();
        const std::string license = string_or(at_path(&info, {"extmetadata", "LicenseShortName", "value"}), "");
        // A missing licence was read as an empty string, which is refused.
        if (!commons_license_allowed(license)) continue;
        // The scaled rendering is taken, not the original file: Commons serves SVG drawings as
        // bitmap thumbnails, and sniff_image_extension does not recognise SVG.
        auto url_found = string_of(member(&info, "thumburl"));
        if (!url_found) continue;
        const Score score = commons_score(entry, info);
        // Only a strictly higher score replaces the best, so on a tie the page that sorted earlier
        // stays.
        if (best && score <= best_score) continue;
        best_score = score;
        best = FigureCandidate{
            .url = std::move(*url_found),
            .credit = strip_html_tags(string_or(at_path(&info, {"extmetadata", "Artist", "value"}), "Wikimedia Commons")),
            .license = license,
            .link = string_or(member(&info, "descriptionurl"), ""),
            .width = integer_of(member(&info, "thumbwidth")).value_or(900),
            .height = integer_of(member(&info, "thumbheight")).value_or(600),
        };
    }
    return best;
}

// Takes the first result with an allowed licence and an image address, in the order of the reply;
// unlike the Commons search there is no scoring.
base::Result<std::optional<FigureCandidate>> search_openverse_figure(WebAgent& agent, std::string_view query) {
    std::string words(query);
    words += " diagram";
    std::string url = agent.openverse_base();
    url += "/v1/images/?q=";
    url += encode_query_value(words);
    url += "&license_type=commercial,modification&page_size=10&mature=false";
    const Node reply = TRY(fetch_json(agent, url));

    const Node* results = member(&reply, "results");
    if (results == nullptr || results->kind != Node::Kind::Array) return std::optional<FigureCandidate>();
    for (const Node& result : results->items) {
        const std::string license = string_or(member(&result, "license"), "");
        if (!openverse_license_allowed(license)) continue;
        auto image_url = string_of(member(&result, "url"));
        if (!image_url) continue;
        // Code and version are joined and trimmed, so "by-sa" with "4.0" becomes "CC BY-SA 4.0",
        // and "by" without a version becomes "CC BY" with no space at the end.
        std::string license_words = license;
        license_words += ' ';
        license_words += string_or(member(&result, "license_version"), "");
        return std::optional<FigureCandidate>(FigureCandidate{
            .url = std::move(*image_url),
            .credit = strip_html_tags(string_or(member(&result, "creator"), "Openverse")),
            .license = "CC " + base::text::to_upper(base::text::trim(license_words)),
            .link = string_or(member(&result, "foreign_landing_url"), ""),
            .width = integer_of(member(&result, "width")).value_or(800),
            .height = integer_of(member(&result, "height")).value_or(600),
        });
    }
    return std::optional<FigureCandidate>();
}

// Drops everything between angle brackets and folds whitespace, so "<b>Plant</b>  Lab" becomes
// "Plant Lab". A "<" that is never closed drops the rest of the text, and entities such as &amp;
// stay undecoded.
std::string strip_html_tags(std::string_view text) {
    std::string kept;
    bool in_tag = false;
    for (std::size_t at = 0; at < text.size();) {
        // next_scalar moves the position forward itself, which is why the loop header has no step.
        const char32_t c = base::text::next_scalar(text, at);
        if (c == U'<')
            in_tag = true;
        else if (c == U'>')
            in_tag = false;
        else if (!in_tag)
            base::text::append_utf8(kept, c);
    }
    std::string joined;
    for (std::string_view piece : base::text::split_whitespace(kept)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    // Cut by characters, not bytes, so a multi-byte character is not split.
    return base::text::take_chars(joined, max_credit_chars);
}

// Works byte by byte on the UTF-8 text: "é" becomes %C3%A9, a space becomes "+".
std::string encode_query_value(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Where char is signed, a byte above 127 would be negative and index outside the hex
        // table.
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
            byte == '.' || byte == '_') {
            out += ch;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// Characters other than ASCII letters, digits and spaces are skipped, so a query written wholly in
// another script gives an empty slug or only its spaces; the hash in the stem then tells such
// queries apart.
std::string figure_query_slug(std::string_view normalised_query) {
    std::string slug;
    for (const char c : normalised_query) {
        if (slug.size() == max_slug_chars) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') slug += c;
    }
    return slug;
}

// Folds case and whitespace, so "  Plant   CELL " and "plant cell" lead to the same cache entry.
std::string normalise_figure_query(std::string_view query) {
    const std::string lower = base::text::to_lower(query);
    std::string out;
    for (std::string_view piece : base::text::split_whitespace(lower)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

namespace {

// Valid for 1 to 63 bits; with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// SipHash state with one compression and three finalisation rounds. The result is part of the
// cache file names, so changing a constant, a rotation or the order of steps would leave existing
// entries unfound.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;  // the keys are zero, so the constants stand alone
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotate_left(v1, 13);
        v1 ^= v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate_left(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate_left(v1, 17);
        v1 ^= v2;
        v2 = rotate_left(v2, 32);
    }
    // One compression round per word.
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

}  // namespace

// Hashes the query plus one closing 0xFF byte, a value that does not occur in UTF-8 text. "plant
// cell" gives 11 bytes: one whole word of 8 and 3 left over.
std::uint64_t figure_query_hash(std::string_view normalised_query) {
    std::string message(normalised_query);
    message += '\xFF';
    SipState state;
    const std::size_t whole = message.size() / 8 * 8;
    auto byte = [&](std::size_t at) { return std::uint64_t(static_cast<unsigned char>(message[at])); };
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t word = 0;
        // The first byte goes lowest, whatever the byte order of the machine, so the file names
        // agree everywhere.
        for (int k = 0; k < 8; ++k) word |= byte(at + k) << (8 * k);
        state.absorb(word);
    }
    // The top byte holds the message length modulo 256. At most 7 bytes are left over, so they
    // fill the lower bytes without touching it. This word is absorbed even when nothing is left
    // over.
    std::uint64_t last = std::uint64_t(message.size()) << 56;
    for (std::size_t k = 0; whole + k < message.size(); ++k) last |= byte(whole + k) << (8 * k);
    state.absorb(last);
    // Three finalisation rounds.
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

// Judges by the leading bytes alone, so neither the address nor the server's declared type decides
// the file extension.
std::optional<std::string_view> sniff_image_extension(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) return "png";
    if (bytes.size() >= 2 && bytes.starts_with("\xFF\xD8")) return "jpg";
    // RIFF is a container for other formats too, so the format name at byte 8 must match; the four
    // size bytes between are ignored.
    if (bytes.size() >= 13 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
    if (bytes.size() >= 4 && bytes.starts_with("GIF8")) return "gif";
    return std::nullopt;
}

// Returns the link unchanged or an empty string; text without a colon is refused as well.
std::string web_link_or_empty(std::string_view link) {
    const std::size_t colon = link.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view scheme = link.substr(0, colon);
    // A page link is shown to the learner and opened on a click: only a web page may pass.
    if (base::text::equals_ignore_ascii_case(scheme, "http") || base::text::equals_ignore_ascii_case(scheme, "https"))
        return std::string(link);
    return {};
}

}  // namespace detail

// Builds names such as "plant-cell-" followed by the hash in hex. The slug drops characters and is
// cut at 40, so the hash of the full normalised query is what separates queries with equal slugs.
std::string web_figure_stem(std::string_view query) {
    const std::string normalised = detail::normalise_figure_query(query);
    std::string stem = detail::figure_query_slug(normalised);
    std::ranges::replace(stem, ' ', '-');
    // Room for the 16 hex digits of 64 bits and the closing zero; smaller hashes print shorter,
    // without padding.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(detail::figure_query_hash(normalised)));
    stem += '-';
    stem += hash;
    return stem;
}

// An empty optional means there is no figure to show, an error that a step failed. A failed
// download or image write leaves no cache entry, so a later call for the same query searches
// again.
base::Result<std::optional<Figure>> search_web_figure(std::string_view query, const fs::path& folder,
                                                      const WebFigureConfig& config) {
    const std::string_view trimmed = base::text::trim(query);
    if (trimmed.empty() || trimmed.size() > max_query_bytes) return std::optional<Figure>();
    TRY(detail::create_figure_folder(folder));
    const std::string stem = web_figure_stem(trimmed);
    const fs::path cache = folder / (stem + ".json");

    // A readable entry settles the query for good, a null one or one whose image has gone included.
    if (auto text = detail::read_regular_file(cache); text && base::text::is_valid_utf8(*text)) {
        // Text that cannot be parsed as a figure is treated like a null entry: the answer is empty
        // and no search follows.
        auto cached = app::figure_option_from_json(*text);
        if (!cached || !*cached) return std::optional<Figure>();
        return answer_from(std::move(**cached), folder);
    }

    detail::WebAgent agent(config);
    auto commons = detail::search_commons_figure(agent, trimmed, " diagram");
    // The wider search runs only when the first one worked and found nothing; after an error the
    // code goes straight on to Openverse.
    if (commons && !*commons) commons = detail::search_commons_figure(agent, trimmed, "");

    std::optional<detail::FigureCandidate> candidate;
    if (commons && *commons) {
        candidate = std::move(*commons);
    } else {
        auto openverse = detail::search_openverse_figure(agent, trimmed);
        if (!openverse) {
            // Offline is reported only when both services failed, with the Openverse error as the
            // cause.
            if (!commons) return base::fail("figure search is offline", openverse.error());
        } else {
            candidate = std::move(*openverse);
        }
    }
    if (!candidate) {
        TRY(write_null_entry(cache));
        return std::optional<Figure>();
    }

    const detail::WebResponse download = TRY(agent.get(candidate->url, detail::max_image_bytes));
    if (download.status != 200)
        return base::Error("HTTP " + std::to_string(download.status)).with_code(download.status);
    const std::optional<std::string_view> extension = detail::sniff_image_extension(download.body);
    // A successful download in an unrecognised format settles the query as one without an image.
    if (!extension) {
        TRY(write_null_entry(cache));
        return std::optional<Figure>();
    }

    Figure figure;
    figure.width = candidate->width;
    figure.height = candidate->height;
    figure.file = stem + "." + std::string(*extension);
    figure.caption = std::string(trimmed);
    figure.credit = std::move(candidate->credit);
    figure.license = std::move(candidate->license);
    figure.link = detail::web_link_or_empty(candidate->link);
    // The image is written before the entry that names it, so a failure here cannot leave an entry
    // pointing at a file that was not stored.
    TRY(detail::write_file_replacing(folder / figure.file, download.body));
    std::string entry;
    serialize_figure(entry, figure);
    TRY(detail::write_file_replacing(cache, entry));
    return answer_from(std::move(figure), folder);
}

}  // namespace figures
