#include "ingest/pdf_outline.h"

#include <qpdf/QPDFNameTreeObjectHelper.hh>

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "ingest/detail/pdf_objects.h"

namespace ingest {
namespace {

// From this many bookmarks on only the top level is kept; from the second limit on (after that) the
// bookmarks are an index or a per-page list, not chapters.
constexpr std::size_t top_level_only_from = 46;
constexpr std::size_t unusable_from = 61;
constexpr std::size_t short_code_bytes = 16;
// Named destinations may point at further names; real files use one step.
constexpr int max_destination_hops = 8;

struct BookmarkRecord {
    std::string kind;
    std::string title;
    int depth = 0;
    std::uint32_t page = 0;
};

int kind_level(std::string_view kind) {
    if (kind == "part") return 0;
    if (kind == "chapter") return 1;
    return 2;
}

struct ObjGenHash {
    std::size_t operator()(const QPDFObjGen& g) const noexcept {
        return std::hash<long long>()((static_cast<long long>(g.getObj()) << 16) ^ g.getGen());
    }
};
using PageMap = std::unordered_map<QPDFObjGen, std::uint32_t, ObjGenHash>;

// The explicit destination array behind a bookmark's /Dest or GoTo action, named ones resolved.
QPDFObjectHandle destination_array(QPDF& qpdf, QPDFObjectHandle item) {
    QPDFObjectHandle dest = item.getKey("/Dest");
    if (dest.isNull()) {
        QPDFObjectHandle action = item.getKey("/A");
        if (!action.isDictionary()) return {};
        QPDFObjectHandle kind = action.getKey("/S");
        if (!kind.isName() || kind.getName() != "/GoTo") return {};
        dest = action.getKey("/D");
    }
    QPDFObjectHandle root = qpdf.getRoot();
    for (int hop = 0; hop < max_destination_hops; ++hop) {
        if (dest.isArray()) return dest;
        if (dest.isDictionary()) {
            dest = dest.getKey("/D");
        } else if (dest.isName()) {
            QPDFObjectHandle dests = root.getKey("/Dests");
            if (!dests.isDictionary()) return {};
            dest = dests.getKey(dest.getName());
        } else if (dest.isString()) {
            QPDFObjectHandle names = root.getKey("/Names");
            if (!names.isDictionary()) return {};
            QPDFObjectHandle tree = names.getKey("/Dests");
            if (!tree.isDictionary()) return {};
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

std::optional<std::uint32_t> bookmark_page(QPDF& qpdf, QPDFObjectHandle item, const PageMap& pages) {
    QPDFObjectHandle dest = destination_array(qpdf, item);
    if (!dest.isArray() || dest.getArrayNItems() < 1) return std::nullopt;
    // A page number instead of a page reference belongs to remote destinations; it gives no record.
    QPDFObjectHandle target = dest.getArrayItem(0);
    if (!target.isIndirect()) return std::nullopt;
    auto it = pages.find(target.getObjGen());
    if (it == pages.end()) return std::nullopt;
    return it->second;
}

std::string bookmark_title(QPDFObjectHandle item) {
    QPDFObjectHandle title = item.getKey("/Title");
    if (!title.isString()) return {};
    return detail::decode_pdf_text_string(title.getStringValue()).value_or("");
}

std::string bookmark_kind(const std::string& title, int depth) {
    if (depth > 0) return "lesson";
    std::string lower = base::text::to_lower(title);
    if (lower.size() > 4 && (lower.starts_with("part ") || lower.starts_with("unit "))) return "part";
    return "chapter";
}

// Depth first, each bookmark before its children, children before the next sibling. Items are
// visited once by object number and the walk stops descending at the depth cap, so /First, /Next
// and /Parent cycles or a chain thousands deep end the walk instead of looping.
void collect_bookmark_sections(QPDF& qpdf, QPDFObjectHandle first, const PageMap& pages,
                               std::vector<BookmarkRecord>& out) {
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> stack{{first, 0}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        if (!item.isDictionary()) continue;
        if (item.isIndirect() && !seen.insert(item.getObjGen()).second) continue;
        stack.emplace_back(item.getKey("/Next"), depth);
        if (depth + 1 < detail::max_link_depth) stack.emplace_back(item.getKey("/First"), depth + 1);
        try {
            auto page = bookmark_page(qpdf, item, pages);
            if (!page) continue;
            std::string title = bookmark_title(item);
            if (is_placeholder_title(title)) continue;
            std::string kind = bookmark_kind(title, depth);
            out.push_back({std::move(kind), std::move(title), depth, *page});
        } catch (const std::exception&) {
            // A broken destination or title loses this bookmark only.
        }
    }
}

// Each section ends before the next one of its own level or above, or on the last page.
std::vector<BookmarkSection> close_sections(const std::vector<BookmarkRecord>& records, std::uint32_t page_count) {
    std::vector<BookmarkSection> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::uint32_t end = page_count;
        int level = kind_level(records[i].kind);
        for (std::size_t j = i + 1; j < records.size(); ++j)
            if (kind_level(records[j].kind) <= level) {
                end = records[j].page == 0 ? 0 : records[j].page - 1;
                break;
            }
        out.push_back({records[i].kind, records[i].title, records[i].page, std::max(end, records[i].page)});
    }
    return out;
}

}  // namespace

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
    return t.size() <= short_code_bytes && has_letter && has_digit;
}

std::optional<std::vector<BookmarkSection>> outline_from_pdf_bookmarks(const std::filesystem::path& path,
                                                                       std::uint32_t page_count) {
    auto qpdf = detail::open_qpdf(path);
    if (!qpdf) return std::nullopt;
    std::vector<BookmarkRecord> records;
    try {
        QPDF& doc = **qpdf;
        PageMap pages;
        std::vector<QPDFObjectHandle> page_list = detail::collect_pages(doc);
        for (std::size_t i = 0; i < page_list.size(); ++i)
            if (page_list[i].isIndirect()) pages.emplace(page_list[i].getObjGen(), static_cast<std::uint32_t>(i + 1));
        QPDFObjectHandle root = doc.getRoot();
        QPDFObjectHandle outlines = root.isDictionary() ? root.getKey("/Outlines") : QPDFObjectHandle();
        if (!outlines.isDictionary()) return std::nullopt;
        QPDFObjectHandle first = outlines.getKey("/First");
        if (!first.isDictionary()) return std::nullopt;
        collect_bookmark_sections(doc, first, pages, records);
    } catch (const std::exception&) {
        return std::nullopt;
    }

    std::erase_if(records, [&](const BookmarkRecord& r) { return r.page < 1 || r.page > page_count; });
    if (records.size() >= top_level_only_from) {
        bool any_top = std::any_of(records.begin(), records.end(), [](const BookmarkRecord& r) { return r.depth == 0; });
        if (any_top) std::erase_if(records, [](const BookmarkRecord& r) { return r.depth != 0; });
    }
    if (records.size() >= unusable_from) return std::nullopt;
    std::stable_sort(records.begin(), records.end(), [](const BookmarkRecord& a, const BookmarkRecord& b) {
        if (a.page != b.page) return a.page < b.page;
        return kind_level(a.kind) < kind_level(b.kind);
    });
    if (records.empty()) return std::nullopt;
    return close_sections(records, page_count);
}

}  // namespace ingest
