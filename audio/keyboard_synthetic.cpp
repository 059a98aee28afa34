/*
 * Plays a keyboard in memory: press() and release() queue an event and block their caller until
 * the thread in run() has passed it to the hook and stored the verdict under the event's serial.
 * install() opens the queue, and quit() makes run() drop what is left and wake the callers. Key
 * positions live apart from the events, in atomics that key_down() reads, so the two can be made
 * to disagree.
 */
#include "audio/testing.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace audio {

struct SyntheticKeyboard::State {
    struct Pending {
        std::uint32_t key;
        KeyAction action;
        std::uint64_t serial;
    };
    Options options;
    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;       // guarded by mutex
    bool accepting = false;  // guarded by mutex: installed, and run() has not ended
    std::deque<Pending> pending;              // guarded by mutex
    std::map<std::uint64_t, KeyVerdict> verdicts;  // guarded by mutex
    std::uint64_t next_serial = 1;            // guarded by mutex
    std::array<std::atomic<std::uint8_t>, 256> down{};  // raw codes; read by key_down() on any thread
    std::mutex queries_mutex;
    std::condition_variable queried;
    std::uint64_t queries = 0;  // guarded by queries_mutex
};

SyntheticKeyboard::SyntheticKeyboard() : SyntheticKeyboard(Options{}) {}

SyntheticKeyboard::SyntheticKeyboard(Options options) : m_state(std::make_unique<State>()) {
    m_state->options = std::move(options);
}

SyntheticKeyboard::~SyntheticKeyboard() = default;

void SyntheticKeyboard::set_key_state(std::uint32_t key, KeyAction action) {
    // Codes from 256 up have no place in the table and are ignored.
    if (key < m_state->down.size()) m_state->down[key].store(action == KeyAction::Down ? 1 : 0);
}

KeyVerdict SyntheticKeyboard::press(std::uint32_t key) { return deliver(key, KeyAction::Down); }
KeyVerdict SyntheticKeyboard::release(std::uint32_t key) { return deliver(key, KeyAction::Up); }

KeyVerdict SyntheticKeyboard::deliver(std::uint32_t key, KeyAction action) {
    // Done before accepting is checked, so the position changes even when no hook gets the event.
    if (m_state->options.state_follows_events) set_key_state(key, action);
    std::unique_lock lock(m_state->mutex);
    if (!m_state->accepting) return KeyVerdict::PassOn;
    const std::uint64_t serial = m_state->next_serial++;
    m_state->pending.push_back({key, action, serial});
    m_state->changed.notify_all();
    // Several callers share this condition variable, so each waits for its own serial; accepting
    // going false also ends the wait.
    m_state->changed.wait(lock, [&] { return m_state->verdicts.count(serial) != 0 || !m_state->accepting; });
    auto found = m_state->verdicts.find(serial);
    if (found == m_state->verdicts.end()) return KeyVerdict::PassOn;
    const KeyVerdict verdict = found->second;
    m_state->verdicts.erase(found);
    return verdict;
}

Result<void> SyntheticKeyboard::install() {
    if (m_state->options.install_error) return base::fail(*m_state->options.install_error);
    if (m_state->options.install_hangs) {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->quit; });
        return base::fail("the keyboard was told to quit during installation");
    }
    std::lock_guard lock(m_state->mutex);
    // After an early quit() the keyboard stays closed, and run() ends at once.
    m_state->accepting = !m_state->quit;  // events typed from now on wait for run()
    return base::ok();
}

void SyntheticKeyboard::run(KeyHook& hook) {
    std::unique_lock lock(m_state->mutex);
    for (;;) {
        m_state->changed.wait(lock, [&] { return m_state->quit || !m_state->pending.empty(); });
        if (m_state->quit) break;
        State::Pending event = m_state->pending.front();
        m_state->pending.pop_front();
        // The hook runs without the mutex, so quit() and other callers' events are not held up
        // meanwhile.
        lock.unlock();
        const KeyVerdict verdict = hook.on_key(event.key, event.action);
        lock.lock();
        m_state->verdicts[event.serial] = verdict;
        m_state->changed.notify_all();
    }
    // Events still queued get no verdict; clearing accepting and waking their callers makes them
    // return PassOn instead of waiting forever.
    m_state->accepting = false;
    m_state->pending.clear();
    m_state->changed.notify_all();
}

void SyntheticKeyboard::quit() noexcept {
    std::lock_guard lock(m_state->mutex);
    m_state->quit = true;
    m_state->changed.notify_all();
}

bool SyntheticKeyboard::key_down(std::uint32_t key) {
    bool down = false;
    // Expects a folded key: 16 matches raw 160 or 161, while asking for 160 finds nothing.
    for (std::uint32_t raw = 0; raw < m_state->down.size() && !down; ++raw)
        down = m_state->down[raw].load() != 0 && fold_key(raw) == key;
    {
        // Counted after the table was read, so whoever sees the new count knows this look is over.
        std::lock_guard lock(m_state->queries_mutex);
        ++m_state->queries;
    }
    m_state->queried.notify_all();
    return down;
}

std::uint64_t SyntheticKeyboard::key_queries() const {
    std::lock_guard lock(m_state->queries_mutex);
    return m_state->queries;
}

// The count is the total since construction, not from this call on; the answer is false if 30
// seconds pass without reaching it.
bool SyntheticKeyboard::wait_for_key_queries(std::uint64_t count) {
    std::unique_lock lock(m_state->queries_mutex);
    return m_state->queried.wait_for(lock, std::chrono::seconds(30), [&] { return m_state->queries >= count; });
}

}  // namespace audio
