/*
 * Exercises the embedded file table from building to serving. Small tables are built in memory
 * with build_table and view_of, then queried through lookup and resolve, so compression, hashing
 * and decompression are checked together. Other tests compare the compiled-in table with the
 * folder and scripts it was generated from. The rest cover content types, the policy text and the
 * index page, which has to work under that policy.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/context/context.h"
#include "app/context/detail/table_builder.h"
#include "base/files.h"

using namespace app::context;

namespace {

// Chosen so that each lookup step has a file to find: /help.html for an added .html,
// /guide/index.html for a folder's index. /assets/diagrams has no index, so asking for it ends at
// the main page.
const std::vector<std::pair<std::string, std::string>> fixture_files = {
    {"/index.html", "<!doctype html><title>Brindlemoor</title>"},
    {"/nav.css", ".nav { color: red }"},
    {"/style.css", "body { margin: 0 }"},
    {"/assets/diagrams/heart.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"/assets/diagrams/manifest.json", "{}"},
    {"/help.html", "help"},
    {"/guide/index.html", "guide"},
};

class Resolver : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared. The view points into built, so built
    // must stay declared before it.
    Resolver() : built(*detail::build_table(fixture_files, {})), view(detail::view_of(built)) {}
    detail::BuiltTable built;
    detail::TableView view;
};

}  // namespace

TEST_F(Resolver, PathsResolveThroughTheirSteps) {
    // The request is a std::string because one row holds a zero byte: 8 characters of /nav.css,
    // the zero and an x make its length of 10. A trailing slash or valid percent escapes still
    // reach the file, with %6E read as n. Parent steps, double slashes, zero bytes and broken
    // escapes all end at the index page.
    struct Case {
        std::string request;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/nav", "/index.html"},
        {"nav", "/index.html"},
        {"/nav.css", "/nav.css"},
        {"nav.css", "/nav.css"},
        {"/nav.css/", "/nav.css"},
        {"/%6Eav.css", "/nav.css"},
        {"/%6eav%2Ecss", "/nav.css"},
        {"/Index.html", "/index.html"},
        {"/assets/diagrams", "/index.html"},
        {"/assets/diagrams/", "/index.html"},
        {"/assets/diagrams/heart.svg", "/assets/diagrams/heart.svg"},
        {"/help", "/help.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        {"/../app", "/index.html"},
        {"../app", "/index.html"},
        {"/assets/../nav.css", "/index.html"},
        {"//nav.css", "/index.html"},
        {"/nav.css%00", "/index.html"},
        {"/nav.css%", "/index.html"},
        {"/nav.css%4", "/index.html"},
        {"/%zznav.css", "/index.html"},
        {"/" + std::string(5000, 'a'), "/index.html"},
        {"/" + std::string(5000, '%'), "/index.html"},
        {std::string("/nav.css\0x", 10), "/index.html"},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that the 5001-character requests don't flood a failure message.
        SCOPED_TRACE(c.request.substr(0, 40));
        auto served = resolve(view.table, c.request);
        ASSERT_TRUE(served) << served.error().render();
        EXPECT_EQ(served->key, c.key);
        // Every expected key is in the fixture, so the search succeeds. A new row must name a
        // fixture key too, as the result is dereferenced unchecked.
        auto expected = std::find_if(fixture_files.begin(), fixture_files.end(), [&](auto& f) { return f.first == c.key; });
        // Compares with the original text, which also proves that the stored bytes decompress
        // correctly.
        EXPECT_EQ(served->bytes, expected->second);
    }
}

TEST_F(Resolver, EachFallbackLogsADebugLine) {
    std::vector<std::string> lines;
    // Keys are case-sensitive, so this request misses the exact name and walks through every step.
    // The log names carry no leading slash.
    auto served = resolve(view.table, "/Index.html", [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(served);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "asset Index.html not found; fallback to Index.html.html",
                         "asset Index.html.html not found; fallback to Index.html/index.html",
                         "asset Index.html/index.html not found; fallback to index.html",
                     }));
    // Cleared so that the check below sees only the second request, which is found at once and
    // must log nothing.
    lines.clear();
    ASSERT_TRUE(resolve(view.table, "/nav.css", [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_TRUE(lines.empty());
}

// Without an index page the last step has nothing to fall back on, so resolve returns an error.
// Four names are tried, and a line is logged only on moving to the next one, which makes three.
TEST(ResolverWithoutPage, UnknownPathIsAssetNotFound) {
    auto built = *detail::build_table({{"/nav.css", "x"}}, {});
    auto view = detail::view_of(built);
    std::vector<std::string> lines;
    auto served = resolve(view.table, "/missing", [&](const std::string& line) { lines.push_back(line); });
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().render(), "asset not found");
    EXPECT_EQ(lines.size(), 3u) << "no line after the last lookup";
    EXPECT_TRUE(resolve(view.table, "/nav.css"));
}

TEST(EmbeddedTable, EveryKeyFoundAndNoOtherAcrossManyFiles) {
    std::vector<std::pair<std::string, std::string>> files;
    // File i holds i bytes, so no two contents are equal and a lookup that lands on the wrong slot
    // shows up. File 0 is empty and must still count as found.
    for (int i = 0; i < 600; ++i) files.emplace_back("/f/" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
    // 600 keys make 150 buckets, enough to test placement with many collisions. Quality 1 keeps
    // the compression quick.
    auto built = detail::build_table(files, {}, 1);
    ASSERT_TRUE(built) << built.error().render();
    auto view = detail::view_of(*built);
    for (const auto& [key, bytes] : files) {
        SCOPED_TRACE(key);
        auto found = lookup(view.table, key);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, bytes);
    }
    // Every slot is filled, so an absent key still lands on some file's slot, and only comparing
    // the stored key can reject it. The names are near misses: the next number, another case, a
    // lost slash, an added space.
    for (const char* absent : {"/f/600.txt", "/F/1.txt", "f/1.txt", "", "/f/1.txt "}) EXPECT_FALSE(lookup(view.table, absent)) << absent;
}

TEST(EmbeddedTable, EmptyAndDuplicateInput) {
    // No files give a table with zero slots, and lookup must return nothing for it rather than
    // reduce a hash by zero.
    auto empty = detail::build_table({}, {});
    ASSERT_TRUE(empty);
    auto view = detail::view_of(*empty);
    EXPECT_FALSE(lookup(view.table, "/index.html"));
    EXPECT_FALSE(resolve(view.table, "/"));

    // The bytes differ, but the key alone decides what counts as a duplicate.
    auto twice = detail::build_table({{"/a", "1"}, {"/a", "2"}}, {});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().render(), "The front-end file /a is listed twice.");
}

TEST(EmbeddedTable, BuiltTableHoldsExactlyTheFilesOfTheFrontEndFolder) {
    auto folder = detail::read_folder(BRINDLEMOOR_UI_DIR);
    ASSERT_TRUE(folder) << folder.error().render();
    // An empty folder would let the loop below pass without checking anything.
    ASSERT_FALSE(folder->empty());
    std::vector<std::string> folder_keys;
    for (const auto& [key, bytes] : *folder) {
        folder_keys.push_back(key);
        SCOPED_TRACE(key);
        auto embedded = lookup(embedded_ui_table(), key);
        ASSERT_TRUE(embedded);
        EXPECT_EQ(*embedded, bytes);
    }
    std::sort(folder_keys.begin(), folder_keys.end());
    // The loop shows that each file is embedded; this shows that nothing else is, such as a file
    // since removed from the folder. keys must return sorted names, not slot order.
    EXPECT_EQ(keys(embedded_ui_table()), folder_keys);
    auto page = resolve(embedded_ui_table(), "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
}

TEST(EmbeddedTable, ScriptHashesAreThoseOfTheBridgeScripts) {
    const auto scripts = embedded_bridge_scripts();
    const auto hashes = embedded_ui_table().script_hashes;
    ASSERT_EQ(hashes.size(), scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(i);
        // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make
        // 53.
        EXPECT_EQ(hashes[i].size(), 53u);
        EXPECT_EQ(hashes[i], detail::csp_script_hash(scripts[i]));
    }
    EXPECT_EQ(detail::csp_script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(ContentType, FromTheFileName) {
    // The extension counts in any case, as /LOGO.PNG shows, but only in the last path segment: the
    // .js in /a.js/readme belongs to a folder. Names without an extension get the generic binary
    // type.
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},  {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},    {"/assets/diagrams/manifest.json", "application/json"},
        {"/assets/favicon.png", "image/png"},          {"/assets/wood-oak.webp", "image/webp"},
        {"/assets/diagrams/heart.svg", "image/svg+xml"}, {"/assets/CREDITS.txt", "text/plain; charset=utf-8"},
        {"/LOGO.PNG", "image/png"},                    {"/noext", "application/octet-stream"},
        {"/a.js/readme", "application/octet-stream"},  {"/vendor/supabase.js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

TEST(ContentSecurityPolicy, StrictWithTheHostedBackendAndTheSelfTestLogger) {
    // The full text is compared, so any added or loosened directive fails here.
    EXPECT_EQ(content_security_policy({}),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
              "connect-src 'self'; object-src 'none'; base-uri 'none'");
    // Both optional sources belong in connect-src, the backend first and then the logger.
    const std::string full = content_security_policy({"https://abc.example.co", true});
    EXPECT_NE(full.find("connect-src 'self' https://abc.example.co http://127.0.0.1:4567;"), std::string::npos) << full;
    EXPECT_EQ(full.find("unsafe-eval"), std::string::npos);
    // A space after 'self' in script-src would mean that another source follows it.
    EXPECT_EQ(full.find("script-src 'self' "), std::string::npos) << "nothing besides the page's own scripts";
}

// The policy allows scripts from the page's own origin but no inline code, so an inline script or
// handler would silently not run.
TEST(FrontEndPage, CarriesNoInlineScriptOrHandler) {
    auto page = base::read_file(std::filesystem::path(BRINDLEMOOR_UI_DIR) / "index.html");
    ASSERT_TRUE(page);
    std::string lower = *page;
    // HTML names ignore case, so the page is lowered before searching. tolower is undefined for
    // negative values, hence the unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
        size_t close = lower.find('>', at);
        ASSERT_NE(close, std::string::npos);
        // Looks only at the text between <script and its closing bracket, so a src elsewhere on
        // the page doesn't count.
        EXPECT_NE(lower.substr(at, close - at).find(" src="), std::string::npos) << "inline script";
        // The closing tag has to follow at once; even a space or line break between the tags
        // fails.
        EXPECT_EQ(lower.compare(close + 1, 9, "</script>"), 0) << "script with a body";
    }
    for (const char* handler : {"onload=", "onclick=", "onerror=", "javascript:"}) EXPECT_EQ(lower.find(handler), std::string::npos) << handler;
}
