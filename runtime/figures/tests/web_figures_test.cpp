// The web figure search against a loopback server standing in for Commons, Openverse and the image
// hosts: cache names, the requests sent, licences and ranking, the cache entry's states, failures of
// either service or the download, and the mends (schemes, links, caps, whole files).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <thread>

#include "runtime/figures/detail/web_search.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/tests/web_services.h"

namespace {

namespace fs = std::filesystem;
using figures::Figure;
using figures::detail::FigureCandidate;
using testsupport::HttpChunk;
using web_services::CommonsPage;
using web_services::HttpReply;
using web_services::HttpRequest;
using web_services::OpenverseResult;

using Handler = std::function<HttpReply(const HttpRequest&)>;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder's file names, sorted; none when the folder does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed in, a missing folder yields an end iterator instead of throwing,
    // and the loop does not run.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Flattens the three possible endings into one string: a failed search, a search that found
// nothing, and a figure with its file name. Tables can then state the expected ending as plain
// text.
std::string outcome(const base::Result<std::optional<Figure>>& result) {
    if (!result) return "error: " + result.error().render();
    if (!*result) return "none";
    return "figure " + (*result)->file;
}

// The reply is captured by value, so the handler stays valid after the argument is gone and gives
// the same answer to each request.
Handler replies(HttpReply reply) {
    return [reply](const HttpRequest&) { return reply; };
}

Handler json_reply(std::string body) { return replies(HttpReply::json(200, std::move(body))); }

// "url | credit | license | link | width x height", or "none".
std::string describe(const std::optional<FigureCandidate>& candidate) {
    if (!candidate) return "none";
    return candidate->url + " | " + candidate->credit + " | " + candidate->license + " | " + candidate->link + " | " +
           std::to_string(candidate->width) + "x" + std::to_string(candidate->height);
}

// Adds the failure case to the overload above, so one string comparison covers error, nothing and
// candidate.
std::string describe(const base::Result<std::optional<FigureCandidate>>& result) {
    if (!result) return "error: " + result.error().render();
    return describe(*result);
}

// The digits after the hyphen are the query hash of "heart", checked as a number in the hash test
// below. If the hash or the naming changes, this constant has to change with it.
const std::string heart_stem = "heart-11c1677ad1511a81";
// The first Commons request for "heart", compared as exact text, so the order of parameters
// matters too. Inside the search value the colon and bar are escaped as %3A and %7C, while the
// bars in the fixed parameters stay as they are.
const std::string commons_heart_diagram =
    "/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=12"
    "&gsrsearch=heart+diagram+filetype%3Abitmap%7Cdrawing"
    "&prop=imageinfo&iiprop=url|size|mime|extmetadata&iiurlwidth=900&iiextmetadatafilter=LicenseShortName|Artist";
// The second Commons request, sent when the first finds nothing: the same search without the word
// "diagram".
const std::string commons_heart =
    "/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=12"
    "&gsrsearch=heart+filetype%3Abitmap%7Cdrawing"
    "&prop=imageinfo&iiprop=url|size|mime|extmetadata&iiurlwidth=900&iiextmetadatafilter=LicenseShortName|Artist";
// Openverse is asked once, with "diagram" added to the query.
const std::string openverse_heart =
    "/v1/images/?q=heart+diagram&license_type=commercial,modification&page_size=10&mature=false";

// Gives each test its own temporary folder and its own local servers, so neither cache files nor
// recorded requests carry over between tests. Within one test both pile up, which is why the table
// loops clear the folder and compare request counts with an earlier reading.
class WebFigures : public ::testing::Test {
protected:
    // Two levels deep and not created here: a search has to make both levels, and tests can tell
    // from the folder's absence that a query was turned away.
    fs::path folder() const { return m_dir / "figures" / "web"; }
    fs::path cache_file(const std::string& stem = heart_stem) const { return folder() / (stem + ".json"); }

    // Reads config at the time of the call, so a test can change limits or addresses between two
    // searches.
    base::Result<std::optional<Figure>> search(std::string_view query) {
        return figures::search_web_figure(query, folder(), config);
    }

    // Openverse answers one result whose image is served as `name` with these bytes.
    void openverse_finds(const std::string& name, std::string bytes, OpenverseResult result = {}) {
        // Overwrites any address in the result passed in, so that the search leads to the image
        // served two lines below.
        result.url = services.image_url(name);
        services.on_openverse(json_reply(web_services::openverse_answer({result})));
        // The content type says PNG whatever the bytes are. This lets tests show that the bytes
        // decide what counts as an image.
        services.serve_image(name, HttpReply::text(200, std::move(bytes), "image/png"));
    }

    // Counts by path without the query string, so both Commons searches fall under /w/api.php.
    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const HttpRequest& request : services.requests()) n += request.path == path;
        return n;
    }

    testsupport::TempDir m_dir;
    web_services::ImageServices services;
    // Members are initialised in order of declaration, and this one calls services, so it has to
    // stay below it.
    figures::WebFigureConfig config = services.config();
};

// ---- Cache names ----

