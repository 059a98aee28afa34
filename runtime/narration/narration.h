// narration.h: the narration layer: narration modes and voice choice, the lesson and tutor prompts,
// teaching notes and context, book structure tests, the narration log and the sentence clips; the
// shared narration context and its generation claims, lesson units, the text helpers of the script
// generators, outline inference and page text recovery; the sentence audio cache, streamed page
// scripts and the playback helpers; page scripts, lesson units prepared as one script, background
// preparation, and the overview, recap and key points. Each header below states its own thread contract.
#pragma once

#include "runtime/narration/book_structure.h"
#include "runtime/narration/context.h"
#include "runtime/narration/figure_lookups.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/narration_log.h"
#include "runtime/narration/outline.h"
#include "runtime/narration/page_script.h"
#include "runtime/narration/page_stream.h"
#include "runtime/narration/playback.h"
#include "runtime/narration/preparation.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/recovery.h"
#include "runtime/narration/requests.h"
#include "runtime/narration/section.h"
#include "runtime/narration/sentence_audio.h"
#include "runtime/narration/sentence_wav.h"
#include "runtime/narration/speakable.h"
#include "runtime/narration/summaries.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/text_helpers.h"
#include "runtime/narration/tutor_prompt.h"
