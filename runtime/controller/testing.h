// testing.h: what the program's test build and tests reach in a running study runtime from outside
// its slot. Test code only.
#pragma once

#include "app/records/records.h"
#include "runtime/controller/controller.h"
#include "runtime/live/messages.h"

namespace controller::testing {

// Puts front-end events into a runtime's outbox from any thread, after what is already queued, so
// that its next tick answers them. Answers false once the runtime has gone.
class EventInlet {
public:
    explicit EventInlet(StudyRuntime& runtime);
    bool queue(app::UiEvent event);

private:
    live::WorkerSender m_sender;
};

}  // namespace controller::testing
