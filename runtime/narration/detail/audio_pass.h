// detail/audio_pass.h: the audio pass of a prepared script: every sentence gets its clip, beginning
// where playback will begin, and the waiting player hears as soon as that first clip exists.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/page_stream.h"
#include "store/store.h"

namespace narration::detail {

// Visits the sentences from the notice's start sentence (the last one when it lies beyond; 0 without
// a callback) to the end, then from 0; before each it waits while requests are held back. The
// callback is taken out and called right after the start sentence's clip exists. False once the
// generation is no longer `generation`; a clip's error is returned.
base::Result<bool> prepare_sentence_audio(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                          const store::BookPage& page, NarrationMode mode,
                                          std::span<const std::string> sentences, std::uint64_t generation,
                                          StartNotice& notice);

}  // namespace narration::detail
