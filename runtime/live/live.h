// live.h: the worker threads of the live study session. Each body takes one record by value, never
// touches the study runtime and reports through the runtime's worker channel (messages.h). Here: the
// worker messages and the join-handle list, the shared speech record, the voice and recognizer
// loaders, the "speech-recognition" thread, the speech threads, the acknowledgement, timer, resume
// and warm-up threads of a turn, and the narration preparation threads. Each header states its own
// thread contract.
#pragma once

#include "runtime/live/loaders.h"
#include "runtime/live/messages.h"
#include "runtime/live/preparation.h"
#include "runtime/live/recognition.h"
#include "runtime/live/speech_tasks.h"
#include "runtime/live/threads.h"
#include "runtime/live/turn_tasks.h"
#include "runtime/live/voice.h"
