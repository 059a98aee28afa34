// The speech-model manifest reader and the JSON of the models status and download progress.
#include "app/records/records.h"

namespace app {

using base::Result;
using base::json::field;
using base::json::Node;
using base::json::ObjectWriter;

// "platform" is the one key marked optional; the other nine take the default presence rule of
// read_struct.
Result<void> read_json(const Node& node, Asset& out) {
    return base::json::read_struct(
        node, "Asset",
        {field("id", out.id), field("label", out.label), field("detail", out.detail), field("url", out.url),
         field("sha256", out.sha256), field("bytes", out.bytes), field("kind", out.kind), field("dest", out.dest),
         field("check", out.check), field("platform", out.platform, base::json::Presence::KeyOptional)});
}

Result<void> read_json(const Node& node, Manifest& out) {
    return base::json::read_struct(node, "Manifest", {field("assets", out.assets)});
}

// Parses the text and hands the root to the Manifest reader above, whose "assets" entries are read
// as Asset records.
Result<Manifest> read_manifest(std::string_view text) { return base::json::read_text_as<Manifest>(text); }

void write_json(std::string& out, const ModelAssetStatus& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("label", r.label)
        .field("detail", r.detail)
        .field("bytes", r.bytes)
        .field("present", r.present)
        .end();
}

// Writes two pairs of counts, one plain and one overall, exactly as stored. Nothing is computed or
// compared here, so the code that fills the record must keep them consistent.
void write_json(std::string& out, const DownloadProgress& r) {
    ObjectWriter(out)
        .field("id", r.id)
        .field("phase", r.phase)
        .field("received", r.received)
        .field("total", r.total)
        .field("overall_received", r.overall_received)
        .field("overall_total", r.overall_total)
        .field("bytes_per_sec", r.bytes_per_sec)
        .end();
}

// "ready" and "missing_bytes" come from the record and are not worked out from "items"; a change
// to one has to be matched by whoever fills the others.
void write_json(std::string& out, const ModelsStatus& r) {
    ObjectWriter(out)
        .field("ready", r.ready)
        .field("total_bytes", r.total_bytes)
        .field("missing_bytes", r.missing_bytes)
        .field("items", r.items)
        .field("progress", r.progress)
        .field("running", r.running)
        .field("error", r.error)
        .field("dir", r.dir)
        .end();
}

}  // namespace app
