// part_results.h: when the parts of one command have decided its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/transfer/transfer.h"

namespace app::cloud::detail {

// Collects the parts' outcomes as they end, in any order. With up to ordered_results_above parts
// the first failure decides at once; with more, results are taken in list order, so a failure
// decides once every part before it has ended (or an earlier part's failure decides first).
class PartResults {
public:
    explicit PartResults(std::size_t count) : m_states(count, State::Running), m_failures(count) {}

    // Records part `index` as ended, with its failure text or none.
    void record(std::size_t index, std::optional<std::string> failure) {
        m_states[index] = failure ? State::Failed : State::Done;
        m_failures[index] = std::move(failure);
        if (!m_outcome && m_states.size() <= ordered_results_above && m_states[index] == State::Failed)
            m_outcome = m_failures[index];
        while (!m_outcome && m_next_in_order < m_states.size() && m_states[m_next_in_order] != State::Running) {
            if (m_states[m_next_in_order] == State::Failed) m_outcome = m_failures[m_next_in_order];
            else ++m_next_in_order;
        }
    }

    // A failure has decided the answer.
    bool failed() const { return m_outcome.has_value(); }
    // Every part has ended well.
    bool succeeded() const { return !m_outcome && m_next_in_order == m_states.size(); }
    const std::optional<std::string>& outcome() const { return m_outcome; }

private:
    enum class State : std::uint8_t { Running, Done, Failed };
    std::vector<State> m_states;
    std::vector<std::optional<std::string>> m_failures;
    std::size_t m_next_in_order = 0;
    std::optional<std::string> m_outcome;
};

}  // namespace app::cloud::detail
