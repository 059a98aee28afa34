// tts.h: speech synthesis. The text front end (sentence and phrase splitting, the rewrite of
// notation into speakable English, the English phonemizer) and the narrator voice engine with its
// synthesis pipeline, speaking styles and multilingual pronunciation.
// Thread contract: the front end's functions are pure and lexicons are read-only after parse_lexicon;
// the engine's own contract is in engine.h.
#pragma once

#include "tts/engine.h"
#include "tts/text_front_end.h"
