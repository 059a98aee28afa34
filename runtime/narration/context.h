// context.h: the narration state one study runtime shares with its preparation, playback and
// synthesis threads, and the generation claims that keep two threads from writing one page's
// script at once.
//
// Threads: the context is created once per runtime and shared by std::shared_ptr; any thread may
// use it. Each mutable part names the lock that guards it. Lock order: the queue lock before the
// in-flight, pending-page and playback-map locks, which are never held two at a time; the
// streaming-page lock and the claim lock are taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "llm/llm.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/narration_log.h"

namespace tts {
struct TtsEngine;
}
namespace audio {
class AudioOutput;
}

namespace narration {

// One clip queued on the narration lane: which sentence it speaks.
struct QueuedSentence {
    std::int64_t book_id = 0;
    std::int64_t page_id = 0;         // the page whose ordinal the controller looks up
    std::int64_t script_page_id = 0;  // the page whose script holds the sentence
    std::uint32_t sentence_index = 0;
    std::int64_t page_ordinal = 0;
    bool last_of_page = false;  // the last sentence of a complete script
    bool operator==(const QueuedSentence&) const = default;
};

// The page whose narration waits for more sentence audio; also the cursor queueing advances.
struct PendingPage {
    std::optional<std::uint64_t> last_clip;  // none until the first clip is queued
    std::string page_text;
    std::int64_t page_id = 0;
    std::int64_t page_ordinal = 0;
    std::chrono::steady_clock::time_point queued_at;  // the last progress
    std::uint64_t generation = 0;
    std::int64_t book_id = 0;
    std::size_t next_index = 0;  // the next sentence to queue
    NarrationMode mode = NarrationMode::BriefPageV3;
};

// The page whose script is streaming from the model: the sentences finished so far.
struct StreamingPage {
    std::vector<std::string> sentences;
    std::string mode;  // the mode id
    std::int64_t page_id = 0;
    bool finished = false;  // the whole script has arrived (or the request failed)
    bool operator==(const StreamingPage&) const = default;
};

// Claims are keyed by page id and a tag the caller chooses: the mode id for page scripts and brief
// sections, the mode id, "#" and a number for the story path.
struct ClaimKey {
    std::int64_t page_id = 0;
    std::string tag;
    bool operator==(const ClaimKey&) const = default;
};

struct ClaimKeyHash {
    std::size_t operator()(const ClaimKey& key) const noexcept;
};

struct ClaimSet {
    std::mutex mutex;
    std::condition_variable released;  // on `mutex`
    std::unordered_set<ClaimKey, ClaimKeyHash> keys;  // guarded by `mutex`
    std::size_t waiting = 0;                          // claimers blocked on an equal key; guarded by `mutex`
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// How long waiting work sleeps between looks at the paused flag.
inline constexpr std::chrono::milliseconds pause_step{80};

// The clock of the pending page's progress and give-up time. Empty: std::chrono::steady_clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Where the runtime keeps its files.
struct NarrationLocations {
    std::filesystem::path library;  // the library database file; threads open their own connection to it
    std::filesystem::path audio_root;  // the "audio" folder of the data folder: cached sentence clips
    std::optional<std::filesystem::path> data_folder;  // its "figures/web" folder holds web figures
};

struct NarrationContext {
    // Set at creation and never changed.
    NarrationLocations locations;
    std::shared_ptr<tts::TtsEngine> tts;
    std::shared_ptr<audio::AudioOutput> audio;
    std::shared_ptr<llm::LlmClient> llm;

    // True while the background page recognition thread runs; at most one runs at a time.
    SharedFlag recognition_running = std::make_shared<std::atomic<bool>>(false);

    // One cancel flag per model request running under this context.
    std::mutex in_flight_mutex;
    std::vector<llm::CancelFlag> in_flight;  // guarded by in_flight_mutex
    // Model requests are held back while set; written under in_flight_mutex, read without it.
    std::atomic<bool> paused{false};
    // Work started under an older value stops. Only cancelling narration work advances it, under the
    // queue lock; readers take it without a lock.
    std::atomic<std::uint64_t> generation{0};

