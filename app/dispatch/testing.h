// testing.h: test doubles of the dispatcher's surroundings: an event sink that keeps what it is
// given, and a credential store in memory with faults to inject. For tests and benchmarks only.
// Thread contract: both may be shared between threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/dispatch.h"

namespace app {

// Keeps every emitted event.
class RecordingEventSink final : public EventSink {
public:
    struct Emitted {
        std::string event;
        std::string payload;
    };
    void emit(std::string_view event, std::string payload) override;
    std::vector<Emitted> emitted();

private:
    std::mutex m_mutex;
    std::vector<Emitted> m_emitted;  // guarded by m_mutex
};

// Secrets kept in memory.
class MemoryCredentialStore final : public CredentialStore {
public:
    base::Result<void> set_secret(std::string_view service, std::string_view user, std::string_view secret) override;
    base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) override;
    base::Result<void> delete_secret(std::string_view service, std::string_view user) override;

    // Faults: a failing write or read, or a store that reads back another text than it was given.
    std::optional<std::string> fail_set;
    std::optional<std::string> fail_get;
    std::optional<std::string> read_back_instead;

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_secrets;  // guarded by m_mutex; key: service + '\0' + user
};

}  // namespace app