TEST(WebFigureStem, QueriesThatDifferInCaseOrSpacingShareOneName) {
    struct Row {
        std::string query;
        std::string stem;
    };
    // Tabs, doubled spaces and the no-break space all act as one separator, and blanks at the ends
    // vanish. Letters outside ASCII are dropped, which turns "Ångström" into "ngstrm". The long
    // query is cut after 40 characters, in the middle of "ventricles", before the hyphen and hash
    // are added.
    const Row rows[] = {
        {"Heart  Diagram", "heart-diagram-49269312764ca22f"},
        {"heart diagram", "heart-diagram-49269312764ca22f"},
        {"\theart\u00a0DIAGRAM ", "heart-diagram-49269312764ca22f"},
        {"heart", "heart-11c1677ad1511a81"},
        {"the structure of the human heart: atria, ventricles and valves",
         "the-structure-of-the-human-heart-atria-v-"},
        {"Ångström scale", "ngstrm-scale-"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        const std::string stem = figures::web_figure_stem(row.query);
        // A stem ending in a hyphen is only the readable part; the hash after it is matched by
        // shape. It may have fewer than 16 digits, because leading zeros are not written.
        if (row.stem.back() == '-')
            EXPECT_TRUE(std::regex_match(stem, std::regex(row.stem + "[0-9a-f]{1,16}"))) << stem;
        else
            EXPECT_EQ(stem, row.stem);
    }
}

TEST(WebFigureStem, AQueryWithoutAsciiLettersIsHyphensAndTheHash) {
    // Two words without ASCII letters leave just the hyphen between them, and the hyphen before
    // the hash makes it two. The single word below leaves only the one before the hash.
    const std::string stem = figures::web_figure_stem("Сердце человека");
    EXPECT_TRUE(std::regex_match(stem, std::regex("--[0-9a-f]{1,16}"))) << stem;
    EXPECT_TRUE(std::regex_match(figures::web_figure_stem("心臓"), std::regex("-[0-9a-f]{1,16}")));
    // With no letters left in the name, the hash alone keeps these two queries from sharing a
    // cache entry.
    EXPECT_NE(stem, figures::web_figure_stem("Сердце собаки"));
}

TEST(WebFigureStem, HashIsSipHashOneThreeOverTheBytesAndFF) {
    // Reference values of SipHash-1-3 with zero keys; the second has no leading zero digits to drop.
    EXPECT_EQ(figures::detail::figure_query_hash("heart diagram"), 0x49269312764ca22fULL);
    // The same sixteen digits end heart_stem, which ties the hash to the file names expected by
    // the other tests.
    EXPECT_EQ(figures::detail::figure_query_hash("heart"), 0x11c1677ad1511a81ULL);
    // Eight bytes and more go through the word loop; the digest changes with every byte.
    EXPECT_NE(figures::detail::figure_query_hash("abcdefgh"), figures::detail::figure_query_hash("abcdefgi"));
    // The one-byte argument is built with a length, because a plain literal would end at its zero
    // byte. Zero bytes count as input, so the two hashes have to differ.
    EXPECT_NE(figures::detail::figure_query_hash(""), figures::detail::figure_query_hash(std::string(1, '\0')));
}

TEST_F(WebFigures, OnlyQueriesOfOneTo80BytesAreSearched) {
    struct Row {
        std::string name;
        std::string query;
        bool searched;
    };
    // The limit counts bytes, not letters, after blanks at the ends are removed: 40 two-byte
    // letters make 80 and pass, 27 three-byte signs make 81 and do not. The ideographic space
    // U+3000 counts as a blank, so that row has nothing left to search for.
    const Row rows[] = {
        {"80 bytes", std::string(80, 'a'), true},
        {"80 bytes of two-byte letters", [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }(), true},
        {"80 bytes inside blanks", "  " + std::string(80, 'b') + "\n", true},
        {"81 bytes", std::string(81, 'c'), false},
        {"81 bytes of three-byte signs", [] { std::string s; for (int i = 0; i < 27; ++i) s += "€"; return s; }(), false},
        {"blanks only", " \t\u3000 ", false},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the parent as well, so that the check for the folder below starts from nothing.
        fs::remove_all(m_dir / "figures");
        const std::size_t before = services.requests().size();
        // An accepted query also ends in "none", since the servers have nothing set up to find.
        // The request count and the folder are what tell the two cases apart.
        EXPECT_EQ(outcome(search(row.query)), "none");
        EXPECT_EQ(services.requests().size() > before, row.searched);
        // A rejected query returns before the folder is made and leaves no trace on disk.
        EXPECT_EQ(fs::exists(folder()), row.searched);
    }
}

// ---- Requests ----

TEST_F(WebFigures, AnUncachedSearchSendsThreeCallsAndOneDownloadThenNone) {
    config.contact_url = "https://example.org/contact";
    config.contact_email = "figures@example.org";
    config.client_token = "testclient/2";
    openverse_finds("heart.png", web_services::png_bytes(300));

    auto found = search("heart");
    ASSERT_EQ(outcome(found), "figure " + heart_stem + ".png");
    // The order is part of the contract: Commons with "diagram", Commons without it, Openverse,
    // and then the image itself.
    EXPECT_EQ(services.targets(),
              (std::vector<std::string>{commons_heart_diagram, commons_heart, openverse_heart, "/img/heart.png"}));
    // The image host gets the same User-Agent as the two search services.
    for (const HttpRequest& request : services.requests())
        EXPECT_EQ(request.header("User-Agent"),
                  "Brindlemoor/1.0 (https://example.org/contact; figures@example.org) testclient/2");

    const Figure& figure = **found;
    EXPECT_EQ(figure.src, figures::image_file_data_url(folder() / (heart_stem + ".png")));
    EXPECT_TRUE(figure.src.starts_with("data:image/png;base64,iVBORw0KGgo"));
    // The record keeps src empty, because the image lies beside it as its own file and the data
    // URL is built from that file when answering. The 800 x 600 comes from the search result's
    // sizes, not from the image bytes.
    EXPECT_EQ(read_bytes(cache_file()),
              R"({"page":0,"index":0,"width":800,"height":600,"src":"","file":"heart-11c1677ad1511a81.png",)"
              R"("caption":"heart","credit":"Openverse","license":"CC BY 4.0","link":""})");
    EXPECT_EQ(read_bytes(folder() / (heart_stem + ".png")), web_services::png_bytes(300));

    // Cached: the same record, and not one request.
    const std::size_t sent = services.requests().size();
    // Other case and blanks lead to the same stem, so the stored record answers, with the caption
    // of the first query.
    auto again = search("  HEART ");
    ASSERT_EQ(outcome(again), "figure " + heart_stem + ".png");
    EXPECT_EQ(again->value().src, figure.src);
    EXPECT_EQ(again->value().caption, "heart");
    EXPECT_EQ(services.requests().size(), sent);
}

TEST_F(WebFigures, TheDefaultUserAgentNamesTheProductContactAndClient) {
    // The default text is matched by shape: a web address, a mail address and the libcurl version,
    // which differs between machines.
    const figures::WebFigureConfig defaults;
    EXPECT_TRUE(std::regex_match(figures::figure_user_agent(defaults),
                                 std::regex(R"(Brindlemoor/1\.0 \(https://[^;() ]+; [^;() ]+@[^;() ]+\) libcurl/[0-9.]+)")))
        << figures::figure_user_agent(defaults);
    // The outcome of the search does not matter here. Even a request answered with an error is
    // recorded with its headers.
    services.on_commons(replies(HttpReply::text(500, "down")));
    (void)search("heart");
    ASSERT_FALSE(services.requests().empty());
    EXPECT_EQ(services.requests().front().header("User-Agent"), figures::figure_user_agent(config));
}

TEST_F(WebFigures, QueriesThatDifferOnlyInCaseAndSpacingShareTheEntryOfTheFirst) {
    services.on_commons(json_reply(web_services::commons_answer(
        {{.key = "11", .index = 1, .title = "File:Heart.png", .thumburl = services.image_url("h.jpg")}})));
    // The first two bytes mark the data as JPEG, which gives the stored file its .jpg extension.
    services.serve_image("h.jpg", HttpReply::text(200, "\xFF\xD8\xFF\xE0 jpeg", "image/jpeg"));

    ASSERT_EQ(outcome(search("Heart  Diagram")), "figure heart-diagram-49269312764ca22f.jpg");
    EXPECT_EQ(names_in(folder()),
              (std::vector<std::string>{"heart-diagram-49269312764ca22f.jpg", "heart-diagram-49269312764ca22f.json"}));
    // Commons found it at once: one search request, then the download.
    EXPECT_EQ(services.requests().size(), 2u);

    auto shared = search("heart diagram");
    ASSERT_EQ(outcome(shared), "figure heart-diagram-49269312764ca22f.jpg");
    // The caption is the first query as it was typed, including the doubled space; the later
    // spelling does not replace it.
    EXPECT_EQ(shared->value().caption, "Heart  Diagram");
    EXPECT_TRUE(shared->value().src.starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(services.requests().size(), 2u);
}

// ---- Commons: licences, ranking, the candidate ----

TEST_F(WebFigures, CommonsKeepsOnlyLicencesThatAllowReuse) {
    struct Row {
        // Held as JSON so that rows can also pass null and a number, which must fail like an
        // unknown licence.
        nlohmann::json license;
        bool passes;
    };
    // Non-commercial and no-derivatives terms fail in upper or lower case, even though such names
    // also contain "by". Names that are not recognised fail as well: "Attribution" and "GNU GPL"
    // are refused while "GFDL" passes.
    const Row rows[] = {
        {"CC BY-SA 4.0", true},  {"CC BY-NC 2.0", false}, {"Public domain", true},  {"CC BY-NC-SA 4.0", false},
        {"cc by-nd 3.0", false}, {"PD-self", true},       {"CC0", true},            {"GFDL", true},
        {"by", true},            {"BY-SA", true},         {"cc-by-3.0", true},      {"Attribution", false},
        {"GNU GPL", false},      {"", false},             {nullptr, false},         {4, false},
    };
    figures::detail::WebAgent agent(config);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.license.dump());
        services.on_commons(json_reply(
            web_services::commons_answer({{.key = "1", .index = 1, .license = row.license, .thumburl = "t"}})));
        // Calls the Commons step directly, so there is no cache entry and no download, and "t"
        // need not be a real address.
        auto found = figures::detail::search_commons_figure(agent, "heart", " diagram");
        ASSERT_TRUE(found) << found.error().render();
        EXPECT_EQ(found->has_value(), row.passes);
    }
}

