// The cloud sync records that travel beside the book snapshot.
#include "app/records/records.h"

namespace app {

using base::Result;
using base::json::field;
using base::json::Node;
using base::json::ObjectWriter;

// The keys written here are the ones read_json looks up below. Renaming one on a single side would
// stop a written entry from being read back.
void write_json(std::string& out, const CloudAudioEntry& r) {
    ObjectWriter(out)
        .field("page", r.page)
        .field("mode", r.mode)
        .field("sentence_index", r.sentence_index)
        .field("voice", r.voice)
        .field("sentence_hash", r.sentence_hash)
        .field("audio_hash", r.audio_hash)
        .end();
}

void write_json(std::string& out, const BookDigest& r) {
    ObjectWriter(out)
        .field("source_sha256", r.source_sha256)
        .field("title", r.title)
        .field("category", r.category)
        .field("format", r.format)
        .field("mode", r.mode)
        .field("page_count", r.page_count)
        .field("section_count", r.section_count)
        .field("lesson_count", r.lesson_count)
        .field("digest", r.digest)
        .field("source_available", r.source_available)
        .end();
}

// The size, part count and names go out as stored; nothing here checks num_parts against the
// length of part_names, so whoever fills the plan must keep them in step.
void write_json(std::string& out, const UploadPlan& r) {
    ObjectWriter(out)
        .field("total_size", r.total_size)
        .field("num_parts", r.num_parts)
        .field("part_names", r.part_names)
        .end();
}

// Binds each key to the member of out that it fills. A field added to the record needs an entry
// both here and in write_json.
Result<void> read_json(const Node& node, CloudAudioEntry& out) {
    return base::json::read_struct(node, "CloudAudioEntry",
                                   {field("page", out.page), field("mode", out.mode),
                                    field("sentence_index", out.sentence_index), field("voice", out.voice),
                                    field("sentence_hash", out.sentence_hash), field("audio_hash", out.audio_hash)});
}

// Takes a value that is already parsed, not text; read_value reaches the read_json overload above
// through the record type.
Result<CloudAudioEntry> decode_cloud_audio_entry_arg(const nlohmann::json& value) {
    return base::json::read_value<CloudAudioEntry>(value);
}

}  // namespace app
