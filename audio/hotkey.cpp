/*
 * Turns key events of one or two talk keys into Pressed and Released events for the runtime. The
 * hook thread reaches the shared state through a global slot, a poller thread watches a single
 * talk key beside it, and the control calls may change the same state. Whoever flips the held flag
 * owns that change, so a press seen by several sources is reported once. Events leave through a
 * lock-free queue. The state must outlive both threads, so they are joined before it goes.
 */
#include "audio/audio.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/detail/mpmc_queue.h"

namespace audio {

// Stored and incoming keys both pass through here, so either side of a modifier matches. Folding
// twice does no harm: 161 becomes 16, and 16 stays 16.
std::uint32_t fold_key(std::uint32_t key) noexcept {
    switch (key) {
        case 160:
        case 161: return 16;  // Shift
        case 162:
        case 163: return 17;  // Ctrl
        case 164:
        case 165: return 18;  // Alt
        default: return key;
    }
}

namespace detail {

// Room for far more presses than anyone makes between two ticks; a full queue drops the event
// rather than make the hook thread wait or allocate.
inline constexpr std::size_t hotkey_event_capacity = 1024;

struct HotkeyHookState {
    std::shared_ptr<MpmcQueue<HotkeyEvent>> events;
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<std::atomic<std::uint8_t>> enabled;
    std::shared_ptr<std::atomic<std::uint64_t>> mute_token;
    std::atomic<std::uint32_t> key1{0};
    // 0 means there is no second key, and key 1 alone starts the talk state.
    std::atomic<std::uint32_t> key2{0};
    std::atomic<std::uint8_t> key1_down{0};
    std::atomic<std::uint8_t> key2_down{0};
    // The talk state. Changed only by exchange or compare-and-swap, so Pressed and Released alternate
    // whichever thread sees the key first.
    std::atomic<std::uint8_t> held{0};

    bool is_enabled() const noexcept { return enabled->load(std::memory_order_relaxed) != 0; }
    void send(HotkeyEvent event) noexcept { events->try_push(event); }
    // Narration goes quiet before the runtime has even seen the press.
    void press() noexcept {
        if (output) output->mute_output(mute_token->load(std::memory_order_relaxed));
        send(HotkeyEvent::Pressed);
    }
};

}  // namespace detail

namespace {

using detail::HotkeyHookState;

// The one hook of the process. Claimed by compare-and-swap, released by exchange.
std::atomic<HotkeyHookState*> g_hook_slot{nullptr};

class SlotHook final : public KeyHook {
public:
    // With talk keys 17 and 32, pressing 17 sets its flag and passes on; pressing 32 then
    // completes the pair, sends Pressed and is swallowed. Releasing either one sends Released and
    // is swallowed; the release of the other finds held at 0 and passes on.
    KeyVerdict on_key(std::uint32_t raw_key, KeyAction action) noexcept override {
        HotkeyHookState* state = g_hook_slot.load(std::memory_order_acquire);
        if (!state) return KeyVerdict::PassOn;
        const std::uint32_t key = fold_key(raw_key);
        const std::uint32_t key2 = state->key2.load(std::memory_order_relaxed);
        std::atomic<std::uint8_t>* down = nullptr;
        if (key == state->key1.load(std::memory_order_relaxed))
            down = &state->key1_down;
        else if (key2 != 0 && key == key2)
            down = &state->key2_down;
        else
            return KeyVerdict::PassOn;

        // Does not ask is_enabled, so a hold begun before the hotkey was disabled still ends with
        // Released.
        if (action == KeyAction::Up) {
            down->store(0, std::memory_order_relaxed);
            if (state->held.exchange(0, std::memory_order_acq_rel) == 0) return KeyVerdict::PassOn;
            state->send(HotkeyEvent::Released);
            return KeyVerdict::Swallow;
        }
        // A repeat never starts the talk state, even if the hotkey was enabled meanwhile; it is
        // swallowed only while that state is held.
        if (down->exchange(1, std::memory_order_acq_rel) != 0)  // auto-repeat
            return state->held.load(std::memory_order_acquire) != 0 ? KeyVerdict::Swallow : KeyVerdict::PassOn;
        const bool complete = state->key1_down.load(std::memory_order_acquire) != 0 &&
                              (key2 == 0 || state->key2_down.load(std::memory_order_acquire) != 0);
        if (!complete || !state->is_enabled()) return KeyVerdict::PassOn;
        // Held may already be 1 when the poller or the front end came first; the press is then
        // swallowed but not reported again.
        if (state->held.exchange(1, std::memory_order_acq_rel) == 0) state->press();
        return KeyVerdict::Swallow;
    }
};

// The hook thread's start report: one message, or none when the thread ends without one.
using StartReport = Result<void>;

}  // namespace

struct GlobalHotkey::Parts {
    std::shared_ptr<detail::MpmcQueue<HotkeyEvent>> events;
    std::shared_ptr<std::atomic<std::uint8_t>> enabled;
    std::shared_ptr<std::atomic<std::uint64_t>> mute_token;
    std::uint32_t key1 = 0;
    std::uint32_t key2 = 0;
    std::shared_ptr<KeyboardLayer> layer;
    std::atomic<std::uint8_t> layer_armed{0};  // what the layer was last told
    std::unique_ptr<HotkeyHookState> state;
    std::atomic<std::uint8_t> poller_running{0};
    std::thread hook_thread;
    std::thread poller_thread;