TEST_F(WebFigures, CommonsRanksPassingPagesByScore) {
    struct Row {
        std::string name;
        std::vector<CommonsPage> pages;
        std::string chosen;  // the thumbnail url, or "none"
    };
    // The smallest signed 64-bit number has no positive counterpart, so negating it or subtracting
    // it from a score would overflow if done carelessly.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // Index, licence and address are taken as JSON so that rows can leave them null or give them
    // the wrong type.
    auto page = [](std::string key, nlohmann::json index, nlohmann::json license, nlohmann::json url) {
        return CommonsPage{.key = std::move(key), .index = std::move(index), .license = std::move(license),
                           .thumburl = std::move(url)};
    };
    // Works on its own copy of the page, so the wrapped page is returned changed and nothing else
    // is affected.
    auto svg = [](CommonsPage p, std::string title) {
        p.mime = "image/svg+xml";
        p.title = std::move(title);
        return p;
    };
    // A lower index is a better rank, and SVG files, diagram titles and English labels earn a
    // bonus. An English label lifts rank 3 level with rank 1, and the tie goes to rank 1. An SVG
    // at rank 10 stays behind a photo at rank 3, but passes it with either title bonus on top. For
    // equal ranks the keys compare as text, so "10" comes before "2". The index 2^63 is one past
    // the signed range and is treated as missing.
    const Row rows[] = {
        {"a failing licence is passed over", {page("1", 1, "CC BY-NC 2.0", "nc"), page("2", 2, "CC0", "b")}, "b"},
        {"a page without thumburl is skipped whatever its score",
         {svg(page("1", 1, "CC0", nullptr), "File:Heart diagram.svg"), page("2", 9, "CC0", "b"),
          page("3", 2, "CC0", 17)},
         "b"},
        {"equal ranks keep the key order, compared as text", {page("2", 4, "CC0", "two"), page("10", 4, "CC0", "ten")},
         "ten"},
        {"a bonus can tie a better rank, and the tie stays with the rank",
         {[&] { auto p = page("1", 3, "CC0", "third en"); p.title = "File:Heart en.png"; return p; }(),
          page("2", 1, "CC0", "first")},
         "first"},
        {"an SVG ranked tenth loses to a photo ranked third",
         {svg(page("1", 10, "CC0", "svg"), "File:Heart.svg"), page("2", 3, "CC0", "photo")}, "photo"},
        {"an SVG ranked tenth with a diagram title wins",
         {svg(page("1", 10, "CC0", "svg"), "File:Heart Diagram.svg"), page("2", 3, "CC0", "photo")}, "svg"},
        {"an SVG ranked tenth with an English label wins",
         {svg(page("1", 10, "CC0", "svg"), "File:Heart_en.svg"), page("2", 3, "CC0", "photo")}, "svg"},
        {"a page without index ranks last and scores nothing",
         {page("1", nullptr, "CC0", "unranked"), page("2", 10, "CC0", "tenth")}, "tenth"},
        {"an index past the signed range counts as none",
         {page("1", nlohmann::json(std::uint64_t(1) << 63), "CC0", "huge"), page("2", 12, "CC0", "twelfth")},
         "twelfth"},
        {"the lowest index scores highest without overflow",
         {svg(page("1", 1, "CC0", "first"), "File:Heart diagram en.svg"), page("2", lowest, "CC0", "lowest")},
         "lowest"},
    };
    figures::detail::WebAgent agent(config);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        services.on_commons(json_reply(web_services::commons_answer(row.pages)));
        auto found = figures::detail::search_commons_figure(agent, "heart", " diagram");
        ASSERT_TRUE(found) << found.error().render();
        // The address stands for the whole page here, since each row gives its pages different
        // ones.
        EXPECT_EQ(*found ? (*found)->url : std::string("none"), row.chosen);
    }
}

