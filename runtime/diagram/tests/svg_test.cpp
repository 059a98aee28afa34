/*
 * Feeds fixed markup and specs to the diagram code and compares what comes back with the exact
 * text expected, so a row covers what must stay as well as what must go. The first two tests call
 * reduce_svg_markup directly, on small rows and on very long input. The other two go through
 * normalize_diagram_spec, which takes the drawing out of a spec and returns it under "svg" with a
 * title.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace {

using diagram::Json;

TEST(SvgMarkup, RemovesEveryWayToRunScriptOrReachOutside) {
    struct Case {
        const char* name;
        std::string markup;
        std::string expected;
    };
    // Some rows turn on how HTML reads text. For the cut-out pieces, removing the inner script
    // element alone would join the stray < before it to the "script>" after it and form a new tag,
    // so that < becomes an entity. The abrupt comment ends at its own first >, so the script after
    // it is a real element and goes, while the later --> stays as text. The title ends at its
    // first end tag even inside quotes, which makes the image a real tag.
    const std::vector<Case> cases = {
        {"script element", "<svg><script>alert(1)</script><rect/></svg>", "<svg><rect/></svg>"},
        {"upper-case script", "<svg><SCRIPT type='x'>alert(1)</SCRIPT><rect/></svg>", "<svg><rect/></svg>"},
        {"prefixed script", "<svg><svg:script>alert(1)</svg:script></svg>", "<svg></svg>"},
        {"self-closed script", "<svg><script href='x.js'/><rect/></svg>", "<svg><rect/></svg>"},
        {"nested script names", "<svg><script><script></script>x</script><g/></svg>", "<svg><g/></svg>"},
        {"unterminated script", "<svg></svg><script>alert(1)", "<svg></svg>"},
        {"event handler", "<svg onload=\"alert(1)\"><rect/></svg>", "<svg><rect/></svg>"},
        {"upper-case handler", "<svg><rect ONLOAD='x' ONCLICK=y width=\"2\"/></svg>", "<svg><rect width=\"2\"/></svg>"},
        {"handler after slash", "<svg/onload=alert(1)></svg>", "<svg></svg>"},
        {"external href", "<svg><a href=\"javascript:alert(1)\"><text>x</text></a></svg>", "<svg><a><text>x</text></a></svg>"},
        {"xlink href in capitals", "<svg><use XLINK:HREF='http://x/y.svg#a'/></svg>", "<svg><use/></svg>"},
        {"inner href kept", "<svg><use xlink:href=\"#a\"/></svg>", "<svg><use xlink:href=\"#a\"/></svg>"},
        {"src", "<svg><image SRC=\"http://x/i.png\"/></svg>", "<svg><image/></svg>"},
        {"HTML ways out before the drawing",
         "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe><object data=\"javascript:1\"></object>"
         "<form action=\"javascript:1\"><button formaction=\"x\">go</button></form>"
         "<meta http-equiv=\"refresh\" content=\"0;url=https://x\"><img srcset=\"x 1x\" usemap=\"#m\"><svg></svg>",
         "<iframe></iframe><object></object><form><button>go</button></form><meta content=\"0;url=https://x\">"
         "<img usemap=\"#m\"><svg></svg>"},
        {"foreignObject with content", "<svg><foreignObject><iframe src=x></iframe><p>hi</p></foreignObject><g/></svg>",
         "<svg><g/></svg>"},
        {"foreignobject in any case", "<svg><FOREIGNOBJECT/><g/></svg>", "<svg><g/></svg>"},
        {"set of href", "<svg><a><set attributeName=\"href\" to=\"javascript:alert(1)\"/>x</a></svg>", "<svg><a>x</a></svg>"},
        {"animate of xlink:href", "<svg><a><animate ATTRIBUTENAME=' XLink:Href ' values='javascript:1'></animate>x</a></svg>",
         "<svg><a>x</a></svg>"},
        {"set of a handler", "<svg><rect><SET attributeName=\"onclick\" to=\"alert(1)\"/></rect></svg>", "<svg><rect></rect></svg>"},
        {"harmless animate kept", "<svg><animate attributeName=\"x\" to=\"5\"/></svg>",
         "<svg><animate attributeName=\"x\" to=\"5\"/></svg>"},
        {"style element with external url", "<svg><style>rect{fill:url(http://x/a)}</style><rect/></svg>", "<svg><rect/></svg>"},
        {"style element with @import", "<svg><STYLE>@IMPORT 'x.css';</STYLE><rect/></svg>", "<svg><rect/></svg>"},
        {"style element with escaped url", "<svg><style>a{b:\\75 rl(http://x)}</style></svg>", "<svg></svg>"},
        {"style element with url split by a comment", "<svg><style>a{b:u<!-- -->rl(http://x)}</style></svg>", "<svg></svg>"},
        {"style element with inner url kept", "<svg><style>a{fill:URL( '#g' )}</style></svg>",
         "<svg><style>a{fill:URL( '#g' )}</style></svg>"},
        {"style attribute with external url", "<svg><rect style=\"fill:url(//x/a)\" x=\"1\"/></svg>",
         "<svg><rect x=\"1\"/></svg>"},
        {"style attribute with reference-hidden url", "<svg><rect style=\"fill:u&#114;l(x)\"/></svg>", "<svg><rect/></svg>"},
        {"style attribute with inner url kept", "<svg><rect style=\"fill:url(#g)\"/></svg>",
         "<svg><rect style=\"fill:url(#g)\"/></svg>"},
        {"doctype with entities", "<!DOCTYPE svg [<!ENTITY x \"<script>alert(1)</script>\">]><svg>&x;</svg>",
         "<svg>&x;</svg>"},
        {"cut-out pieces never join into a tag", "<svg><<script></script>script>alert(1)</svg>",
         "<svg>&lt;script>alert(1)</svg>"},
        {"a stray < inside an end tag is text", "<svg></g <script>x</svg>", "<svg></g &lt;script>x</svg>"},
        {"abrupt comment hides nothing", "<svg><!--><script>alert(1)</script>--></svg>", "<svg><!-->--></svg>"},
        {"raw text ends where HTML ends it",
         "<title><a title=\"</title><img src=x onerror=alert(1)>\"></title><svg></svg>",
         "<title></title><img>\"></title><svg></svg>"},
        {"rest stays as written",
         "<?xml version=\"1.0\"?>\n<svg viewBox='0 0 10 10' xmlns=\"http://www.w3.org/2000/svg\">\n  <!-- a box -->\n"
         "  <defs><linearGradient id=\"g\"/></defs>\n  <rect  fill = \"url(#g)\"   width=10 />\n"
         "  <text x=\"1\">a &lt; b &amp; c</text>\n</svg>",
         "<?xml version=\"1.0\"?>\n<svg viewBox='0 0 10 10' xmlns=\"http://www.w3.org/2000/svg\">\n  <!-- a box -->\n"
         "  <defs><linearGradient id=\"g\"/></defs>\n  <rect  fill = \"url(#g)\"   width=10 />\n"
         "  <text x=\"1\">a &lt; b &amp; c</text>\n</svg>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagram::reduce_svg_markup(c.markup), c.expected);
    }
}

// An element opened 20000 times and never closed is the costly shape: a search for the end tag
// from each start would read 7 characters for every tag that follows, about 7 x 20000 x 20000 / 2
// = 1.4 billion in all.
TEST(SvgMarkup, ThousandsOfUnclosedElementsEndInBoundedWork) {
    std::string styles = "<svg>";
    for (int i = 0; i < 20000; ++i) styles += "<style>";
    // Expects no result at all: this many unclosed style elements are refused, not cut down to
    // whatever is left.
    EXPECT_FALSE(diagram::reduce_svg_markup(styles + "</svg>"));

    // Raw-text ends are searched once per name, however many elements ask.
    std::string titles = "<svg>";
    // As long as the styles text, since both names have five letters, but title elements are kept,
    // so the whole text must come back unchanged.
    for (int i = 0; i < 20000; ++i) titles += "<title>";
    titles += "</svg>";
    EXPECT_EQ(diagram::reduce_svg_markup(titles), titles);
}

// A row with nullopt expects the whole spec to be rejected, not a spec that holds an empty
// drawing.
TEST(SvgMarkup, SpecRuleUnwrapsFencesAndNeedsTheSvgTags) {
    struct Case {
        const char* name;
        std::string code;
        std::optional<std::string> svg;
    };
    // A fence is unwrapped only at the start, after optional blanks. The rest of its line is
    // dropped and the drawing ends at the next three backticks, so " trailing" is lost. The script
    // row shows that the svg tags must survive the reduction: here they vanish with the script
    // around them.
    const std::vector<Case> cases = {
        {"fenced with a language line", "```svg\n<svg><rect/></svg>\n```", "<svg><rect/></svg>"},
        {"fenced without a language", " ```\n<svg></svg>``` trailing", "<svg></svg>"},
        {"fence without a line break", "```<svg></svg>```", std::nullopt},
        {"backticks inside an unfenced text stay", "<svg><text>```</text></svg>", "<svg><text>```</text></svg>"},
        {"upper-case tags only", "<SVG></SVG>", std::nullopt},
        {"script is all there is", "<script><svg></svg></script>", std::nullopt},
        {"blank", "   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spec = diagram::normalize_diagram_spec(Json{{"t", "svg"}, {"code", c.code}});
        // Stops the test when only one side has a value, so c.svg can be dereferenced below
        // whenever spec holds one. Rows after a mismatch do not run.
        ASSERT_EQ(spec.has_value(), c.svg.has_value());
        if (spec) {
            EXPECT_EQ((*spec)["svg"], *c.svg);
        }
    }
}

TEST(SvgMarkup, TitleComesFromTitleOrNameClippedTo60) {
    const auto spec = diagram::normalize_diagram_spec(
        Json{{"t", "drawing"}, {"svg", "<svg></svg>"}, {"title", std::string(80, 'T')}});
    ASSERT_TRUE(spec);
    // The limit counts characters and includes the ellipsis: 80 letters become 59 plus one, which
    // is 60 characters but 62 bytes in UTF-8.
    EXPECT_EQ((*spec)["title"], std::string(59, 'T') + "\u2026");
    const auto named = diagram::normalize_diagram_spec(Json{{"t", "vector"}, {"xml", "<svg></svg>"}, {"name", "Atom"}});
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["title"], "Atom");
}

}  // namespace