    HotkeyHookState* active_state() const {
        HotkeyHookState* slot = g_hook_slot.load(std::memory_order_acquire);
        return slot == state.get() ? slot : nullptr;
    }
};

GlobalHotkey::GlobalHotkey(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

namespace {

// Clears the slot only if it still holds this state; a different owner's claim stays.
void release_slot(HotkeyHookState* state) {
    HotkeyHookState* expected = state;
    g_hook_slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// A safety net for a single key whose events the hook missed: watch the key state every 12 ms.
void run_key_poller(HotkeyHookState* state, KeyboardLayer* layer, const std::atomic<std::uint8_t>* running) noexcept {
    bool first = true;
    std::uint32_t last_key = 0;
    bool was_down = false;
    while (running->load(std::memory_order_acquire) != 0 && g_hook_slot.load(std::memory_order_acquire) != nullptr) {
        const std::uint32_t key1 = state->key1.load(std::memory_order_relaxed);
        const std::uint32_t key2 = state->key2.load(std::memory_order_relaxed);
        // Stays false when the query throws, so that pass counts as key up and the thread carries
        // on.
        bool down = false;
        try {
            // Key 1 is looked at on every pass; only a single talk key acts on what it shows.
            down = key1 != 0 && layer->key_down(key1) && key2 == 0;
        } catch (...) {
        }
        // The first pass, and the first after a key change, only records the key's position. A key
        // held down at that moment starts nothing here until it has been released and pressed
        // again.
        if (first || key1 != last_key) {
            first = false;
            last_key = key1;
        } else if (down && !was_down) {
            // The edge is used up even when the hotkey is disabled, so enabling it under a key
            // already held does not start the talk state here.
            std::uint8_t expected = 0;
            if (state->is_enabled() && state->held.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
                // Lets the hook treat a late Down of the same key as a repeat, not as a second
                // press.
                state->key1_down.store(1, std::memory_order_relaxed);
                state->press();
            }
        } else if (!down && was_down) {
            state->key1_down.store(0, std::memory_order_relaxed);
            if (state->held.exchange(0, std::memory_order_acq_rel) != 0) state->send(HotkeyEvent::Released);
        }
        was_down = down;
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
}

}  // namespace

// The order matters. The poller uses plain pointers to the state and the layer, so it ends first;
// quit() then lets the hook thread be joined. The slot is cleared last, since on_key may use the
// state until then.
GlobalHotkey::~GlobalHotkey() {
    m_parts->poller_running.store(0, std::memory_order_release);
    if (m_parts->poller_thread.joinable()) m_parts->poller_thread.join();
    m_parts->layer->quit();
    if (m_parts->hook_thread.joinable()) m_parts->hook_thread.join();
    release_slot(m_parts->state.get());
}

std::optional<HotkeyEvent> GlobalHotkey::poll_hotkey_event() {
    HotkeyEvent event;
    if (m_parts->events->try_pop(event)) return event;
    return std::nullopt;
}

void GlobalHotkey::set_hotkey_enabled(Switch on) {
    const std::uint8_t value = on == Switch::On ? 1 : 0;
    m_parts->enabled->store(value, std::memory_order_relaxed);
    // Comparing with the value last given to the layer means that repeating a setting does not
    // call it again.
    if (m_parts->layer_armed.exchange(value, std::memory_order_acq_rel) != value) m_parts->layer->set_armed(on);
}

void GlobalHotkey::set_hotkey_mute_token(std::uint64_t token) {
    m_parts->mute_token->store(token, std::memory_order_relaxed);
}

void GlobalHotkey::set_hotkey_keys(std::uint32_t key1, std::uint32_t key2) {
    m_parts->key1 = fold_key(key1);
    m_parts->key2 = fold_key(key2);
    // The down flags belong to the old keys; left set, they would make the first press of a new
    // key look like a repeat.
    if (HotkeyHookState* state = m_parts->active_state()) {
        state->key1.store(m_parts->key1, std::memory_order_relaxed);
        state->key2.store(m_parts->key2, std::memory_order_relaxed);
        state->key1_down.store(0, std::memory_order_relaxed);
        state->key2_down.store(0, std::memory_order_relaxed);
        state->held.store(0, std::memory_order_release);
    }
    // After the hook state, so that an event of a newly held key finds the new keys.
    m_parts->layer->set_keys(m_parts->key1, m_parts->key2);
}

// An Up is taken at its word, while a Down is checked with the layer first. Either sends an event
// only when held really changes.
void GlobalHotkey::resync_hotkey(KeyAction state_seen) {
    HotkeyHookState* state = m_parts->active_state();
    if (!state) return;
    if (state_seen == KeyAction::Up) {
        state->key1_down.store(0, std::memory_order_relaxed);
        if (state->held.exchange(0, std::memory_order_acq_rel) != 0) state->send(HotkeyEvent::Released);
        return;
    }
    if (!state->is_enabled()) return;
    if (!m_parts->layer->key_down(state->key1.load(std::memory_order_relaxed))) return;
    std::uint8_t expected = 0;
    if (!state->held.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    state->key1_down.store(1, std::memory_order_relaxed);
    state->press();
}

// Changes the hold for the front end without queuing an event or muting. True means this call
// changed the state or no hook is active; false means another source was first, as when the hook
// has already set held to 1.
bool GlobalHotkey::front_end_hold(KeyAction action) {
    HotkeyHookState* state = m_parts->active_state();
    if (!state) return true;
    if (action == KeyAction::Up) return state->held.exchange(0, std::memory_order_acq_rel) != 0;
    std::uint8_t expected = 0;
    return state->held.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

// Claims the slot, starts the hook thread, waits for its install report and only then starts the
// poller. Failures after the thread has started join it before the parts are destroyed, because
// destroying a joinable std::thread ends the process.
Result<std::unique_ptr<GlobalHotkey>> start_global_hotkey(std::shared_ptr<AudioOutput> output,
                                                          std::shared_ptr<std::atomic<std::uint8_t>> enabled,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> mute_token,
                                                          std::uint32_t key1, std::uint32_t key2,
                                                          std::shared_ptr<KeyboardLayer> layer) {
    if (!enabled) enabled = std::make_shared<std::atomic<std::uint8_t>>(1);
    if (!mute_token) mute_token = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!layer) return base::fail("could not install X11 keyboard hook", base::fail("no keyboard layer"));

    auto owned = std::make_unique<GlobalHotkey::Parts>();
    GlobalHotkey::Parts& parts = *owned;
    parts.events = std::make_shared<detail::MpmcQueue<HotkeyEvent>>(detail::hotkey_event_capacity);
    parts.enabled = enabled;
    parts.mute_token = mute_token;
    parts.key1 = fold_key(key1);
    parts.key2 = fold_key(key2);
    parts.layer = layer;
    parts.state = std::make_unique<HotkeyHookState>();
    HotkeyHookState* state = parts.state.get();
    state->events = parts.events;
    state->output = std::move(output);
    state->enabled = enabled;
    state->mute_token = mute_token;
    state->key1.store(parts.key1);
    state->key2.store(parts.key2);

    HotkeyHookState* expected = nullptr;
    // Claimed before the layer is touched, so a second start fails without changing the layer's
    // keys.
    if (!g_hook_slot.compare_exchange_strong(expected, state, std::memory_order_acq_rel))
        return base::fail("only one global keyboard hook can be active");
    layer->set_keys(parts.key1, parts.key2);
    const bool armed = enabled->load() != 0;
    parts.layer_armed.store(armed ? 1 : 0);
    layer->set_armed(armed ? Switch::On : Switch::Off);

    auto [report_sender, report_receiver] = base::make_channel<StartReport>();
    try {
        parts.hook_thread = std::thread([layer, report = std::move(report_sender)]() mutable noexcept {
            pthread_setname_np(pthread_self(), "global-hotkey");
            try {
                Result<void> installed = layer->install();
                const bool ok = installed.has_value();
                report.send(std::move(installed));
                // The sender has done its work; run() would otherwise keep it alive as long as the
                // hook runs.
                report = {};
                if (!ok) return;
                SlotHook hook;
                layer->run(hook);
            } catch (...) {
                std::fprintf(stderr, "global-hotkey: the keyboard hook thread stopped\n");
            }
        });
    } catch (const std::exception& e) {
        release_slot(state);
        return base::fail(e.what());
    }

    std::optional<StartReport> report = report_receiver.recv_for(std::chrono::seconds(2));
    if (!report) {
        const char* why = report_receiver.closed() ? "disconnected" : "timed out";
        // install() may still be blocked, so the join needs quit() first.
        layer->quit();
        parts.hook_thread.join();
        release_slot(state);
        return base::fail(std::string("global keyboard hook startup timed out: ") + why);
    }
    if (!report->has_value()) {
        // The thread returns by itself after a failed install, so no quit() is needed.
        parts.hook_thread.join();
        release_slot(state);
        return base::fail("could not install X11 keyboard hook", report->error());
    }

    // Set before the thread starts, because the poller leaves its loop as soon as it reads 0.
    parts.poller_running.store(1);
    try {
        parts.poller_thread = std::thread(run_key_poller, state, layer.get(), &parts.poller_running);
    } catch (const std::exception& e) {
        layer->quit();
        parts.hook_thread.join();
        release_slot(state);
        return base::fail(e.what());
    }
    return std::make_unique<GlobalHotkey>(std::move(owned));
}

}  // namespace audio
