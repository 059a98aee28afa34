// kept_log.h: a record the test build keeps for the life of the process, for the main road's
// timings: at most a given number of entries, the oldest dropped first, written and read from any
// thread. Test builds only.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace app::testing {

template <class T>
class KeptLog {
public:
    explicit KeptLog(std::size_t capacity) : m_capacity(capacity) {}

    // Appends what `next` makes of the last entry (null while there is none); nothing when it
    // makes nothing.
    template <class Next>
    void append_after(Next&& next) {
        std::lock_guard lock(m_mutex);
        std::optional<T> entry = next(m_entries.empty() ? nullptr : &m_entries.back());
        if (!entry) return;
        m_entries.push_back(std::move(*entry));
        if (m_entries.size() > m_capacity) m_entries.pop_front();
    }
    void append(T entry) {
        append_after([&](const T*) { return std::optional<T>(std::move(entry)); });
    }

    std::vector<T> entries() const {
        std::lock_guard lock(m_mutex);
        return {m_entries.begin(), m_entries.end()};
    }

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<T> m_entries;  // guarded by m_mutex
};

}  // namespace app::testing
