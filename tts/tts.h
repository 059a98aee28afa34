// tts.h: speech synthesis. Today it holds the text front end: sentence and phrase splitting, the
// rewrite of notation into speakable English and the English phonemizer.
// Thread contract: every function here is pure; lexicons are read-only after parse_lexicon, so any
// number of threads may share one.
#pragma once

#include "tts/text_front_end.h"
