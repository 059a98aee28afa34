#include "runtime/narration/lesson_units.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "ingest/ingest.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/detail/threads.h"
#include "runtime/narration/testing.h"

namespace narration {
namespace {

using store::BookPage;
using store::BookSection;

constexpr std::size_t chunk_pages = 5;
constexpr std::size_t unit_max_pages = 10;
constexpr std::size_t unit_max_chars = 12000;
constexpr std::size_t content_min_words = 20;

std::string unit_end_key(std::int64_t page_id, std::string_view qualified_mode) {
    return "teaching_source_end_" + std::to_string(page_id) + "_" + std::string(qualified_mode);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const bool space = base::text::is_white_space(base::text::next_scalar(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

struct PageKind {
    bool content = false;      // more than 19 words and no copyright marks
    bool lesson_text = false;  // text before its exercises
};

// What the cutting rules ask of one page text, each part worked out the first time a rule needs it.
// Working it out (the language guess above all) costs far more than the cutting itself.
struct PageFacts {
    std::optional<std::size_t> chars;
    std::optional<PageKind> kind;
    std::optional<std::optional<std::string>> language;
    std::optional<bool> chapter_heading;  // names a chapter number
};

// The facts of page texts seen before, shared by every call: the runtime asks for the units of the
// same book at every narration start and page advance, and brief_page_v3 cuts the rest of the book
// again after every stored unit end. Keyed by the whole text, so a page whose text changed is worked
// out again and the results stay exactly those of working everything out each time.
class FactsMemo {
public:
    // Brings the caller's copy of the text's facts up to date and fills in `part`.
    template <class T, class Work>
    void fill(std::string_view text, PageFacts& facts, std::optional<T> PageFacts::*part, Work&& work) {
        if (recall(text, facts) && facts.*part) return;
        // Outside the lock: other threads cut other books meanwhile.
        remember(text, facts, part, work(text));
    }

    // Copies what is known of the text into `facts`; false when the text was never seen.
    bool recall(std::string_view text, PageFacts& facts) {
        std::lock_guard lock(m_mutex);
        auto it = m_facts.find(text);
        if (it == m_facts.end()) return false;
        facts = it->second;
        return true;
    }

    // Keeps one part worked out for the text, in the memo and in the caller's copy.
    template <class T>
    void remember(std::string_view text, PageFacts& facts, std::optional<T> PageFacts::*part, T value) {
        std::lock_guard lock(m_mutex);
        auto it = m_facts.find(text);
        if (it == m_facts.end()) {
            if (m_text_bytes + text.size() > max_text_bytes) {  // bounded memory: start again
                m_facts.clear();
                m_text_bytes = 0;
            }
            it = m_facts.emplace(std::string(text), facts).first;
            m_text_bytes += text.size();
        }
        it->second.*part = value;
        facts.*part = std::move(value);
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_facts.clear();
        m_text_bytes = 0;
    }

private:
    static constexpr std::size_t max_text_bytes = 32 * 1024 * 1024;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::mutex m_mutex;
    std::unordered_map<std::string, PageFacts, Hash, std::equal_to<>> m_facts;  // guarded by m_mutex
    std::size_t m_text_bytes = 0;                                              // guarded by m_mutex
};

FactsMemo& facts_memo() {
    static FactsMemo memo;
    return memo;
}

std::optional<std::string> guess_language(std::string_view text) { return ingest::guess_text_language(text); }

// A program's first cutting of a book guesses the language of every page, which is nearly all of
// its time; from this many pages on, the guesses are spread over a few threads.
constexpr std::size_t spread_min_pages = 16;
constexpr std::size_t pages_per_thread = 8;
constexpr std::size_t max_language_threads = 8;

// One call's view of a book: the pages and outline, and each page's facts looked up once.
class BookFacts {
public:
    BookFacts(std::span<const BookPage> pages, std::span<const BookSection> sections)
        : m_pages(pages),
          m_sections(sections),
          m_sorted(std::is_sorted(pages.begin(), pages.end(),
                                  [](const BookPage& a, const BookPage& b) { return a.ordinal < b.ordinal; })),
          m_facts(pages.size()) {}

    std::span<const BookPage> pages() const { return m_pages; }
    std::int64_t last_ordinal() const { return m_pages.empty() ? 0 : m_pages.back().ordinal; }

    // Calls f(index) for each page whose ordinal lies in [lo, hi], in list order.
    template <class F>
    void for_each_in(std::int64_t lo, std::int64_t hi, F&& f) const {
        if (lo > hi) return;
        std::size_t i = 0;
        if (m_sorted) {
            i = static_cast<std::size_t>(
                std::partition_point(m_pages.begin(), m_pages.end(), [lo](const BookPage& p) { return p.ordinal < lo; }) -
                m_pages.begin());
        }
        for (; i < m_pages.size(); ++i) {
            const std::int64_t ordinal = m_pages[i].ordinal;
            if (ordinal > hi && m_sorted) break;
            if (ordinal >= lo && ordinal <= hi) f(i);
        }
    }

    template <class P>
    bool any_in(const PageRange& range, P&& predicate) const {
        bool found = false;
        for_each_in(range.first, range.last, [&](std::size_t i) { found = found || predicate(i); });
        return found;
    }

    std::optional<std::size_t> find(std::int64_t ordinal) const {
        std::optional<std::size_t> found;
        for_each_in(ordinal, ordinal, [&](std::size_t i) {
            if (!found) found = i;
        });
        return found;
    }

    std::size_t chars(std::size_t i) {
        return part(i, &PageFacts::chars, [](std::string_view text) { return base::text::char_count(text); });
    }
    bool is_content(std::size_t i) { return kind(i).content; }
    // A content page with text before its exercises.
    bool is_lesson(std::size_t i) { return kind(i).content && kind(i).lesson_text; }
    // Text before its exercises, whatever its size.
    bool has_lesson_text(std::size_t i) { return kind(i).lesson_text; }
    const std::optional<std::string>& language(std::size_t i) { return part(i, &PageFacts::language, guess_language); }

    // Guesses, all at once and spread over threads, the languages of the pages in the ranges that
    // no call has seen; the pages keep their guesses as if each had been guessed on its own.
    void learn_languages(std::span<const PageRange> ranges) {
        std::vector<std::size_t> unknown;
        for (const PageRange& range : ranges) {
            for_each_in(range.first, range.last, [&](std::size_t i) {
                PageFacts& facts = m_facts[i];
                if (facts.language || (facts_memo().recall(m_pages[i].text, facts) && facts.language)) return;
                unknown.push_back(i);
            });
        }
        if (unknown.size() < spread_min_pages) return;  // guessed one by one as the cutting asks
        // A guess that failed (out of memory) stays unknown; the cutting then asks for it again.
        std::vector<std::optional<std::optional<std::string>>> guessed(unknown.size());
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t threads = std::clamp<std::size_t>(unknown.size() / pages_per_thread, 1,
                                                            std::min(cores, max_language_threads));
        detail::run_spread(unknown.size(), threads, [&](std::size_t k) noexcept {
            try {
                guessed[k] = guess_language(m_pages[unknown[k]].text);
            } catch (...) {
            }
        });
        for (std::size_t k = 0; k < unknown.size(); ++k) {
            if (!guessed[k]) continue;
            const std::size_t i = unknown[k];
            facts_memo().remember(m_pages[i].text, m_facts[i], &PageFacts::language, std::move(*guessed[k]));
        }
    }

    // Where units start: the outline's chapters, else the pages that open a chapter; ascending.
    const std::vector<std::int64_t>& unit_starts() {
        if (m_starts) return *m_starts;
        std::vector<std::int64_t> starts;
        for (const BookSection& section : m_sections) {
            if (section.kind == "chapter" && !is_matter_heading(section.title) && !is_file_name_title(section.title))
                starts.push_back(section.start_page);
        }
        if (starts.empty()) {
            std::set<std::uint32_t> seen;
            for (std::size_t i = 0; i < m_pages.size(); ++i) {
                const bool heading = part(i, &PageFacts::chapter_heading, [](std::string_view text) {
                    return chapter_heading_number(text).has_value();
                });
                if (heading && chapter_start(m_pages[i].text, seen)) starts.push_back(m_pages[i].ordinal);
            }
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        m_starts = std::move(starts);
        return *m_starts;
    }

private:
    template <class T, class Work>
    const T& part(std::size_t i, std::optional<T> PageFacts::*part, Work&& work) {
        PageFacts& facts = m_facts[i];
        if (!(facts.*part)) facts_memo().fill(m_pages[i].text, facts, part, work);
        return *(facts.*part);
    }

    const PageKind& kind(std::size_t i) {
        return part(i, &PageFacts::kind, [](std::string_view text) {
            return PageKind{.content = word_count(text) >= content_min_words && !has_copyright_marks(text),
                            .lesson_text = !base::text::trim(text_before_exercises(text)).empty()};
        });
    }

    std::span<const BookPage> m_pages;
    std::span<const BookSection> m_sections;
    bool m_sorted;
    std::vector<PageFacts> m_facts;  // this call's copies
    std::optional<std::vector<std::int64_t>> m_starts;
};

std::vector<PageRange> chunk_ranges(BookFacts& facts, std::optional<PageRange> scope) {
    const std::int64_t lo = scope ? scope->first : 1;
    const std::int64_t hi = scope ? scope->last : facts.last_ordinal();
    std::vector<PageRange> ranges;
    std::size_t in_group = 0;
    facts.for_each_in(lo, hi, [&](std::size_t i) {
        const std::int64_t ordinal = facts.pages()[i].ordinal;
        if (in_group == 0) ranges.push_back({ordinal, ordinal});
        ranges.back().last = ordinal;
        in_group = (in_group + 1) % chunk_pages;
    });
    return ranges;
}

std::vector<PageRange> section_ranges(BookFacts& facts, std::optional<PageRange> scope) {
    const std::int64_t hi = scope ? scope->last : facts.last_ordinal();
    std::int64_t lo = scope ? scope->first : 1;
    const std::vector<std::int64_t>& starts = facts.unit_starts();
    if (lo == 1 && !starts.empty() && starts.front() <= hi) lo = starts.front();

    std::vector<PageRange> units;
    std::size_t unit_pages = 0;
    std::size_t unit_chars = 0;
    std::int64_t previous = 0;
    facts.for_each_in(lo, hi, [&](std::size_t i) {
        const std::int64_t ordinal = facts.pages()[i].ordinal;
        const std::size_t chars = facts.chars(i);
        const bool opens = units.empty() || std::binary_search(starts.begin(), starts.end(), ordinal) ||
                           unit_pages >= unit_max_pages || unit_chars + chars > unit_max_chars;
        if (opens) {
            if (!units.empty()) units.back().last = previous;
            units.push_back({ordinal, ordinal});
            unit_pages = 0;
            unit_chars = 0;
        }
        ++unit_pages;
        unit_chars += chars;
        previous = ordinal;
    });
    if (!units.empty()) units.back().last = previous;
    return units;
}

std::vector<PageRange> split_by_language(BookFacts& facts, std::span<const PageRange> ranges) {
    facts.learn_languages(ranges);
    std::vector<PageRange> pieces;
    for (const PageRange& range : ranges) {
        std::int64_t piece_first = range.first;
        std::optional<std::string> current;
        facts.for_each_in(range.first, range.last, [&](std::size_t i) {
            const std::optional<std::string>& guess = facts.language(i);
            if (!guess || guess == current) return;
            if (current) {
                const std::int64_t ordinal = facts.pages()[i].ordinal;
                pieces.push_back({piece_first, ordinal - 1});
                piece_first = ordinal;
            }
            current = guess;
        });
        pieces.push_back({piece_first, range.last});
    }
    return pieces;
}

// Drops the ranges before the first one holding a page that passes; keeps them all when none does.
template <class P>
void drop_leading_until(BookFacts& facts, std::vector<PageRange>& ranges, P&& passes) {
    auto first = std::find_if(ranges.begin(), ranges.end(),
                              [&](const PageRange& range) { return facts.any_in(range, passes); });
    if (first != ranges.end()) ranges.erase(ranges.begin(), first);
}

std::vector<PageRange> page_ranges(BookFacts& facts, std::optional<PageRange> scope, NarrationMode mode) {
    const bool from_the_start = !scope || scope->first == 1;
    std::vector<PageRange> ranges;
    switch (mode) {
    case NarrationMode::BriefPageV3:
        ranges = section_ranges(facts, scope);
        if (from_the_start) drop_leading_until(facts, ranges, [&](std::size_t i) { return facts.is_lesson(i); });
        break;
    case NarrationMode::StoryRetellingV2: {
        const std::int64_t m = scope ? scope->first : 1;
        const std::int64_t r = scope ? scope->last : facts.last_ordinal();
        const std::optional<std::int64_t> chapter = first_chapter_page(facts.pages());
        if (chapter && m <= *chapter && *chapter <= r) {
            ranges = chunk_ranges(facts, PageRange{*chapter, r});
        } else {
            ranges = chunk_ranges(facts, scope);
            if (from_the_start)
                drop_leading_until(facts, ranges, [&](std::size_t i) { return facts.is_content(i); });
        }
        break;
    }
    default:
        ranges = chunk_ranges(facts, scope);
        break;
    }
    return split_by_language(facts, ranges);
}

base::Result<std::vector<PageRange>> units_of(store::LibraryDb& db, BookFacts& facts, std::optional<PageRange> scope,
                                              NarrationMode mode) {
    std::vector<PageRange> queue = page_ranges(facts, scope, mode);
    if (mode != NarrationMode::BriefPageV3) return queue;

    const std::int64_t r = scope ? scope->last : facts.last_ordinal();
    std::vector<PageRange> units;
    std::size_t next = 0;
    while (next < queue.size()) {
        const auto [m, o] = queue[next];
        std::int64_t t = o;
        if (const std::optional<std::size_t> index = facts.find(m)) {
            const std::int64_t page_id = facts.pages()[*index].id;
            const std::string qualified = TRY(store::qualify_key_for_page(db, page_id, mode_id(NarrationMode::BriefPageV3)));
            const std::optional<std::string> stored = TRY(store::get_setting(db, unit_end_key(page_id, qualified)));
            const std::optional<std::int64_t> end = stored ? read_signed_number(*stored) : std::nullopt;
            if (end && m <= *end && *end <= r) {
                // The end counts only while the narration it was written for is still cached. The key
                // is qualified already; "@en" tells the store so, instead of the page's language
                // being worked out a second time.
                const std::string script_key = qualified.find('@') == std::string::npos ? qualified + "@en" : qualified;
                if (TRY(store::get_page_script(db, page_id, script_key))) t = *end;
            }
        }
        units.push_back({m, t});
        if (t == o) {
            ++next;
        } else if (t < r) {
            queue = page_ranges(facts, PageRange{t + 1, r}, NarrationMode::BriefPageV3);
            next = 0;
        } else {
            break;
        }
    }
    return units;
}

enum class Lookup { Next, Current };

base::Result<std::optional<std::int64_t>> lesson_start(store::LibraryDb& db, std::int64_t book_id, NarrationMode mode,
                                                       std::int64_t page, std::optional<PageRange> scope,
                                                       Lookup lookup) {
    const std::vector<BookPage> pages = TRY(store::list_book_pages(db, book_id));
    const std::vector<BookSection> sections = TRY(store::list_book_sections(db, book_id));
    BookFacts facts(pages, sections);
    const std::vector<PageRange> units = TRY(units_of(db, facts, scope, mode));
    for (const PageRange& unit : units) {
        const bool placed = lookup == Lookup::Next ? unit.first >= page : unit.last >= page;
        if (!placed) continue;
        // A brief unit of exercise pages only has nothing to narrate.
        if (mode == NarrationMode::BriefPageV3 &&
            !facts.any_in(unit, [&](std::size_t i) { return facts.has_lesson_text(i); }))
            continue;
        return unit.first;
    }
    return std::nullopt;
}

}  // namespace

std::vector<PageRange> page_chunk_ranges(std::span<const BookPage> pages, std::optional<PageRange> scope) {
    BookFacts facts(pages, {});
    return chunk_ranges(facts, scope);
}

std::vector<PageRange> section_unit_ranges(std::span<const BookPage> pages, std::span<const BookSection> sections,
                                           std::optional<PageRange> scope) {
    BookFacts facts(pages, sections);
    return section_ranges(facts, scope);
}

std::vector<PageRange> split_ranges_by_language(std::span<const BookPage> pages, std::span<const PageRange> ranges) {
    BookFacts facts(pages, {});
    return split_by_language(facts, ranges);
}

std::vector<PageRange> lesson_page_ranges(std::span<const BookPage> pages, std::span<const BookSection> sections,
                                          std::optional<PageRange> scope, NarrationMode mode) {
    BookFacts facts(pages, sections);
    return page_ranges(facts, scope, mode);
}

base::Result<std::vector<PageRange>> lesson_units(store::LibraryDb& db, std::span<const BookPage> pages,
                                                  std::span<const BookSection> sections,
                                                  std::optional<PageRange> scope, NarrationMode mode) {
    BookFacts facts(pages, sections);
    return units_of(db, facts, scope, mode);
}

base::Result<std::optional<std::int64_t>> next_lesson_start(store::LibraryDb& db, std::int64_t book_id,
                                                            NarrationMode mode, std::int64_t page,
                                                            std::optional<PageRange> scope) {
    return lesson_start(db, book_id, mode, page, scope, Lookup::Next);
}

base::Result<std::optional<std::int64_t>> current_lesson_start(store::LibraryDb& db, std::int64_t book_id,
                                                               NarrationMode mode, std::int64_t page,
                                                               std::optional<PageRange> scope) {
    return lesson_start(db, book_id, mode, page, scope, Lookup::Current);
}

std::optional<std::string> guess_page_language(std::string_view text) {
    PageFacts facts;
    facts_memo().fill(text, facts, &PageFacts::language, guess_language);
    return *facts.language;
}

base::Result<std::string> stored_unit_end_key(store::LibraryDb& db, std::int64_t page_id, NarrationMode mode) {
    return unit_end_key(page_id, TRY(store::qualify_key_for_page(db, page_id, mode_id(mode))));
}

std::optional<std::int64_t> read_signed_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, which reaches the most negative value too.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

std::optional<BookPage> covering_script_page(store::LibraryDb& db, std::span<const BookPage> candidates,
                                             NarrationMode mode, std::int64_t target) {
    constexpr std::size_t examined = 10;
    const std::size_t stop = candidates.size() > examined ? candidates.size() - examined : 0;
    for (std::size_t i = candidates.size(); i > stop; --i) {
        const BookPage& page = candidates[i - 1];
        auto key = stored_unit_end_key(db, page.id, mode);
        if (!key) continue;
        auto stored = store::get_setting(db, *key);
        if (!stored || !*stored) continue;
        const std::optional<std::int64_t> end = read_signed_number(**stored);
        if (end && *end >= target) return page;
    }
    return std::nullopt;
}

namespace testing {

void forget_page_facts() { facts_memo().clear(); }

}  // namespace testing
}  // namespace narration
