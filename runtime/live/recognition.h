// recognition.h: the "speech-recognition" thread, one per runtime. It turns the microphone worker's
// utterance messages into partial and final transcripts on the worker channel. It owns its speech
// sessions alone; the recognizer it shares may decode on several threads at once. It ends when the
// running flag is found lowered or its input channel has no sender left, checking both at least
// every 50 ms while no input arrives.
#pragma once

#include <filesystem>
#include <memory>

#include "audio/audio.h"
#include "base/channel.h"
#include "base/result.h"
#include "llm/llm.h"
#include "runtime/live/messages.h"
#include "runtime/live/threads.h"
#include "stt/stt.h"

namespace live {

struct RecognitionSettings {
    std::filesystem::path vad_model;  // the Silero voice-activity model
    float min_silence_seconds = 0.35f;
};

// Everything the thread owns; it drops it when it ends.
struct RecognitionWorker {
    base::Receiver<audio::CaptureMessage> input;  // from the microphone worker
    WorkerSender worker;
    RecognitionSettings settings;
    SharedFlag recognition_running;       // true while the runtime runs; the runtime's stop lowers it
    std::shared_ptr<llm::LlmClient> llm;  // only for the connection warm-up of each turn; may be empty
    stt::SpeechRecognizer recognizer;
    CancelFlag warm_up_cancel;  // ends the warm-ups; the runtime's stop raises it
};

// The thread body. Each Start opens a session for its turn (replacing any other) and starts a detached
// tutor warm-up; frames already queued behind each other are decoded as one batch; the batch just
// before its turn's End is pushed without a partial; End of the session's turn sends the final text.
void speech_recognition_loop(RecognitionWorker worker) noexcept;

// Starts the loop on a thread named "speech-recognition" (cut for the operating system).
base::Result<WorkerThread> start_speech_recognition_thread(RecognitionWorker worker);

}  // namespace live