TEST_F(WebFigures, CommonsCandidateCarriesCreditLicenceLinkAndThumbnailSize) {
    struct Row {
        std::string name;
        std::string answer;
        std::string candidate;
    };
    // The artist loses its markup and its doubled space; without one the credit is "Wikimedia
    // Commons". Sizes that are missing or not integers fall back to 900 x 600. In the repeated-key
    // row the last page "2", with index 9, replaces the first with index 1, so page "1" with index
    // 5 wins. That row is raw text because a JSON object built in code cannot hold a key twice.
    const Row rows[] = {
        {"all fields",
         web_services::commons_answer({{.key = "5",
                                        .index = 2,
                                        .license = "CC BY-SA 4.0",
                                        .thumburl = "https://upload.example/thumb.png",
                                        .artist = R"(<a href="//commons.wikimedia.org/wiki/User:Ann" title="User:Ann">Ann  Smith</a>)",
                                        .description_url = "https://commons.wikimedia.org/wiki/File:Heart.png",
                                        .thumbwidth = 900,
                                        .thumbheight = 675}}),
         "https://upload.example/thumb.png | Ann Smith | CC BY-SA 4.0 | "
         "https://commons.wikimedia.org/wiki/File:Heart.png | 900x675"},
        {"defaults", web_services::commons_answer({{.key = "5", .license = "Public domain", .thumburl = "t"}}),
         "t | Wikimedia Commons | Public domain |  | 900x600"},
        {"sizes that are no integers",
         web_services::commons_answer({{.key = "5", .license = "CC0", .thumburl = "t", .thumbwidth = 12.5,
                                        .thumbheight = "600"}}),
         "t | Wikimedia Commons | CC0 |  | 900x600"},
        {"a repeated key counts by its last page",
         R"({"query":{"pages":{"2":{"index":1,"imageinfo":[{"thumburl":"first","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]},)"
         R"("1":{"index":5,"imageinfo":[{"thumburl":"other","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]},)"
         R"("2":{"index":9,"imageinfo":[{"thumburl":"last","extmetadata":{"LicenseShortName":{"value":"CC0"}}}]}}}})",
         "other | Wikimedia Commons | CC0 |  | 900x600"},
        {"no pages", R"({"batchcomplete":""})", "none"},
        {"pages that are no object", R"({"query":{"pages":[{"index":1}]}})", "none"},
        {"imageinfo that is empty", R"({"query":{"pages":{"1":{"index":1,"imageinfo":[]}}}})", "none"},
    };
    figures::detail::WebAgent agent(config);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Answers without usable pages count as "nothing found" and not as an error, which matters
        // to the search: only an error marks a service as failed.
        services.on_commons(json_reply(row.answer));
        EXPECT_EQ(describe(figures::detail::search_commons_figure(agent, "heart", "")), row.candidate);
    }
}

// ---- Openverse ----

