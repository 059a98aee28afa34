/*
 * Builds the shared narration context and carries out cancelling, pausing, progress marks and page
 * claims on it. Cancelling and pausing both raise the flags of in-flight requests, but only
 * cancelling advances the generation, which also frees threads sleeping out a pause. Claims work
 * apart from that: a claimer blocks on the claim set's condition variable until the claim holding
 * an equal key is destroyed.
 */
#include "runtime/narration/context.h"

#include <thread>
#include <utility>

namespace narration {

std::size_t ClaimKeyHash::operator()(const ClaimKey& key) const noexcept {
    const std::size_t page = std::hash<std::int64_t>{}(key.page_id);
    return page ^ (std::hash<std::string>{}(key.tag) + 0x9e3779b97f4a7c15ULL + (page << 6) + (page >> 2));
}

std::shared_ptr<NarrationContext> new_narration_context(NarrationLocations locations,
                                                        std::shared_ptr<tts::TtsEngine> tts,
                                                        std::shared_ptr<audio::AudioOutput> audio,
                                                        std::shared_ptr<llm::LlmClient> llm) {
    auto context = std::make_shared<NarrationContext>();
    context->locations = std::move(locations);
    context->tts = std::move(tts);
    context->audio = std::move(audio);
    context->llm = std::move(llm);
    return context;
}

std::optional<std::filesystem::path> web_figure_folder(const NarrationContext& context) {
    if (!context.locations.data_folder) return std::nullopt;
    return *context.locations.data_folder / "figures" / "web";
}

std::chrono::steady_clock::time_point monotonic_now(const NarrationContext& context) {
    return context.monotonic_clock ? context.monotonic_clock() : std::chrono::steady_clock::now();
}

std::uint64_t cancel_narration_work(NarrationContext& context) {
    // Held to the end, so queueing that takes this lock sees either the state before the cancel or
    // all of it.
    std::lock_guard queue(context.queue_mutex);
    std::uint64_t next = 0;
    {
        // The generation moves on under the in-flight lock, where requests register: a request of the
        // old generation is either raised here or refused there.
        std::lock_guard lock(context.in_flight_mutex);
        for (const llm::CancelFlag& flag : context.in_flight)
            if (flag) flag->store(true);
        // fetch_add answers the old value, hence the + 1: from generation 4, both the stored and
        // the returned value are 5.
        next = context.generation.fetch_add(1) + 1;
    }
    context.paused.store(false);
    {
        std::lock_guard lock(context.pending_mutex);
        context.pending_page.reset();
    }
    {
        std::lock_guard lock(context.streaming_mutex);
        context.streaming_page.reset();
    }
    return next;
}

void clear_pending_preparation(NarrationContext& context) {
    {
        // The inner scope frees this lock before the pending-page lock is taken, as the two must
        // not be held together.
        std::lock_guard lock(context.playback_mutex);
        context.playback.clear();
    }
    std::lock_guard lock(context.pending_mutex);
    context.pending_page.reset();
}

void set_requests_paused(NarrationContext& context, bool paused) {
    std::lock_guard lock(context.in_flight_mutex);
    // Stored under the lock that guards the list, so a request registering under it either sees
    // the pause or is already listed and gets its flag raised below.
    context.paused.store(paused);
    if (!paused) return;
    for (const llm::CancelFlag& flag : context.in_flight)
        if (flag) flag->store(true);
}

void wait_while_paused(const NarrationContext& context) {
    // Taken once on entry, so a waiter still leaves when a cancel is quickly followed by a new
    // pause. The return does not tell which condition ended the wait.
    const std::uint64_t generation = context.generation.load();
    while (context.paused.load() && context.generation.load() == generation)
        std::this_thread::sleep_for(pause_step);
}

void mark_pending_started(NarrationContext& context) {
    std::lock_guard lock(context.pending_mutex);
    if (context.pending_page) context.pending_page->queued_at = monotonic_now(context);
}

bool has_pending_page(NarrationContext& context) {
    std::lock_guard lock(context.pending_mutex);
    return context.pending_page.has_value();
}

void append_debug_log(const NarrationContext& context, std::string_view message, const WallClock& clock) noexcept {
    append_debug_log(context.locations.audio_root, message, clock);
}

// Nulling the source's context leaves one owner, so the key is erased once.
Claim::Claim(Claim&& other) noexcept
    : m_context(std::exchange(other.m_context, nullptr)), m_key(std::move(other.m_key)) {}

Claim::~Claim() {
    if (m_context == nullptr) return;
    ClaimSet& claims = m_context->claims;
    {
        std::lock_guard lock(claims.mutex);
        claims.keys.erase(m_key);
    }
    // Waiters for different keys share this condition variable; waking just one could pick a
    // thread whose key is still held.
    claims.released.notify_all();
}

Claim claim_page_generation(NarrationContext& context, ClaimKey key) {
    using namespace std::chrono_literals;
    ClaimSet& claims = context.claims;
    std::unique_lock lock(claims.mutex);
    // A thread already holding an equal claim would wait here for itself without end.
    if (claims.keys.contains(key)) {
        ++claims.waiting;
        // The time-out re-checks even when a wake-up is missed.
        while (claims.keys.contains(key)) claims.released.wait_for(lock, 200ms);
        --claims.waiting;
    }
    // The wait returns with the lock held again, so no other claimer can slip in between the last
    // check and this insert. The set gets a copy because the claim needs the key to erase it
    // later.
    claims.keys.insert(key);
    return Claim(context, std::move(key));
}

}  // namespace narration
