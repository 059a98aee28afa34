// narration.h: the narration layer's texts and small files: narration modes and voice choice, the
// lesson and tutor prompts, teaching notes and context, book structure tests, the narration log and
// the sentence clips. Each header below states its own thread contract.
#pragma once

#include "runtime/narration/book_structure.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/narration_log.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/sentence_wav.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/tutor_prompt.h"