TEST_F(WebFigures, OpenverseTakesTheFirstReusableResult) {
    struct Row {
        std::string name;
        std::string answer;
        std::string candidate;
    };
    using web_services::openverse_answer;
    // Results are taken in the order given, with no ranking. The label is "CC", the licence in
    // capitals and the version, which is why cc0 reads "CC CC0 1.0"; a missing version is left
    // out. Integers are kept as they are, even the height of -5, while text or fractions give 800
    // x 600.
    const Row rows[] = {
        {"by-nc is skipped; by with 4.0 gives CC BY 4.0",
         openverse_answer({{.license = "by-nc", .url = "nc"}, {.license = "by", .license_version = "4.0", .url = "by"}}),
         "by | Openverse | CC BY 4.0 |  | 800x600"},
        {"cc0 with 1.0", openverse_answer({{.license = "cc0", .license_version = "1.0", .url = "u"}}),
         "u | Openverse | CC CC0 1.0 |  | 800x600"},
        {"licence case is ignored; pdm passes",
         openverse_answer({{.license = "PDM", .license_version = "1.0", .url = "u"}}),
         "u | Openverse | CC PDM 1.0 |  | 800x600"},
        {"no version", openverse_answer({{.license = "by-sa", .license_version = nullptr, .url = "u"}}),
         "u | Openverse | CC BY-SA |  | 800x600"},
        {"by-nd, sampling+ and a result without url are skipped",
         openverse_answer({{.license = "by-nd", .url = "nd"}, {.license = "sampling+", .url = "s"},
                           {.license = "by", .url = nullptr}, {.license = "by", .url = 7},
                           {.license = "cc0", .license_version = "1.0", .url = "last"}}),
         "last | Openverse | CC CC0 1.0 |  | 800x600"},
        {"creator, link and size",
         openverse_answer({{.license = "by",
                            .url = "u",
                            .creator = "<b>Jo</b>\n Lee",
                            .foreign_landing_url = "https://www.flickr.com/photos/1",
                            .width = 1024,
                            .height = -5}}),
         "u | Jo Lee | CC BY 4.0 | https://www.flickr.com/photos/1 | 1024x-5"},
        {"sizes that are no integers",
         openverse_answer({{.license = "by", .url = "u", .width = "wide", .height = 2.5}}),
         "u | Openverse | CC BY 4.0 |  | 800x600"},
        {"results that are no array", R"({"results":{"0":{"license":"by","url":"u"}}})", "none"},
        {"no results", R"({"result_count":0})", "none"},
    };
    figures::detail::WebAgent agent(config);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        services.on_openverse(json_reply(row.answer));
        // Goes straight to the Openverse step, so neither Commons nor the cache can influence the
        // candidate.
        EXPECT_EQ(describe(figures::detail::search_openverse_figure(agent, "heart")), row.candidate);
    }
}

// ---- What the services' failures lead to ----

