/*
 * Replaces two desktop actions with entries in a shared ShellRecord. The opener and the process
 * control hold the same record as the test, which reads it or queues refusals while the page's
 * calls write to it. The record's mutex guards each access, and the readers return copies.
 */
#include "app/testing/recording_shell.h"

#include <cstdlib>

namespace app::testing {

std::vector<std::string> ShellRecord::opened() {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

int ShellRecord::restarts() {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

// Refusals queue up: two calls make the next two openable addresses fail, in that order.
void ShellRecord::refuse_next_open(std::string error) {
    std::lock_guard lock(m_mutex);
    m_refusals.push_back(std::move(error));
}

class RecordingOpener final : public shell::Opener {
public:
    explicit RecordingOpener(std::shared_ptr<ShellRecord> record) : m_record(std::move(record)) {}

    // Refuses what the system opener refuses, so the page meets the same answers.
    base::Result<void> open_url(const std::string& url) override {
        // Comes before the refusal queue, so an address refused here neither uses up a queued
        // refusal nor is recorded.
        if (!shell::is_openable_url(url)) return base::fail("Only web, mail and telephone links can be opened.");
        std::lock_guard lock(m_record->m_mutex);
        if (!m_record->m_refusals.empty()) {
            base::Error refused("Could not open the link.", {m_record->m_refusals.front()});
            m_record->m_refusals.pop_front();
            return refused;
        }
        m_record->m_opened.push_back(url);
        return base::ok();
    }

private:
    std::shared_ptr<ShellRecord> m_record;
};

class RecordingProcess final : public shell::ProcessControl {
public:
    RecordingProcess(std::shared_ptr<ShellRecord> record, std::unique_ptr<shell::ProcessControl> real)
        : m_record(std::move(record)), m_real(std::move(real)) {}

    // Returns to the caller with the process still running, so a test can read the count
    // afterwards.
    base::Result<void> restart() override {
        std::lock_guard lock(m_record->m_mutex);
        ++m_record->m_restarts;
        return base::ok();
    }

    [[noreturn]] void exit(int code) override {
        m_real->exit(code);
        std::abort();  // not reached: the real exit ends the process
    }

private:
    std::shared_ptr<ShellRecord> m_record;
    std::unique_ptr<shell::ProcessControl> m_real;
};

std::unique_ptr<shell::Opener> make_recording_opener(std::shared_ptr<ShellRecord> record) {
    return std::make_unique<RecordingOpener>(std::move(record));
}

std::unique_ptr<shell::ProcessControl> make_recording_process(std::shared_ptr<ShellRecord> record,
                                                              std::unique_ptr<shell::ProcessControl> real) {
    return std::make_unique<RecordingProcess>(std::move(record), std::move(real));
}

}  // namespace app::testing