    // Guards no data: serialises queueing of sentence audio, its generation check and the cancel.
    std::mutex queue_mutex;

    std::mutex playback_mutex;
    std::unordered_map<std::uint64_t, QueuedSentence> playback;  // clip id to sentence; guarded by playback_mutex
    // A clip can start, and even end, between its enqueue and the record of its sentence above. While
    // a clip is being recorded, the events of clips not found are kept for the next collection.
    struct EarlyClipEvent {
        std::uint64_t clip_id = 0;
        bool finished = false;  // else started
    };
    std::uint32_t clips_being_recorded = 0;        // guarded by playback_mutex
    std::vector<EarlyClipEvent> early_clip_events;  // guarded by playback_mutex

    std::mutex pending_mutex;
    std::optional<PendingPage> pending_page;  // guarded by pending_mutex

    std::mutex streaming_mutex;
    std::optional<StreamingPage> streaming_page;  // guarded by streaming_mutex

    ClaimSet claims;

    // Set before the context is shared and never changed; tests put a clock of their own here.
    MonotonicClock monotonic_clock;
};

// The runtime's context, as its start creates it: the given parts, everything else empty, clear or 0.
std::shared_ptr<NarrationContext> new_narration_context(NarrationLocations locations,
                                                        std::shared_ptr<tts::TtsEngine> tts,
                                                        std::shared_ptr<audio::AudioOutput> audio,
                                                        std::shared_ptr<llm::LlmClient> llm);

// The folder of cached web figures: "figures/web" in the data folder; none without a data folder.
std::optional<std::filesystem::path> web_figure_folder(const NarrationContext& context);

// Now, by the context's monotonic clock.
std::chrono::steady_clock::time_point monotonic_now(const NarrationContext& context);

// Abandons all narration work: under the queue lock, raises every registered request's cancel flag
// and advances the generation (both under the in-flight lock), clears the paused flag and empties the
// pending-page and streaming-page slots. Answers the new generation. No clip of an older generation is
// queued once it returns, and no request of an older generation registers.
std::uint64_t cancel_narration_work(NarrationContext& context);

// Empties the playback map, then the pending-page slot: nothing queued so far is reported as a
// sentence of a page any more, and no page waits for its audio.
void clear_pending_preparation(NarrationContext& context);

// Holds model requests back (true) or lets them go again (false). Pausing also raises the cancel flag
// of every registered request; those flags stay registered, their requests end cancelled and are
// made again after the pause.
void set_requests_paused(NarrationContext& context, bool paused);

// Sleeps 80 ms at a time while requests are held back, ending early once the generation moves on.
void wait_while_paused(const NarrationContext& context);

// The pending page made progress now: its give-up time starts again. Nothing without a pending page.
void mark_pending_started(NarrationContext& context);

// Whether a page waits for more of its sentence audio.
bool has_pending_page(NarrationContext& context);

// The narration log beside the context's audio root.
void append_debug_log(const NarrationContext& context, std::string_view message, const WallClock& clock = {}) noexcept;

// ---- Generation claims ----

// Holds its key in the context's claim set for as long as it lives; ending it, on any path, releases
// the key and wakes the threads waiting for it. The context must outlive the claim.
class Claim {
public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    const ClaimKey& key() const { return m_key; }

private:
    friend Claim claim_page_generation(NarrationContext& context, ClaimKey key);
    Claim(NarrationContext& context, ClaimKey key) : m_context(&context), m_key(std::move(key)) {}

    NarrationContext* m_context;  // null once moved from
    ClaimKey m_key;
};

// Blocks until no other claim holds an equal key, then takes it. A release wakes the waiters; they
// also look again every 200 ms on their own. There is no overall time limit.
Claim claim_page_generation(NarrationContext& context, ClaimKey key);

}  // namespace narration