TEST_F(WebFigures, ServiceFailuresFallBackOrReportOffline) {
    // Both services point to the same image, so the rows differ only in which service answers and
    // how.
    const std::string image = services.image_url("f.png");
    const std::string found_by_openverse = web_services::openverse_answer({{.license = "by", .url = image}});
    const std::string found_by_commons =
        web_services::commons_answer({{.key = "1", .index = 1, .license = "CC0", .thumburl = image}});
    // Valid JSON of exactly `size` bytes with no pages in it.
    auto padded = [](std::size_t size) {
        // The opening text takes 8 bytes and the closing quote and brace 2, so for 10485760 bytes
        // the filler is 10485750 letters.
        std::string body = R"({"pad":")";
        body += std::string(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    struct Row {
        std::string name;
        Handler commons;
        Handler openverse;
        std::string outcome;
        // Two calls mean that Commons answered but had nothing, so the shorter query was tried.
        // One call means that it either found a page or failed; a failure is not followed by the
        // second query.
        std::size_t commons_calls;
        std::vector<std::string> files;
    };
    const std::vector<std::string> null_entry = {heart_stem + ".json"};
    const std::vector<std::string> figure_files = {heart_stem + ".json", heart_stem + ".png"};
    // The search is offline only when both services fail, and the error then carries Openverse's
    // cause: HTTP 503 in the second row. If one service answers and nothing is found, the result
    // is "none" and a null entry is stored. In the last rows Openverse always fails, so whether
    // the Commons answer was accepted decides between "none" and "offline".
    const Row rows[] = {
        {"both fail", replies(HttpReply::text(500, "down")), replies(HttpReply::text(500, "down")),
         "error: figure search is offline: HTTP 500", 1, {}},
        {"Commons answers no JSON, Openverse 503", replies(HttpReply::text(200, "<html>busy</html>", "text/html")),
         replies(HttpReply::text(503, "")), "error: figure search is offline: HTTP 503", 1, {}},
        {"Commons fails, Openverse finds", replies(HttpReply::text(500, "down")), json_reply(found_by_openverse),
         "figure " + heart_stem + ".png", 1, figure_files},
        {"Commons fails, Openverse finds nothing", replies(HttpReply::text(500, "down")), json_reply("{}"), "none", 1,
         null_entry},
        {"Commons finds nothing, Openverse fails", json_reply("{}"), replies(HttpReply::text(500, "down")), "none", 2,
         null_entry},
        {"neither finds anything", json_reply("{}"), json_reply("{}"), "none", 2, null_entry},
        {"Commons finds on its first try", json_reply(found_by_commons), replies(HttpReply::text(500, "down")),
         "figure " + heart_stem + ".png", 1, figure_files},
        {"a Commons answer of 10 MiB is read", json_reply(padded(10u << 20)), replies(HttpReply::text(500, "down")),
         "none", 2, null_entry},
        {"one byte more is a failure", json_reply(padded((10u << 20) + 1)), replies(HttpReply::text(500, "down")),
         "error: figure search is offline: HTTP 500", 1, {}},
        {"an answer that is not UTF-8 is a failure", replies(HttpReply::json(200, "{\"a\":\"\xff\"}")),
         replies(HttpReply::text(500, "down")), "error: figure search is offline: HTTP 500", 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the entry written by the previous row would answer, and no service would be
        // asked.
        fs::remove_all(folder());
        services.serve_image("f.png", HttpReply::text(200, web_services::png_bytes(64), "image/png"));
        services.on_commons(row.commons);
        services.on_openverse(row.openverse);
        // Requests add up over the rows, so each row counts from its own starting point.
        const std::size_t before = requests_to("/w/api.php");
        EXPECT_EQ(outcome(search("heart")), row.outcome);
        EXPECT_EQ(requests_to("/w/api.php") - before, row.commons_calls);
        // An offline result leaves no files, so the next search asks the services again; a null
        // entry would have stopped it.
        EXPECT_EQ(names_in(folder()), row.files);
    }
}

TEST_F(WebFigures, BothServicesOnAClosedPortAreOffline) {
    testsupport::LoopbackServer closed;
    const std::string base = closed.base_url();
    // Stopping the server leaves an address on which nobody listens, so connections fail quickly
    // and without any outside network.
    closed.stop();
    config.commons_base = base;
    config.openverse_base = base + "/";
    auto result = search("heart");
    ASSERT_FALSE(result);
    // The message is compared alone, because the cause below it is the network library's text for
    // a refused connection.
    EXPECT_EQ(result.error().message, "figure search is offline");
    ASSERT_FALSE(result.error().causes.empty());
    EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(WebFigures, StalledServicesEndAtTheRequestLimit) {
    // The limit is far below the 1500 ms for which the servers hold back their reply, so the
    // requests can end only by timing out.
    config.request_limit = std::chrono::milliseconds(200);
    HttpReply stalled = HttpReply::json(200, "{}");
    stalled.delay_before_head = std::chrono::milliseconds(1500);
    services.on_commons(replies(stalled));
    services.on_openverse(replies(stalled));
    auto result = search("heart");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "figure search is offline");
    // The reason for the timeout has to survive in the rendered error, under the general message.
    EXPECT_NE(result.error().render().find("timed out"), std::string::npos) << result.error().render();
    EXPECT_TRUE(names_in(folder()).empty());
}

// ---- The download ----

TEST_F(WebFigures, DownloadsThatAreNoImageWriteTheNullEntry) {
    struct Row {
        std::string name;
        std::string bytes;
    };
    // All of these arrive labelled as PNG, so the type given by the server does not help them. SVG
    // is refused although it is a picture, and three of the four signature bytes are not enough.
    const Row rows[] = {
        {"an HTML page", "<!DOCTYPE html><html><body>Not found</body></html>"},
        {"SVG text", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)"},
        {"an empty body", ""},
        {"a short PNG signature", "\x89PN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        openverse_finds("page.png", row.bytes);
        EXPECT_EQ(outcome(search("heart")), "none");
        EXPECT_EQ(names_in(folder()), std::vector<std::string>{heart_stem + ".json"});
        // A file that downloads completely but is no image is remembered as "nothing found". The
        // repeated search below is answered from this entry without a request.
        EXPECT_EQ(read_bytes(cache_file()), "null");
        const std::size_t sent = services.requests().size();
        EXPECT_EQ(outcome(search("heart")), "none");
        EXPECT_EQ(services.requests().size(), sent);
    }
}

TEST(ImageSniffing, LeadingBytesNameTheType) {
    struct Row {
        std::string bytes;
        std::string extension;  // "" for none
    };
    // PNG and GIF need their first four bytes, JPEG two. WebP needs more than its 12-byte header
    // of "RIFF", a size and "WEBP": exactly 12 bytes are refused and 13 pass. Those strings are
    // given with a length because they contain zero bytes, which would otherwise cut them short.
    const Row rows[] = {
        {"\x89PNG", "png"},
        {"\xFF\xD8", "jpg"},
        {std::string("RIFF\0\0\0\0WEBPV", 13), "webp"},
        {std::string("RIFF\0\0\0\0WEBP", 12), ""},
        {"GIF89a", "gif"},
        {"GIF8", "gif"},
        {"GIF", ""},
        {"\xFF", ""},
        {"<svg", ""},
    };
    for (const Row& row : rows) {
        // The length is part of the trace because the bytes are partly unprintable and several
        // rows share an extension.
        SCOPED_TRACE(row.extension + " " + std::to_string(row.bytes.size()));
        EXPECT_EQ(std::string(figures::detail::sniff_image_extension(row.bytes).value_or("")), row.extension);
    }
}

TEST_F(WebFigures, DownloadFailuresWriteNothing) {
    HttpReply huge;
    huge.content_type = "image/png";
    // Begins as a valid PNG, so the size is the only reason to refuse it. The chunks add up to 1 +
    // 15 = 16 MiB, twice the limit, so the limit has to hold while data is still arriving.
    huge.chunks.push_back({web_services::png_bytes(1u << 20)});
    for (int i = 0; i < 15; ++i) huge.chunks.push_back({std::string(1u << 20, 'x')});
    HttpReply stalled = HttpReply::text(200, web_services::png_bytes(100), "image/png");
    stalled.delay_before_head = std::chrono::milliseconds(1500);
    struct Row {
        std::string name;
        HttpReply image;
        std::string error;
        // Used by rows that give no limit of their own; the stalled host sets 200 ms so that the
        // test does not wait out its delay.
        std::chrono::milliseconds limit{20'000};
    };
    // The 500 reply has a 9 MiB body, which is over the size limit too, but the error still names
    // the status.
    const Row rows[] = {
        {"404", HttpReply::text(404, "gone"), "HTTP 404"},
        {"500 with a long body", HttpReply::text(500, std::string(9u << 20, 'e')), "HTTP 500"},
        {"a body past 8 MiB, streamed", huge, "The response is larger than 8 MiB."},
        {"8 MiB and one byte", HttpReply::text(200, web_services::png_bytes((8u << 20) + 1), "image/png"),
         "The response is larger than 8 MiB."},
        {"a stalled host", stalled, "timed out", std::chrono::milliseconds(200)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        // This has to come first: it also serves an empty image under the same name, which the
        // next line replaces with the row's reply.
        openverse_finds("f.png", "");
        services.serve_image("f.png", row.image);
        config.request_limit = row.limit;
        auto result = search("heart");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().render().find(row.error), std::string::npos) << result.error().render();
        // A failed download does not write a null entry, in contrast to a finished download that
        // is no image, so a later search may still succeed.
        EXPECT_TRUE(names_in(folder()).empty());
    }
}

TEST_F(WebFigures, AnImageOfExactly8MiBIsKept) {
    // Together with the row of one byte more in the test above, this fixes the limit: exactly 8
    // MiB is still allowed.
    openverse_finds("big.png", web_services::png_bytes(8u << 20));
    ASSERT_EQ(outcome(search("heart")), "figure " + heart_stem + ".png");
    EXPECT_EQ(fs::file_size(folder() / (heart_stem + ".png")), 8u << 20);
}

// ---- Where addresses may lead ----

TEST_F(WebFigures, ImagesComeOnlyOverHttpAndHttps) {
    const fs::path secret = m_dir / "secret.txt";
    // The file begins like a PNG, so it would be accepted as an image if it were ever read. The
    // protocol check has to stop it, not the look at the bytes.
    testsupport::write_text_file(secret, "\x89PNG local secret");
    auto redirect = [](std::string location) {
        HttpReply reply = HttpReply::text(302, "moved");
        reply.headers.push_back({"Location", std::move(location)});
        return reply;
    };
    struct Row {
        std::string name;
        std::string thumburl;
        std::string outcome;
    };
    // These first three replies only redirect: to a local file, to a real image, and back to
    // itself. The rule on protocols has to hold for the target of a redirect as well as for the
    // first address.
    services.serve_image("to-file", redirect("file://" + secret.string()));
    services.serve_image("to-real", redirect("/img/real.png"));
    services.serve_image("loop", redirect("/img/loop"));
    services.serve_image("real.png", HttpReply::text(200, web_services::png_bytes(40), "image/png"));
    // The loop is cut off after five redirects, while a single redirect to another http address
    // works as usual.
    const Row rows[] = {
        {"a thumburl that redirects to file://", services.image_url("to-file"), "error: Protocol \"file\" not supported"},
        {"a thumburl that is a file:// address", "file://" + secret.string(), "error: Protocol \"file\" not supported"},
        {"a thumburl of another scheme", "ftp://127.0.0.1/x.png", "error: Protocol \"ftp\" not supported"},
        {"a redirect loop ends", services.image_url("loop"), "error: Maximum (5) redirects followed"},
        {"an http redirect is followed", services.image_url("to-real"), "figure " + heart_stem + ".png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        services.on_commons(json_reply(
            web_services::commons_answer({{.key = "1", .index = 1, .license = "CC0", .thumburl = row.thumburl}})));
        auto result = search("heart");
        // Only the beginning is compared, since the error text from the network library may go on
        // after it.
        EXPECT_EQ(outcome(result).substr(0, row.outcome.size()), row.outcome) << outcome(result);
        if (row.outcome.starts_with("error")) {
            EXPECT_TRUE(names_in(folder()).empty());
        }
        if (result && *result) {
            // The stored bytes are those of the redirect's target, not the body of the 302 reply.
            EXPECT_EQ(read_bytes(folder() / (*result)->file), web_services::png_bytes(40));
        }
    }
}

TEST(WebLinks, OnlyWebPagesPass) {
    struct Row {
        std::string link;
        std::string kept;
    };
    // The scheme must be http or https in either case, and a link that passes is kept exactly as
    // written. A leading blank does not hide another scheme, and an address without a scheme is
    // dropped too.
    const Row rows[] = {
        {"https://commons.wikimedia.org/wiki/File:Heart.png", "https://commons.wikimedia.org/wiki/File:Heart.png"},
        {"HTTP://example.org/a", "HTTP://example.org/a"},
        {"javascript:alert(1)", ""},
        {" javascript:alert(1)", ""},
        {"data:text/html,<script>alert(1)</script>", ""},
        {"//example.org/a", ""},
        {"file:///etc/passwd", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(figures::detail::web_link_or_empty(row.link), row.kept);
    }
}

TEST_F(WebFigures, AJavascriptLinkIsStoredAndAnsweredEmpty) {
    openverse_finds("f.png", web_services::png_bytes(50),
                    {.license = "by", .foreign_landing_url = "javascript:alert(1)"});
    auto found = search("heart");
    ASSERT_EQ(outcome(found), "figure " + heart_stem + ".png");
    EXPECT_EQ((*found)->link, "");
    // The link is already emptied in the stored record, not just in the answer.
    EXPECT_NE(read_bytes(cache_file()).find(R"("link":"")"), std::string::npos);

    // An entry written elsewhere with such a link is answered without it.
    testsupport::write_text_file(cache_file(),
                                 R"({"page":0,"index":0,"width":1,"height":1,"file":"heart-11c1677ad1511a81.png",)"
                                 R"j("caption":"heart","credit":"x","license":"CC0","link":"javascript:alert(2)"})j");
    // The image from the first search is still in the folder, so this entry is usable and is
    // answered from the cache. The link has to be filtered on reading as well as on writing for
    // this to pass.
    auto cached = search("heart");
    ASSERT_EQ(outcome(cached), "figure " + heart_stem + ".png");
    EXPECT_EQ((*cached)->link, "");
}

// ---- The cache entry ----

TEST_F(WebFigures, TheCacheEntryDecidesWithoutSearching) {
    struct Row {
        std::string name;
        // Puts the cache path into the state the row describes; it may write other files next to
        // it or leave the path empty.
        std::function<void(const fs::path& entry)> prepare;
        std::string outcome;
        bool searched;
    };
    // An entry that is readable text settles the matter even when it is broken or its image is
    // missing: the answer is "none" without a search. An entry that is not UTF-8, or not a regular
    // file, counts as absent and the search runs. Opening the FIFO would block for lack of a
    // writer, so its type has to be checked first.
    const Row rows[] = {
        {"null", [](const fs::path& e) { testsupport::write_text_file(e, "null"); }, "none", false},
        {"not JSON", [](const fs::path& e) { testsupport::write_text_file(e, "{\"page\":"); }, "none", false},
        {"a record without its image",
         [](const fs::path& e) {
             testsupport::write_text_file(e, R"({"page":0,"index":0,"width":1,"height":1,"file":"gone.png"})");
         },
         "none", false},
        {"a record whose file leaves the folder",
         [](const fs::path& e) {
             // The image really exists one level above the folder, where "../x.png" points. The
             // answer "none" therefore comes from the path being refused and not from a missing
             // file.
             testsupport::write_text_file(e.parent_path().parent_path() / "x.png", web_services::png_bytes(20));
             testsupport::write_text_file(e, R"({"page":0,"index":0,"width":1,"height":1,"file":"../x.png"})");
         },
         "none", false},
        {"not UTF-8: searched again", [](const fs::path& e) { testsupport::write_text_file(e, "\xff\xfe"); },
         "figure " + heart_stem + ".png", true},
        {"a FIFO is never read: searched again",
         [](const fs::path& e) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }, "figure " + heart_stem + ".png", true},
        {"missing: searched", [](const fs::path&) {}, "figure " + heart_stem + ".png", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the parent too, because one row leaves x.png there.
        fs::remove_all(m_dir / "figures");
        fs::create_directories(folder());
        row.prepare(cache_file());
        // Openverse would find an image in each row, so an answer of "none" can only come from the
        // entry.
        openverse_finds("f.png", web_services::png_bytes(30));
        const std::size_t before = services.requests().size();
        EXPECT_EQ(outcome(search("heart")), row.outcome);
        EXPECT_EQ(services.requests().size() > before, row.searched);
        if (row.searched) {
            // In the FIFO row this shows that the new entry took the place of the pipe and was not
            // written into it.
            EXPECT_TRUE(fs::is_regular_file(cache_file()));
        }
    }
}

TEST_F(WebFigures, ARecordWhoseImageWasDeletedAnswersNoneWithoutSearching) {
    openverse_finds("f.png", web_services::png_bytes(30));
    ASSERT_EQ(outcome(search("heart")), "figure " + heart_stem + ".png");
    const std::string entry = read_bytes(cache_file());
    fs::remove(folder() / (heart_stem + ".png"));
    const std::size_t sent = services.requests().size();
    EXPECT_EQ(outcome(search("heart")), "none");
    EXPECT_EQ(services.requests().size(), sent);
    // The record is left as it was; it is neither replaced by null nor removed.
    EXPECT_EQ(read_bytes(cache_file()), entry);
}

TEST_F(WebFigures, ConcurrentSearchesForOneQueryLeaveWholeFiles) {
    // A larger image takes longer to write, which makes it likelier that half-written files would
    // be noticed.
    openverse_finds("f.png", web_services::png_bytes(200'000));
    constexpr int searchers = 8;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed. The strings are read after the joins.
    std::vector<std::string> outcomes(searchers);
    std::vector<std::thread> threads;
    for (int i = 0; i < searchers; ++i)
        threads.emplace_back([&, i] { outcomes[i] = outcome(search("heart")); });
    for (auto& thread : threads) thread.join();
    for (const std::string& each : outcomes) EXPECT_EQ(each, "figure " + heart_stem + ".png");
    // Nothing else may remain, so any temporary files used while writing must be gone once the
    // searches end.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{heart_stem + ".json", heart_stem + ".png"}));
    EXPECT_EQ(read_bytes(folder() / (heart_stem + ".png")), web_services::png_bytes(200'000));
    // The entry has to parse as one complete record, which two interleaved writes would break.
    EXPECT_TRUE(app::figure_option_from_json(read_bytes(cache_file())).has_value());
}

TEST_F(WebFigures, AFolderThatCannotBeMadeIsTheError) {
    // A regular file now has the name of the parent folder, so no folder can be made below it.
    testsupport::write_text_file(m_dir / "figures", "a file where the folder should be");
    auto result = search("heart");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Could not create the figure folder")) << result.error().render();
    // The folder is made before anything is sent, so this failure costs no request.
    EXPECT_TRUE(services.requests().empty());
}

// ---- Text helpers ----

TEST(WebFigureText, StripHtmlTagsKeepsTheWordsAndAtMost80Characters) {
    struct Row {
        std::string html;
        std::string text;
    };
    std::string accents;
    // Ninety two-byte letters make 180 bytes; the limit of 80 counts characters, so the row
    // expects the first 160 bytes and no letter cut in half.
    for (int i = 0; i < 90; ++i) accents += "é";
    // Blanks are folded to one space, the no-break space included, and trimmed at the ends. A lone
    // ">" disappears, and a tag that is never closed takes the rest of the text with it. Entities
    // such as &amp; are not decoded.
    const Row rows[] = {
        {R"(<a href="//commons.wikimedia.org/wiki/User:Ann" title="User:Ann">Ann Smith</a>)", "Ann Smith"},
        {"<span class=\"fn\">\n  <bdi>Jo</bdi>\u00a0Lee </span>", "Jo Lee"},
        {"a > b", "a b"},
        {"Ann <span unclosed", "Ann"},
        {"&amp; stays &amp;", "&amp; stays &amp;"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {accents, accents.substr(0, 160)},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.html);
        EXPECT_EQ(figures::detail::strip_html_tags(row.html), row.text);
    }
}

TEST(WebFigureText, EncodeQueryValueKeepsUnreservedBytes) {
    struct Row {
        std::string text;
        std::string encoded;
    };
    // A space becomes a plus sign, so a real plus has to become %2B to stay distinct. Bytes
    // outside ASCII are escaped one at a time, giving "é" two escapes. The tilde is escaped too,
    // as in form encoding.
    const Row rows[] = {
        {"heart diagram filetype:bitmap|drawing", "heart+diagram+filetype%3Abitmap%7Cdrawing"},
        {"a-b.c_d", "a-b.c_d"},
        {"é", "%C3%A9"},
        {"a+b&c=d/e~f#", "a%2Bb%26c%3Dd%2Fe%7Ef%23"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(figures::detail::encode_query_value(row.text), row.encoded);
    }
}

}  // namespace
