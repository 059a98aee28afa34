/*
 * Turns a PDF's bookmark tree into book sections with start and end pages. The pages are numbered
 * first and keyed by object identity, because a bookmark's destination refers to a page object and
 * not to a number. The tree is then walked into a flat list that keeps each bookmark's depth. That
 * list is cut to the book's page range, thinned when it is too long, and sorted before the ends
 * are assigned. An unreadable document gives no outline, while a single broken bookmark costs only
 * itself.
 */
#include "ingest/pdf_outline.h"

#include <qpdf/QPDFNameTreeObjectHelper.hh>

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "ingest/detail/outline.h"
#include "ingest/detail/pdf_objects.h"

namespace ingest {
namespace {

// From this many bookmarks on only the top level is kept; from the second limit on (after that) the
// bookmarks are an index or a per-page list, not chapters.
constexpr std::size_t top_level_only_from = 46;
// Compared after the cut to the top level: 70 bookmarks with 12 at the top give 12 sections, 70
// with 61 at the top give no outline.
constexpr std::size_t unusable_from = 61;
constexpr std::size_t short_code_bytes = 16;
// Named destinations may point at further names; real files use one step.
constexpr int max_destination_hops = 8;

// Page list and destinations both build their keys here, so the same page object gives the same
// key on both sides of the lookup.
detail::PdfObjectId object_id(QPDFObjGen g) {
    return detail::PdfObjectId{static_cast<std::uint32_t>(g.getObj()), static_cast<std::uint16_t>(g.getGen())};
}

// The explicit destination array behind a bookmark's /Dest or GoTo action, named ones resolved.
QPDFObjectHandle destination_array(QPDF& qpdf, QPDFObjectHandle item) {
    // /Dest wins; the action is looked at only when the bookmark has no /Dest.
    QPDFObjectHandle dest = item.getKey("/Dest");
    if (dest.isNull()) {
        QPDFObjectHandle action = item.getKey("/A");
        if (!action.isDictionary()) return {};
        QPDFObjectHandle kind = action.getKey("/S");
        if (!kind.isName() || kind.getName() != "/GoTo") return {};
        dest = action.getKey("/D");
    }
    QPDFObjectHandle root = qpdf.getRoot();
    // Each turn either returns an array or replaces dest by what it points to, so a name that
    // leads back to itself runs out of turns and gives no destination.
    for (int hop = 0; hop < max_destination_hops; ++hop) {
        if (dest.isArray()) return dest;
        if (dest.isDictionary()) {
            // If /D is missing the result is null, which the next turn rejects in the last branch.
            dest = dest.getKey("/D");
        } else if (dest.isName()) {
            // Names are looked up in the catalog's plain /Dests dictionary, strings in the name
            // tree under /Names; the two are separate places.
            QPDFObjectHandle dests = root.getKey("/Dests");
            if (!dests.isDictionary()) return {};
            dest = dests.getKey(dest.getName());
        } else if (dest.isString()) {
            QPDFObjectHandle names = root.getKey("/Names");
            if (!names.isDictionary()) return {};
            QPDFObjectHandle tree = names.getKey("/Dests");
            if (!tree.isDictionary()) return {};
            // The false turns automatic repair off, so a lookup does not alter a damaged tree.
            QPDFNameTreeObjectHelper helper(tree, qpdf, false);
            QPDFObjectHandle found;
            if (!helper.findObject(dest.getUTF8Value(), found)) return {};
            dest = found;
        } else {
            return {};
        }
    }
    return {};
}

std::optional<std::uint64_t> bookmark_page(QPDF& qpdf, QPDFObjectHandle item, const detail::PageMap& pages) {
    QPDFObjectHandle dest = destination_array(qpdf, item);
    if (!dest.isArray() || dest.getArrayNItems() < 1) return std::nullopt;
    // A page number instead of a page reference belongs to remote destinations; it gives no record.
    QPDFObjectHandle target = dest.getArrayItem(0);
    if (!target.isIndirect()) return std::nullopt;
    // A reference to an object that collect_pages did not list, such as a page in a skipped
    // branch, finds nothing here.
    auto it = pages.find(object_id(target.getObjGen()));
    if (it == pages.end()) return std::nullopt;
    return it->second;
}

// A missing, non-string or undecodable title comes back empty, which is_placeholder_title rejects,
// so the walk drops that bookmark.
std::string bookmark_title(QPDFObjectHandle item) {
    QPDFObjectHandle title = item.getKey("/Title");
    if (!title.isString()) return {};
    return detail::decode_pdf_text_string(title.getStringValue()).value_or("");
}

// Depth decides first: "Part 1" is a part at the top level but a lesson below it. The space in the
// prefix keeps "Unity of Life" a chapter.
std::string bookmark_kind(const std::string& title, int depth) {
    if (depth > 0) return "lesson";
    std::string lower = base::text::to_lower(title);
    if (lower.size() > 4 && (lower.starts_with("part ") || lower.starts_with("unit "))) return "part";
    return "chapter";
}

// Depth first, each bookmark before its children, children before the next sibling. Items are
// visited once by object number and the walk stops descending at the depth cap, so /First, /Next
// and /Parent cycles or a chain thousands deep end the walk instead of looping.
void collect_bookmark_sections(QPDF& qpdf, QPDFObjectHandle first, const detail::PageMap& pages,
                               std::vector<BookmarkEntry>& out) {
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> stack{{first, 0}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        // A missing /Next or /First arrives as null and ends its chain here.
        if (!item.isDictionary()) continue;
        if (item.isIndirect() && !seen.insert(item.getObjGen()).second) continue;
        // /Next goes on the stack before /First, so the children are popped first. Both are pushed
        // before the bookmark is read, so one that gives no record still leads to its children and
        // siblings.
        stack.emplace_back(item.getKey("/Next"), depth);
        if (depth + 1 < detail::max_link_depth) stack.emplace_back(item.getKey("/First"), depth + 1);
        try {
            auto page = bookmark_page(qpdf, item, pages);
            if (!page) continue;
            std::string title = bookmark_title(item);
            if (is_placeholder_title(title)) continue;
            std::string kind = bookmark_kind(title, depth);
            out.push_back(BookmarkEntry{SectionCandidate{.kind = std::move(kind), .title = std::move(title), .start_page = *page},
                                        static_cast<std::uint32_t>(depth)});
        } catch (const std::exception&) {
            // A broken destination or title loses this bookmark only.
        }
    }
}

}  // namespace

// The file endings are tested before the space, so "Chapter 3.pdf" is a placeholder although it
// has a space.
bool is_placeholder_title(std::string_view title) {
    std::string_view t = base::text::trim(title);
    if (t.empty()) return true;
    std::string lower = base::text::to_lower(t);
    for (std::string_view ending : {".pdf", ".indd", ".pmd", ".qxd"})
        if (lower.ends_with(ending)) return true;
    if (t.find(' ') != std::string_view::npos) return false;
    bool all_digits = true, has_letter = false, has_digit = false;
    for (char c : t) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        all_digits = all_digits && digit;
        has_digit = has_digit || digit;
        has_letter = has_letter || letter;
    }
    if (all_digits) return true;
    // "CH03" is a code; "Introduction" has no digit and "Photosynthesis2024" is 18 bytes long, so
    // both count as titles.
    return t.size() <= short_code_bytes && has_letter && has_digit;
}

