// The snapshot records' compact JSON and their readers.
#include "store/snapshot.h"

#include <nlohmann/json.hpp>

namespace store {

using base::json::field;
using base::json::Node;
using base::json::ObjectWriter;
using base::json::Presence;

// Rows are copied one for one and ordinals are kept as stored, not renumbered, so pages 1, 2, 5
// stay 1, 2, 5. The braces fill `SyncPage` by position, so the order of its members matters here.
std::vector<SyncPage> page_rows_to_items(const std::vector<BookPage>& rows) {
    std::vector<SyncPage> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back({row.ordinal, row.text});
    return items;
}

// ---- Writers ----------------------------------------------------------------------------------

void write_json(std::string& out, const SyncPage& r) {
    // The calls fix the byte order: page 3 with text `Hi` comes out as
    // `{"ordinal":3,"text":"Hi"}`. Reordering them changes the digest of a book whose content has
    // not changed.
    ObjectWriter(out).field("ordinal", r.ordinal).field("text", r.text).end();
}

// `SyncSection` is an alias of `BookSection`, so a field added to the store's record does not
// travel until it is added here and to the matching reader.
void write_json(std::string& out, const SyncSection& r) {
    ObjectWriter(out)
        .field("kind", r.kind)
        .field("title", r.title)
        .field("start_page", r.start_page)
        .field("end_page", r.end_page)
        .end();
}

// An unset `source_end` is written as `null`, while a `teaching_revision` of 0 is written as the
// number 0.
void write_json(std::string& out, const SyncScript& r) {
    ObjectWriter(out)
        .field("language_preference", r.language_preference)
        .field("teaching_revision", r.teaching_revision)
        .field("source_end", r.source_end)
        .field("page_ordinal", r.page_ordinal)
        .field("mode", r.mode)
        .field("text", r.text)
        .field("sentences", r.sentences)
        .field("updated_at", r.updated_at)
        .end();
}

void write_json(std::string& out, const SyncPosition& r) {
    ObjectWriter(out)
        .field("page", r.page)
        .field("sentence_index", r.sentence_index)
        .field("updated_at", r.updated_at)
        .end();
}

void write_json(std::string& out, const SyncStudyLog& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("category", r.category)
        .field("start_page", r.start_page)
        .field("end_page", r.end_page)
        .field("summary", r.summary)
        .field("completed_at", r.completed_at)
        .end();
}

// List elements are written in vector order, so the same pages or history in another order give
// other bytes and another digest. Whoever fills the book must keep the order stable.
void write_json(std::string& out, const SyncBook& r) {
    ObjectWriter(out)
        .field("source_sha256", r.source_sha256)
        .field("title", r.title)
        .field("category", r.category)
        .field("format", r.format)
        .field("mode", r.mode)
        .field("output_language", r.output_language)
        .field("source_language", r.source_language)
        .field("overview", r.overview)
        .field("overview_cached", r.overview_cached)
        .field("pages", r.pages)
        .field("sections", r.sections)
        .field("scripts", r.scripts)
        .field("position", r.position)
        .field("narrated_pages", r.narrated_pages)
        .field("history", r.history)
        .end();
}

namespace {

// The texts' sizes and a little for each record's keys: a snapshot runs to megabytes, and room made
// once spares the copies and fresh pages of a string that doubles its way there.
std::size_t written_size_estimate(const SyncBook& book) {
    // A script's eight keys with their quotes, colons, commas and braces take 118 bytes, which
    // leaves 42 for its short values and the delimiters of its text and list.
    constexpr std::size_t record_keys = 160;
    std::size_t size = 1024 + book.title.size() + (book.overview ? book.overview->size() : 0);
    // The fixed part of a page is 23 bytes with the comma after it, so 32 leaves room for a
    // nine-digit ordinal.
    for (const SyncPage& page : book.pages) size += page.text.size() + 32;
    for (const SyncSection& section : book.sections) size += section.title.size() + 80;
    for (const SyncScript& script : book.scripts) {
        size += script.text.size() + record_keys;
        // Two quotes and a comma: a sentence of 40 bytes counts as 43.
        for (const std::string& sentence : script.sentences) size += sentence.size() + 3;
    }
    for (const SyncStudyLog& entry : book.history) size += entry.summary.size() + entry.category.size() + record_keys;
    // Eleven digits and a comma for each page number, so 100 narrated pages add 1200 bytes.
    return size + 12 * book.narrated_pages.size();
}

}  // namespace

std::string serialize_sync_book(const SyncBook& book) {
    std::string out;
    // Escapes may still outgrow the estimate; the string then grows as usual.
    out.reserve(written_size_estimate(book));
    // The writer appends, so `out` must still be empty here. The reserve changes capacity only,
    // and a poor estimate cannot alter the bytes.
    write_json(out, book);
    return out;
}

std::string serialize_sync_script(const SyncScript& script) { return base::json::to_json(script); }

nlohmann::json sync_script_to_value(const SyncScript& script) {
    // Written by base::json, which repairs invalid UTF-8 as the compact writers do.
    nlohmann::json value = nlohmann::json::object();
    // Both arms are made JSON values so that an absent preference becomes JSON null. A bare
    // `nullptr` beside a `std::string` could be converted to a string instead.
    value["language_preference"] =
        script.language_preference ? nlohmann::json(*script.language_preference) : nlohmann::json(nullptr);
    value["teaching_revision"] = script.teaching_revision;
    // The test is for presence, not value: a stored 0 stays the number 0.
    value["source_end"] = script.source_end ? nlohmann::json(*script.source_end) : nlohmann::json(nullptr);
    value["page_ordinal"] = script.page_ordinal;
    value["mode"] = script.mode;
    value["text"] = script.text;
    value["sentences"] = script.sentences;
    value["updated_at"] = script.updated_at;
    return value;
}

// ---- Readers ----------------------------------------------------------------------------------

base::Result<void> read_json(const Node& node, SyncPage& out) {
    // The list order is the array form's order, so `[3,"Hi"]` gives ordinal 3 and text `Hi`. It
    // has to match the writer's order.
    return base::json::read_struct(node, "SyncPage", {field("ordinal", out.ordinal), field("text", out.text)});
}

base::Result<void> read_json(const Node& node, SyncSection& out) {
    return base::json::read_struct(node, "SyncSection",
                                   {field("kind", out.kind), field("title", out.title),
                                    field("start_page", out.start_page), field("end_page", out.end_page)});
}

// Only four fields are required. An object with just `page_ordinal`, `mode`, `text` and
// `sentences` reads with revision 0, no language preference, no source end and an empty
// `updated_at`.
base::Result<void> read_json(const Node& node, SyncScript& out) {
    return base::json::read_struct(
        node, "SyncScript",
        {field("language_preference", out.language_preference, Presence::Default),
         field("teaching_revision", out.teaching_revision, Presence::Default),
         field("source_end", out.source_end, Presence::Default), field("page_ordinal", out.page_ordinal),
         field("mode", out.mode), field("text", out.text), field("sentences", out.sentences),
         field("updated_at", out.updated_at, Presence::Default)});
}

// Unlike a script's, a position's `updated_at` is required, and merging picks the newer position
// by time.
base::Result<void> read_json(const Node& node, SyncPosition& out) {
    return base::json::read_struct(
        node, "SyncPosition",
        {field("page", out.page), field("sentence_index", out.sentence_index), field("updated_at", out.updated_at)});
}

// The `id` is taken as sent and not derived again from the other fields here.
base::Result<void> read_json(const Node& node, SyncStudyLog& out) {
    return base::json::read_struct(
        node, "SyncStudyLog",
        {field("id", out.id), field("category", out.category), field("start_page", out.start_page),
         field("end_page", out.end_page), field("summary", out.summary), field("completed_at", out.completed_at)});
}

// `KeyOptional` lets an object omit the key, but the array form still needs the value's place:
// twelve values end at `scripts`, and the missing `position` gives "invalid length 12".
base::Result<void> read_json(const Node& node, SyncBook& out) {
    return base::json::read_struct(
        node, "SyncBook",
        {field("source_sha256", out.source_sha256), field("title", out.title), field("category", out.category),
         field("format", out.format), field("mode", out.mode, Presence::KeyOptional),
         field("output_language", out.output_language, Presence::Default),
         field("source_language", out.source_language, Presence::Default),
         field("overview", out.overview, Presence::KeyOptional),
         field("overview_cached", out.overview_cached, Presence::Default), field("pages", out.pages),
         field("sections", out.sections), field("scripts", out.scripts),
         field("position", out.position, Presence::KeyOptional),
         field("narrated_pages", out.narrated_pages, Presence::Default),
         field("history", out.history, Presence::Default)});
}

// This settles only the shape and types. A `format` of "doc" is still a string and passes here;
// `merge_book_snapshot` is what rejects unsupported formats, bad fingerprints and books without
// pages.
base::Result<SyncBook> read_sync_book(const nlohmann::json& value) { return base::json::read_value<SyncBook>(value); }

base::Result<SyncScript> read_sync_script(const nlohmann::json& value) {
    return base::json::read_value<SyncScript>(value);
}

}  // namespace store
