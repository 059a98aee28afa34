/*
 * Finds pages whose extracted text cannot be relied on and repairs or combines their texts. One
 * group of functions walks the PDF's resources for sizeable images and legacy Hindi fonts; another
 * judges the text alone. choose_recognition_pages joins both findings: it converts legacy text in
 * place where that works and lists the remaining pages for recognition. Page indexes count from 0
 * throughout, and a broken object costs only its own entry or page.
 */
#include "ingest/pdf_checks.h"

#include <algorithm>
#include <exception>
#include <map>

#include "base/text.h"
#include "ingest/detail/pdf_objects.h"
#include "ingest/detail/text_helpers.h"
#include "ingest/kruti_dev.h"

namespace ingest {
namespace {

// Written in lower case because they are searched for inside a lowered font name.
constexpr std::string_view legacy_font_names[] = {"kruti", "krutidev", "devlys", "chanakya"};

// Counts the white square and the replacement character, the private use area, and control
// characters other than tab to carriage return and U+0085. These stand where a reader had no real
// character to give.
bool is_bad_char(char32_t c) {
    if (c == 0x25A1 || c == 0xFFFD) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    if (c <= 0x1F) return c < 0x09 || c > 0x0D;
    if (c >= 0x7F && c <= 0x9F) return c != 0x85;
    return false;
}

// Runs from box drawing up to the end of the dingbats. U+25A1 lies in this range and is also a bad
// character, so is_garbled_text counts it both ways.
bool is_box_char(char32_t c) { return c >= 0x2500 && c <= 0x27BF; }

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

bool is_significant_image(long long width, long long height) {
    // Both sides and the area must pass: 400 by 100 is just enough at 40000, while 140 by 100
    // passes the sides but fails on area. This keeps out rules, icons and small logos.
    if (width < 140 || height < 100) return false;
    long long area = 0;
    if (__builtin_mul_overflow(width, height, &area)) return true;  // too large to multiply: surely large
    return area >= 40000;
}

// Forms already searched, with the shallowest depth they were searched at: a form reached again no
// shallower cannot find more, so shared or self-referencing forms cost one search each.
using SearchedForms = std::map<QPDFObjGen, int>;

// Looks through the XObjects and goes down into forms, which can hold images in resources of their
// own. It stops at the first image that is large enough.
bool search_images(QPDFObjectHandle resources, int depth, SearchedForms& searched) {
    if (depth > detail::max_form_depth) return false;
    auto xobjects = detail::dictionary_of(resources.getKey("/XObject"));
    if (!xobjects) return false;
    for (auto& [key, value] : xobjects->ditems()) {
        try {
            auto entry = detail::dictionary_of(value);
            if (!entry) continue;
            QPDFObjectHandle subtype = entry->getKey("/Subtype");
            if (!subtype.isName()) continue;
            if (subtype.getName() == "/Form") {
                // Direct objects have no number to be remembered by; for them the depth limit
                // alone ends the search.
                if (value.isIndirect()) {
                    // The form is noted before it is searched, so one that contains itself is met
                    // again a level deeper and skipped. A form first seen at depth 3 and then at 1
                    // is searched again, since more levels now fit under the limit.
                    auto [it, fresh] = searched.emplace(value.getObjGen(), depth);
                    if (!fresh && it->second <= depth) continue;
                    it->second = depth;
                }
                auto form_resources = detail::dictionary_of(entry->getKey("/Resources"));
                if (form_resources && search_images(*form_resources, depth + 1, searched)) return true;
            } else if (subtype.getName() == "/Image") {
                QPDFObjectHandle width = entry->getKey("/Width");
                QPDFObjectHandle height = entry->getKey("/Height");
                if (!height.isInteger()) continue;
                // A width that is not an integer counts as 0 and so fails the size test.
                if (is_significant_image(width.isInteger() ? width.getIntValue() : 0, height.getIntValue())) return true;
            }
        } catch (const std::exception&) {
            // A broken entry is skipped; the others may still hold an image.
        }
    }
    return false;
}

// The pages of a file, each handed to `check`; a page whose objects are broken is skipped.
template <class Check>
base::Result<std::vector<std::size_t>> pages_where(const std::filesystem::path& path, Check check) {
    // A file that cannot be opened, or whose pages cannot be collected, fails the whole call;
    // after that, errors cost single pages.
    auto qpdf = TRY(detail::open_qpdf(path));
    std::vector<std::size_t> found;
    std::vector<QPDFObjectHandle> pages;
    try {
        pages = detail::collect_pages(*qpdf);
    } catch (const std::exception& e) {
        return base::Error("Could not open the PDF file", {e.what()});
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        try {
            if (check(detail::page_resources(pages[i]))) found.push_back(i);
        } catch (const std::exception&) {
        }
    }
    return found;
}

bool names_legacy_font(QPDFObjectHandle resources) {
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (!fonts.isDictionary()) return false;
    for (auto& [key, font] : fonts.ditems()) {
        try {
            if (!font.isDictionary()) continue;
            QPDFObjectHandle base_font = font.getKey("/BaseFont");
            if (!base_font.isName()) continue;
            // The name is matched by substring because PDF font names often carry a subset tag or
            // a version, as in "ABCDEF+KrutiDev010". PDF names need not be valid UTF-8, hence the
            // lossy decoding.
            std::string name = base::text::ascii_lower(base::text::decode_utf8_lossy(base_font.getName()));
            for (std::string_view legacy : legacy_font_names)
                if (name.find(legacy) != std::string::npos) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

std::size_t count_alphanumeric(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();)
        if (base::text::is_alphanumeric(base::text::next_scalar(text, pos))) ++n;
    return n;
}


bool has_devanagari(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = base::text::next_scalar(text, pos);
        if (c >= 0x0900 && c <= 0x097F) return true;
    }
    return false;
}

}  // namespace

namespace detail {

// Starts each search with a fresh record of forms. An error outside the single entries, such as in
// the resources themselves, counts as no image.
bool has_image_xobject(QPDFObjectHandle resources, int depth) {
    SearchedForms searched;
    try {
        return search_images(resources, depth, searched);
    } catch (const std::exception&) {
        return false;
    }
}

bool any_resource_has_image(const std::vector<QPDFObjectHandle>& linked) {
    for (QPDFObjectHandle object : linked) {
        try {
            auto resources = dictionary_of(object);
            if (resources && has_image_xobject(*resources, 0)) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace detail

bool is_garbled_text(std::string_view text) {
    if (text.empty()) return false;
    // A run is a series of box characters with nothing between them; even a space sets it back to
    // zero.
    std::size_t bad = 0, boxes = 0, non_space = 0, run = 0, longest_run = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = base::text::next_scalar(text, pos);
        if (is_bad_char(c)) ++bad;
        if (is_box_char(c)) {
            ++boxes;
            longest_run = std::max(longest_run, ++run);
        } else {
            run = 0;
        }
        if (!base::text::is_white_space(c)) ++non_space;
    }
    // One stray bad character is tolerated, the second condemns the text.
    if (bad >= 2) return true;
    // These are marks that extractors leave for glyphs they could not map to characters; both
    // kinds are added together.
    if (count_occurrences(text, "(cid:") + count_occurrences(text, "/CID+") >= 2) return true;
    // All three conditions must hold, so that a ruled table or a few bullets do not condemn a
    // page: 24 boxes among 120 visible characters pass the share test (120 >= 120), among 121 they
    // fail.
    if (boxes >= 24 && 5 * boxes >= non_space && longest_run >= 6) return true;
    return looks_like_kruti_dev(text);
}

base::Result<std::vector<std::size_t>> find_image_pages(const std::filesystem::path& path) {
    return pages_where(path, [](const detail::PageResources& resources) {
        if (resources.own && detail::has_image_xobject(*resources.own, 0)) return true;
        return detail::any_resource_has_image(resources.linked);
    });
}

base::Result<std::vector<std::size_t>> find_legacy_font_pages(const std::filesystem::path& path) {
    return pages_where(path, [](const detail::PageResources& resources) {
        if (resources.own && names_legacy_font(*resources.own)) return true;
        // The copy is needed because the list is const here and names_legacy_font takes its handle
        // by value.
        for (const auto& object : resources.linked)
            if (QPDFObjectHandle o = object; o.isDictionary() && names_legacy_font(o)) return true;
        return false;
    });
}

// Takes one of three ways: the OCR text alone when nothing was extracted, the OCR text alone when
// it is clearly better, or the extracted text with the OCR lines that add something.
std::string merge_extracted_and_ocr_text(std::string_view extracted, std::string_view ocr) {
    if (base::text::trim(extracted).empty()) return std::string(base::text::trim(ocr));
    // Replacing garbled text requires OCR that is not garbled itself and has at least four letters
    // or digits; otherwise a few specks would wipe out the page.
    if (is_garbled_text(extracted) && !is_garbled_text(ocr) && !ocr.empty() && count_alphanumeric(ocr) >= 4)
        return std::string(base::text::trim(ocr));
    std::string result(extracted);
    // Lowered once, before the loop, so OCR words are looked up in the extracted text and not in
    // lines added along the way.
    std::string lowered = base::text::to_lower(extracted);
    std::size_t start = 0;
    while (start <= ocr.size()) {
        std::size_t end = ocr.find('\n', start);
        if (end == std::string_view::npos) end = ocr.size();
        std::string_view line = ocr.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::text::trim(line);
        if (line.empty()) continue;
        std::size_t words = 0, missing = 0;
        for (std::string_view word : detail::alphanumeric_words(line)) {
            ++words;
            // A substring is enough, so "art" counts as present when the text has "part".
            if (lowered.find(base::text::to_lower(word)) == std::string::npos) ++missing;
        }
        // A line is added when at least half its words are new: 2 missing of 4 add it (4 >= 4), 1
        // of 4 does not (2 < 4). The lines that repeat the extracted text stay out.
        if (words > 0 && missing > 0 && 2 * missing >= words) {
            result += '\n';
            result += line;
        }
    }
    return result;
}

bool image_page_needs_recognition(const std::vector<std::string>& page_texts, const std::set<std::size_t>& converted,
                                  std::size_t index) {
    if (converted.contains(index) || index >= page_texts.size()) return false;
    const std::string& text = page_texts[index];
    // An image page with fewer than eight words probably carries its content in the image.
    return base::text::split_whitespace(text).size() < 8 || is_garbled_text(text);
}

std::vector<std::size_t> legacy_unconverted_pages(const std::vector<std::size_t>& legacy,
                                                  const std::set<std::size_t>& converted) {
    std::vector<std::size_t> out;
    for (std::size_t index : legacy)
        if (!converted.contains(index)) out.push_back(index);
    return out;
}

// Changes page_texts as it goes. Conversion must come first, because the tests for image pages and
// garbled text below read the converted texts and leave converted pages out.
RecognitionChoice choose_recognition_pages(std::vector<std::string>& page_texts,
                                           const std::vector<std::size_t>& legacy_font_pages,
                                           const std::vector<std::size_t>& image_pages) {
    RecognitionChoice choice;
    std::vector<std::size_t> legacy = legacy_font_pages;
    // Text that looks like the legacy encoding adds its page even when no listed font name was
    // found. The same page can thus come in twice, which the sort and unique below undo.
    for (std::size_t i = 0; i < page_texts.size(); ++i)
        if (looks_like_kruti_dev(page_texts[i])) legacy.push_back(i);
    std::sort(legacy.begin(), legacy.end());
    legacy.erase(std::unique(legacy.begin(), legacy.end()), legacy.end());

    for (std::size_t index : legacy) {
        if (index >= page_texts.size()) continue;
        std::string converted = convert_kruti_dev(page_texts[index]);
        // A conversion is kept only if it yields mostly Devanagari and no garbling; otherwise the
        // original text stays and the page falls to recognition.
        if (is_mostly_devanagari(converted) && !is_garbled_text(converted)) {
            page_texts[index] = std::move(converted);
            choice.converted.insert(index);
        }
    }
    choice.legacy_unconverted = legacy_unconverted_pages(legacy, choice.converted);

    std::vector<std::size_t>& list = choice.recognition;
    for (std::size_t index : image_pages)
        if (image_page_needs_recognition(page_texts, choice.converted, index)) list.push_back(index);
    for (std::size_t i = 0; i < page_texts.size(); ++i)
        if (!choice.converted.contains(i) && is_garbled_text(page_texts[i])) list.push_back(i);
    // A page can qualify as an image page, a garbled page and an unconverted legacy page at once,
    // so the joined list is sorted and reduced to one entry per page.
    list.insert(list.end(), choice.legacy_unconverted.begin(), choice.legacy_unconverted.end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return choice;
}

void mark_unreadable_legacy_pages(std::vector<std::string>& page_texts,
                                  const std::vector<std::size_t>& legacy_unconverted) {
    // A page that has even one Devanagari character is taken as readable and left alone. On the
    // others the mark goes in front and the old text is kept after it.
    for (std::size_t index : legacy_unconverted)
        if (index < page_texts.size() && !has_devanagari(page_texts[index]))
            page_texts[index].insert(0, unreadable_page_mark);
}

}  // namespace ingest
