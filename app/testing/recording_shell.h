// recording_shell.h: the opener and the process restart of the program's test build. They record
// what the page asked for instead of opening the desktop's browser or replacing the process, and a
// test reads the record through a test control. Test builds only.
// Thread contract: the record may be read and written from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/facilities.h"

namespace app::testing {

class ShellRecord {
public:
    // Every address the page had opened, in order, and how often it asked for a restart.
    std::vector<std::string> opened();
    int restarts();
    // The next open answers this error, as an opener that the desktop refused would.
    void refuse_next_open(std::string error);

private:
    friend class RecordingOpener;
    friend class RecordingProcess;
    std::mutex m_mutex;
    std::vector<std::string> m_opened;  // guarded by m_mutex
    std::deque<std::string> m_refusals;  // guarded by m_mutex
    int m_restarts = 0;                  // guarded by m_mutex
};

std::unique_ptr<shell::Opener> make_recording_opener(std::shared_ptr<ShellRecord> record);
// Restarts are recorded and answer success; exit is the real process control's.
std::unique_ptr<shell::ProcessControl> make_recording_process(std::shared_ptr<ShellRecord> record,
                                                              std::unique_ptr<shell::ProcessControl> real);

}  // namespace app::testing
