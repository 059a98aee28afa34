// answer.h: the study session's pure core: the controller state machine, the reading of spoken
// requests, the live answer sentence cutter and the study style words. No I/O anywhere.
#pragma once

#include "answer/controller.h"
#include "answer/outline_lookups.h"
#include "answer/requests.h"
#include "answer/sentence_cutter.h"
#include "answer/study_style.h"
