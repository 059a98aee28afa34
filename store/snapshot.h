// snapshot.h: one book's study data as the snapshot (`SyncBook`) that moves between the learner's
// devices, its exact compact JSON, and the store operations around it: export of a book, merge of a
// snapshot from another device, and the resume script (the script at the reading position).
//
// A book is the same book on every device when its `source_sha256` is the same. The book digest is
// the SHA-256 of the written snapshot, so the writers' bytes are fixed: keys in declaration order,
// every field written (`null` when absent), no whitespace, the escapes of base/json.h.
//
// Threads: the records and their JSON are plain values and pure functions; the operations follow
// the LibraryDb rules of store.h (one thread at a time per connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/result.h"
#include "store/store.h"

namespace store {

// ---- Records ----------------------------------------------------------------------------------

struct SyncPage {
    std::int64_t ordinal = 0;  // page number, from 1
    std::string text;
    bool operator==(const SyncPage&) const = default;
};

// One outline entry: the same record as the store's outline rows.
using SyncSection = BookSection;

struct SyncScript {
    std::optional<std::string> language_preference;  // the sender's output-language setting
    std::uint32_t teaching_revision = 0;
    std::optional<std::int64_t> source_end;  // last page of the range the script was written for
    std::int64_t page_ordinal = 0;
    std::string mode;  // as stored: "deep", "deep@fr"
    std::string text;
    std::vector<std::string> sentences;
    std::string updated_at;  // SQLite time text; "" when the sender gave none
    bool operator==(const SyncScript&) const = default;
};

struct SyncPosition {
    std::int64_t page = 0;
    std::int64_t sentence_index = 0;
    std::string updated_at;
    bool operator==(const SyncPosition&) const = default;
};

struct SyncStudyLog {
    std::string id;  // derived from the other fields; names the entry across devices
    std::string category;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::string summary;
    std::string completed_at;  // "%Y-%m-%dT%H:%M:%SZ"
    bool operator==(const SyncStudyLog&) const = default;
};

struct SyncBook {
    std::string source_sha256;
    std::string title;
    std::string category;
    std::string format;  // "pdf" or "txt"
    std::optional<std::string> mode;
    std::optional<std::string> output_language;
    std::optional<std::string> source_language;
    std::optional<std::string> overview;
    bool overview_cached = false;
    std::vector<SyncPage> pages;
    std::vector<SyncSection> sections;
    std::vector<SyncScript> scripts;
    std::optional<SyncPosition> position;
    std::vector<std::int64_t> narrated_pages;
    std::vector<SyncStudyLog> history;
    bool operator==(const SyncBook&) const = default;
};

// Stored page rows as snapshot pages, in the same order; the row id is dropped.
std::vector<SyncPage> page_rows_to_items(const std::vector<BookPage>& rows);

// ---- JSON -------------------------------------------------------------------------------------

// Compact writers (never fail; invalid UTF-8 comes out as U+FFFD).
void write_json(std::string& out, const SyncPage& r);
void write_json(std::string& out, const SyncSection& r);
void write_json(std::string& out, const SyncScript& r);
void write_json(std::string& out, const SyncPosition& r);
void write_json(std::string& out, const SyncStudyLog& r);
void write_json(std::string& out, const SyncBook& r);
// The snapshot bytes that the book digest hashes, and a script as a command result.
std::string serialize_sync_book(const SyncBook& book);
std::string serialize_sync_script(const SyncScript& script);
// The script as a JSON value, for results assembled as values: written, its keys then come out in
// ascending byte order.
nlohmann::json sync_script_to_value(const SyncScript& script);

// Readers: object form (keys in any order, unknown keys ignored, defaults for the optional ones) or
// array form (values in field order). Errors are the front end's "invalid args" causes:
// "missing field `pages`", "invalid length 12, expected struct SyncBook with 15 elements", ...
base::Result<void> read_json(const base::json::Node& node, SyncPage& out);
base::Result<void> read_json(const base::json::Node& node, SyncSection& out);
base::Result<void> read_json(const base::json::Node& node, SyncScript& out);
base::Result<void> read_json(const base::json::Node& node, SyncPosition& out);
base::Result<void> read_json(const base::json::Node& node, SyncStudyLog& out);
base::Result<void> read_json(const base::json::Node& node, SyncBook& out);
// Command arguments, as the command layer hands them over.
base::Result<SyncBook> read_sync_book(const nlohmann::json& value);
base::Result<SyncScript> read_sync_script(const nlohmann::json& value);

// ---- Export and merge ---------------------------------------------------------------------------

// The snapshot of one book. Not read-only: scripts that read as refusals or are outdated teaching
// scripts are deleted (and left out), and an undetected source language may be detected and stored.
// Fails with "book is missing or has no source fingerprint"; text the library cannot read fails with
// an error naming the book, the column's problem as its cause.
Result<SyncBook> export_book_snapshot(LibraryDb& db, std::int64_t book_id);

// Brings a snapshot from another device into the library and answers the local book id. The book is
// created when no book has its source_sha256; pages, narrated pages and history are added, newer
// scripts and positions win by time, and a richer outline replaces the local one. Nothing local is
// deleted. The snapshot is checked first (a failure writes nothing and names the first problem:
// "invalid source fingerprint", "unsupported source format", "book has no pages", ...). The book
// data land in one transaction; the scripts follow in transactions of 25, each committed before the
// next, so a failure keeps what was merged before it and merging again completes the rest.
Result<std::int64_t> merge_book_snapshot(LibraryDb& db, const SyncBook& book,
                                         const std::filesystem::path& source_path);
// The same after proving that the file at source_path is the book's source (its SHA-256 equals the
// snapshot's source_sha256 exactly): "reading downloaded source" or "downloaded source does not
// match the book" when it is not.
Result<std::int64_t> merge_book_snapshot_with_source(LibraryDb& db, const SyncBook& book,
                                                     const std::filesystem::path& source_path);

// ---- Resume script ------------------------------------------------------------------------------

// The script of the page at the reading position in the book's mode (brief_page_v3 when unset);
// none without a position, a script, usable sentences, or when the script reads as a refusal.
Result<std::optional<SyncScript>> get_resume_script(LibraryDb& db, std::int64_t book_id);
// Stores a received resume script as the page's own script (with the current time), sets the book's
// mode and, when given, its output language and the script's source range, all in one transaction.
// Fails with "This explanation needs refreshing for the current teaching mode." for an outdated
// teaching script, "Invalid resume script" for one without sentences or reading as a refusal, and
// the no-row error for a page the book does not have.
Result<void> apply_resume_script(LibraryDb& db, std::int64_t book_id, const SyncScript& script);

}  // namespace store
