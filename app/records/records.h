// records.h: the records that cross the command boundary to the front end, and their exact JSON.
// Runtime events (`UiEvent`), command results, practice records, the speech-model manifest and the
// download and status records. Every writer appends compact JSON (base/json.h) with the fields in
// declaration order and `null` for an absent value; readers answer the front end's "invalid args"
// causes ("missing field `page`", ...). Plain values; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace app {

// ---- Runtime events ---------------------------------------------------------------------------

// One variant per front-end event; the struct name is the event's tag.
namespace ui_event {
struct ChooseMode {
    std::int64_t book_id = 0;
    std::string title;
};
struct TranscriptPartial {
    std::uint64_t turn = 0;
    std::string text;
};
struct TranscriptFinal {
    std::uint64_t turn = 0;
    std::string text;
};
struct QuizTranscript {
    std::string text;
};
struct QuizListening {};
struct KnowledgeCheck {
    std::int64_t book = 0;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::optional<std::int64_t> next_page;
};
struct ExerciseOffer {
    std::int64_t book = 0;
    std::int64_t page = 0;
    std::optional<std::int64_t> next_page;
};
struct ExerciseChoice {
    std::int64_t book = 0;
    std::int64_t page = 0;
    std::optional<std::int64_t> next_page;
    bool accept = false;
};
struct QuizSpeechFinished {
    std::uint64_t speech_id = 0;
};
struct QuizSpeechFailed {
    std::uint64_t speech_id = 0;
    std::string error;
};
struct QuizInputError {
    std::string text;  // written bare: {"QuizInputError":"..."}
};
struct Progress {
    std::string phase;
    bool active = false;
};
struct PageSentenceStarted {
    std::int64_t book = 0;
    std::int64_t page = 0;
    std::uint32_t sentence_index = 0;
    std::string text;
};
struct AnswerChunk {
    std::string text;  // written bare
};
struct Diagram {
    std::int64_t book = 0;
    std::int64_t page = 0;
    std::int64_t id = 0;
    std::string question;
    std::string answer;
    std::optional<std::string> anchor;
    nlohmann::json spec;  // the DiagramSpec object
};
struct PageDone {
    std::int64_t book = 0;
    std::int64_t page = 0;
};
struct StoryFinished {
    std::int64_t book = 0;
    std::int64_t page = 0;
};
struct NavCommand {
    std::string text;
};
struct SaveSpokenNote {
    std::string text;
};
struct Notice {
    std::string text;  // written bare
};
struct Error {
    std::string text;  // written bare
};
struct State {
    std::string text;  // written bare: the controller state's debug text
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::ChooseMode, ui_event::TranscriptPartial, ui_event::TranscriptFinal,
                             ui_event::QuizTranscript, ui_event::QuizListening, ui_event::KnowledgeCheck,
                             ui_event::ExerciseOffer, ui_event::ExerciseChoice, ui_event::QuizSpeechFinished,
                             ui_event::QuizSpeechFailed, ui_event::QuizInputError, ui_event::Progress,
                             ui_event::PageSentenceStarted, ui_event::AnswerChunk, ui_event::Diagram,
                             ui_event::PageDone, ui_event::StoryFinished, ui_event::NavCommand,
                             ui_event::SaveSpokenNote, ui_event::Notice, ui_event::Error, ui_event::State>;

std::string_view ui_event_tag(const UiEvent& event);
// `"QuizListening"`, `{"Notice":"..."}` or `{"PageDone":{"book":4,"page":12}}`.
void serialize_ui_event(std::string& out, const UiEvent& event);
// The answer of `runtime_tick`: the events as one JSON array, in queue order.
std::string serialize_ui_events(std::span<const UiEvent> events);

// ---- Command results ------------------------------------------------------------------------

struct RecentBook {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> mode;
    std::string category;
    std::string imported_at;
    std::optional<std::string> last_studied_at;
    std::optional<std::string> source_sha256;
    std::int64_t page_count = 0;
    std::optional<std::string> overview;
    std::string format;  // of the source: "pdf" or "txt"
};

struct PageScript {
    std::int64_t page = 0;
    std::optional<std::string> mode;
    std::vector<std::string> sentences;
};

struct PassageScript {
    std::int64_t page = 0;      // where the script is stored
    std::int64_t end_page = 0;  // the last page it covers
    std::vector<std::string> sentences;
};

struct PageDiagramItem {
    std::int64_t page = 0;
    std::string source;
    std::optional<std::int64_t> sentence_index;
    std::optional<std::string> anchor;
    nlohmann::json spec;
};

struct AnswerDiagramItem {
    std::int64_t id = 0;
    std::int64_t page = 0;
    std::string question;
    std::string answer;
    std::optional<std::string> anchor;
    nlohmann::json spec;
    std::string created_at;
};

struct StudyLogEntry {
    std::string category;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::string summary;
    std::string completed_at;
};

struct RecentStudyEntry {
    std::int64_t book_id = 0;
    std::string title;
    std::string category;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::string summary;
    std::string completed_at;
};

struct BookProgress {
    std::int64_t page = 0;
    std::int64_t sentence_index = 0;
    std::optional<std::string> sentence_text;
};

struct SourcePage {
    std::int64_t page = 0;
    std::string text;
};

struct VoiceOption {
    std::string id;
    std::string label;
};

struct DeviceIdentity {
    std::string device_id;
    std::string name;
    std::string os;
    std::string app_version;
};

void write_json(std::string& out, const RecentBook& r);
void write_json(std::string& out, const PageScript& r);
void write_json(std::string& out, const PassageScript& r);
void write_json(std::string& out, const PageDiagramItem& r);
void write_json(std::string& out, const AnswerDiagramItem& r);
void write_json(std::string& out, const StudyLogEntry& r);
void write_json(std::string& out, const RecentStudyEntry& r);
void write_json(std::string& out, const BookProgress& r);
void write_json(std::string& out, const SourcePage& r);
void write_json(std::string& out, const VoiceOption& r);
void write_json(std::string& out, const DeviceIdentity& r);

// ---- Practice records -----------------------------------------------------------------------

struct QuizQuestion {
    std::string question;
    std::vector<std::string> choices;
    std::uint64_t answer = 0;  // 0-based index into choices
    std::string explanation;
    std::int64_t page = 0;
};

struct QuizPageRange {
    std::int64_t start = 0;  // 1-based, inclusive
    std::int64_t end = 0;
    friend bool operator==(const QuizPageRange&, const QuizPageRange&) = default;
};

struct InterviewQuestion {
    std::string question;
    std::string model_answer;
    std::string layman_explanation;
    std::string analogy;
    std::vector<std::string> key_points;
    std::vector<std::string> technologies;
    std::string code_example;
    std::vector<std::string> diagram_steps;
    std::int64_t page = 0;  // 0 when there is no source page
};

struct ResumeAnalysis {
    std::string role;
    std::string seniority;
    std::vector<std::string> technologies;
    std::vector<std::string> qualifications;
    std::string summary;
};

struct InterviewFeedback {
    std::uint8_t score = 0;
    std::string feedback;
};

struct Figure {
    std::int64_t page = 0;
    std::uint64_t index = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string src;
    std::string file;
    std::optional<std::string> caption;
    std::optional<std::string> credit;
    std::optional<std::string> license;
    std::optional<std::string> link;
};

void write_json(std::string& out, const QuizQuestion& r);
void write_json(std::string& out, const QuizPageRange& r);
void write_json(std::string& out, const InterviewQuestion& r);
void write_json(std::string& out, const ResumeAnalysis& r);
void write_json(std::string& out, const InterviewFeedback& r);
void write_json(std::string& out, const Figure& r);

// Record readers over a Node: object or array form, for composing argument readers.
base::Result<void> read_json(const base::json::Node& node, QuizQuestion& out);
base::Result<void> read_json(const base::json::Node& node, QuizPageRange& out);
base::Result<void> read_json(const base::json::Node& node, InterviewQuestion& out);
base::Result<void> read_json(const base::json::Node& node, ResumeAnalysis& out);
base::Result<void> read_json(const base::json::Node& node, InterviewFeedback& out);

// Practice records from whole JSON texts (model replies): exactly one value, white space around it at
// most. Every key a record knows is read strictly, except the loose fields of `InterviewQuestion`;
// other keys are skipped. No range is checked here (a score of 255 reads). The error names where
// reading stopped: "missing field `explanation` at line 1 column 80".
base::Result<std::vector<QuizQuestion>> quiz_questions_from_json(std::string_view text);
base::Result<std::vector<InterviewQuestion>> interview_questions_from_json(std::string_view text);
base::Result<InterviewQuestion> interview_question_from_json(std::string_view text);
base::Result<ResumeAnalysis> resume_analysis_from_json(std::string_view text);
base::Result<InterviewFeedback> feedback_from_json(std::string_view text);

// Command arguments, as the command layer hands them over.
base::Result<QuizQuestion> read_quiz_question(const nlohmann::json& value);
base::Result<InterviewQuestion> read_interview_question(const nlohmann::json& value);
base::Result<std::vector<QuizPageRange>> read_quiz_page_ranges(const nlohmann::json& value);

// The stored list of ranges. No list when there is no text or it does not read: one JSON array,
// keys in text order, a repeated key refused, nesting of at most 127 in what is read.
std::optional<std::vector<QuizPageRange>> parse_ranges_json(std::optional<std::string_view> text);
// The same read with its error text, as the other practice texts are read.
base::Result<std::vector<QuizPageRange>> read_ranges_text(std::string_view text);

// ---- Speech-model manifest and download records -----------------------------------------------

struct Asset {
    std::string id;
    std::string label;
    std::string detail;
    std::string url;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string kind;
    std::string dest;   // inside the model folder
    std::string check;  // whose presence shows the asset is installed
    std::optional<std::string> platform;
};

struct Manifest {
    std::vector<Asset> assets;
};

struct ModelAssetStatus {
    std::string id;
    std::string label;
    std::string detail;
    std::uint64_t bytes = 0;
    bool present = false;
};

struct DownloadProgress {
    std::string id;
    std::string phase;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::uint64_t overall_received = 0;
    std::uint64_t overall_total = 0;
    std::uint64_t bytes_per_sec = 0;
};

struct ModelsStatus {
    bool ready = false;
    std::uint64_t total_bytes = 0;
    std::uint64_t missing_bytes = 0;
    std::vector<ModelAssetStatus> items;
    std::optional<DownloadProgress> progress;
    bool running = false;
    std::optional<std::string> error;
    std::string dir;
};

base::Result<void> read_json(const base::json::Node& node, Asset& out);
base::Result<void> read_json(const base::json::Node& node, Manifest& out);
// The embedded manifest text: keys in text order, repeated keys refused, unknown keys skipped.
base::Result<Manifest> read_manifest(std::string_view text);

void write_json(std::string& out, const ModelAssetStatus& r);
void write_json(std::string& out, const DownloadProgress& r);
void write_json(std::string& out, const ModelsStatus& r);

// ---- Cloud sync records ------------------------------------------------------------------------
//
// The snapshot itself (`SyncBook` and its parts) lives with the store, which builds and merges it:
// store/snapshot.h.

struct CloudAudioEntry {
    std::int64_t page = 0;
    std::string mode;
    std::int64_t sentence_index = 0;
    std::string voice;
    std::string sentence_hash;
    std::string audio_hash;
    friend bool operator==(const CloudAudioEntry&, const CloudAudioEntry&) = default;
};

// The answer of `cloud_book_digest`; written only.
struct BookDigest {
    std::string source_sha256;
    std::string title;
    std::string category;
    std::string format;
    std::optional<std::string> mode;
    std::uint64_t page_count = 0;
    std::uint64_t section_count = 0;
    std::uint64_t lesson_count = 0;  // sections of kind exactly "lesson"
    std::string digest;              // lower-case hex SHA-256 of the written snapshot
    bool source_available = false;
};

// The answer of `cloud_prepare_upload`; written only.
struct UploadPlan {
    std::uint64_t total_size = 0;
    std::uint64_t num_parts = 0;
    std::vector<std::string> part_names;
};

void write_json(std::string& out, const CloudAudioEntry& r);
void write_json(std::string& out, const BookDigest& r);
void write_json(std::string& out, const UploadPlan& r);
base::Result<void> read_json(const base::json::Node& node, CloudAudioEntry& out);
// The command argument `entry`: an object with the six keys or an array of the six values.
base::Result<CloudAudioEntry> decode_cloud_audio_entry_arg(const nlohmann::json& value);

// ---- Figure readers ----------------------------------------------------------------------------

// Position of a key among the `Figure` keys the readers match ("page", "index", "width", "height",
// "file", "caption", "credit", "license", "link"); none for "src" and every other key.
std::optional<std::size_t> figure_field_index(std::string_view key);
// One `Figure` object: "page", "index", "width", "height" and "file" required, the four texts absent
// or null for none, other keys ignored (so `src` stays empty). Anything but an object is refused.
base::Result<Figure> deserialize_figure(const base::json::Node& node);
// A whole text holding one array of figures, white space after it at most (the page-figure cache).
base::Result<std::vector<Figure>> figures_from_json(std::string_view text);
// A whole text holding one figure or null (the web-figure cache).
base::Result<std::optional<Figure>> figure_option_from_json(std::string_view text);

}  // namespace app
