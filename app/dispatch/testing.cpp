/*
 * Stands in for the event sink and the credential store with plain vectors in memory. Every method
 * takes its object's mutex first, so calls from several threads run one after another. The store
 * finds an entry by one joined key, and the faults a test has set are checked before the entries
 * are touched.
 */
#include "app/dispatch/testing.h"

namespace app {
namespace {

// The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share one
// slot.
std::string slot_key(std::string_view service, std::string_view user) {
    std::string key(service);
    key += '\0';
    key += user;
    return key;
}

}  // namespace

void RecordingEventSink::emit(std::string_view event, std::string payload) {
    std::lock_guard lock(m_mutex);
    m_emitted.push_back({std::string(event), std::move(payload)});
}

// Returns a copy, so the caller can walk it while other threads go on emitting.
std::vector<RecordingEventSink::Emitted> RecordingEventSink::emitted() {
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

base::Result<void> MemoryCredentialStore::set_secret(std::string_view service, std::string_view user,
                                                     std::string_view secret) {
    std::lock_guard lock(m_mutex);
    // Checked before anything changes, so an injected failure leaves the old secret in place.
    if (fail_set) return base::fail(*fail_set);
    const std::string key = slot_key(service, user);
    for (auto& [k, v] : m_secrets) {
        if (k == key) {
            v = secret;
            return base::ok();
        }
    }
    m_secrets.emplace_back(key, std::string(secret));
    return base::ok();
}

base::Result<std::optional<std::string>> MemoryCredentialStore::get_secret(std::string_view service,
                                                                           std::string_view user) {
    std::lock_guard lock(m_mutex);
    if (fail_get) return base::fail(*fail_get);
    const std::string key = slot_key(service, user);
    // The substitute text is given only for an entry that exists; a missing one still reads as
    // empty.
    for (const auto& [k, v] : m_secrets)
        if (k == key) return read_back_instead ? *read_back_instead : v;
    return std::optional<std::string>();
}

base::Result<void> MemoryCredentialStore::delete_secret(std::string_view service, std::string_view user) {
    std::lock_guard lock(m_mutex);
    const std::string key = slot_key(service, user);
    // Removing an entry that does not exist also succeeds.
    std::erase_if(m_secrets, [&](const auto& entry) { return entry.first == key; });
    return base::ok();
}

}  // namespace app