std::optional<std::vector<BookSection>> outline_from_pdf_bookmarks(const std::filesystem::path& path,
                                                                   std::uint64_t page_count) {
    auto qpdf = detail::open_qpdf(path);
    if (!qpdf) return std::nullopt;
    std::vector<BookmarkEntry> records;
    try {
        QPDF& doc = **qpdf;
        std::vector<QPDFObjectHandle> page_list = detail::collect_pages(doc);
        std::vector<std::pair<std::uint64_t, detail::PdfObjectId>> numbered;
        // The number is the position in the whole list, so a page without an object number is left
        // out without shifting those after it.
        for (std::size_t i = 0; i < page_list.size(); ++i)
            if (page_list[i].isIndirect()) numbered.emplace_back(i + 1, object_id(page_list[i].getObjGen()));
        detail::PageMap pages = detail::page_numbers_by_object(std::move(numbered));
        QPDFObjectHandle root = doc.getRoot();
        QPDFObjectHandle outlines = root.isDictionary() ? root.getKey("/Outlines") : QPDFObjectHandle();
        if (!outlines.isDictionary()) return std::nullopt;
        QPDFObjectHandle first = outlines.getKey("/First");
        if (!first.isDictionary()) return std::nullopt;
        collect_bookmark_sections(doc, first, pages, records);
    } catch (const std::exception&) {
        // Records gathered before the exception are given up as well.
        return std::nullopt;
    }

    // Runs before the limits are tested, so bookmarks dropped here do not count towards them.
    detail::keep_bookmarks_in_range(records, page_count);
    if (records.size() >= top_level_only_from) {
        std::vector<BookmarkEntry> top = detail::top_level_bookmarks(records);
        // If no top-level bookmark is left, the full list stays and only the second limit can
        // reject it.
        if (!top.empty()) records = std::move(top);
    }
    if (records.size() >= unusable_from || records.empty()) return std::nullopt;
    std::vector<SectionCandidate> starts;
    starts.reserve(records.size());
    for (BookmarkEntry& r : records) starts.push_back(std::move(r.section));
    detail::sort_section_candidates(starts);
    return assign_section_ends(starts, page_count);
}

}  // namespace ingest
