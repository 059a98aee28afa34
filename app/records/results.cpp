// The JSON of the library, history, script, diagram, voice and device command results.
#include "app/records/records.h"

namespace app {

using base::json::ObjectWriter;

// The order of the chained calls fixes the key order in the text, so a new field belongs at the
// place it has in the struct. The four optional fields keep their key when empty: a book without a
// study date is written with `"last_studied_at":null`.
void write_json(std::string& out, const RecentBook& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("title", r.title)
        .field("mode", r.mode)
        .field("category", r.category)
        .field("imported_at", r.imported_at)
        .field("last_studied_at", r.last_studied_at)
        .field("source_sha256", r.source_sha256)
        .field("page_count", r.page_count)
        .field("overview", r.overview)
        .field("format", r.format)
        .end();
}

// A script for page 4 with no mode and one sentence "A." gives
// {"page":4,"mode":null,"sentences":["A."]}.
void write_json(std::string& out, const PageScript& r) {
    ObjectWriter(out).field("page", r.page).field("mode", r.mode).field("sentences", r.sentences).end();
}

void write_json(std::string& out, const PassageScript& r) {
    ObjectWriter(out).field("page", r.page).field("end_page", r.end_page).field("sentences", r.sentences).end();
}

void write_json(std::string& out, const PageDiagramItem& r) {
    ObjectWriter(out)
        .field("page", r.page)
        .field("source", r.source)
        .field("sentence_index", r.sentence_index)
        .field("anchor", r.anchor)
        .field("spec", r.spec)
        .end();
}

void write_json(std::string& out, const AnswerDiagramItem& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("page", r.page)
        .field("question", r.question)
        .field("answer", r.answer)
        .field("anchor", r.anchor)
        .field("spec", r.spec)
        .field("created_at", r.created_at)
        .end();
}

namespace {

// The fields both study histories share, in their order.
template <class Entry>
void write_study_fields(ObjectWriter& w, const Entry& r) {
    // Adds to an object the caller has already opened and leaves it open, so the caller can put
    // its own keys first and must call `end()` itself.
    w.field("category", r.category)
        .field("start_page", r.start_page)
        .field("end_page", r.end_page)
        .field("summary", r.summary)
        .field("completed_at", r.completed_at);
}

}  // namespace

void write_json(std::string& out, const StudyLogEntry& r) {
    // The writer needs a name here because the helper takes it by non-const reference, which a
    // temporary cannot bind to.
    ObjectWriter w(out);
    write_study_fields(w, r);
    w.end();
}

void write_json(std::string& out, const RecentStudyEntry& r) {
    ObjectWriter w(out);
    // These two keys must be written before the shared ones to match the declaration order of
    // `RecentStudyEntry`.
    w.field("book_id", r.book_id).field("title", r.title);
    write_study_fields(w, r);
    w.end();
}

// A default record gives {"page":0,"sentence_index":0,"sentence_text":null}.
void write_json(std::string& out, const BookProgress& r) {
    ObjectWriter(out)
        .field("page", r.page)
        .field("sentence_index", r.sentence_index)
        .field("sentence_text", r.sentence_text)
        .end();
}

void write_json(std::string& out, const SourcePage& r) {
    ObjectWriter(out).field("page", r.page).field("text", r.text).end();
}

void write_json(std::string& out, const VoiceOption& r) {
    ObjectWriter(out).field("id", r.id).field("label", r.label).end();
}

void write_json(std::string& out, const DeviceIdentity& r) {
    ObjectWriter(out)
        .field("device_id", r.device_id)
        .field("name", r.name)
        .field("os", r.os)
        .field("app_version", r.app_version)
        .end();
}

}  // namespace app
