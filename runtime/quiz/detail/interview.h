// interview.h: the acceptance rule of an interview question set, apart so that it can be shown whole.
#pragma once

#include <cstdint>
#include <vector>

#include "app/records/records.h"
#include "base/result.h"

namespace quiz::detail {

// The usable questions of a set of `requested`: all of them when they are exactly as many; for 3 or
// more requested, at least max(2, requested / 2) of them, cut to `requested`. Anything else fails
// with "The tutor returned incomplete interview questions; please try again.".
base::Result<std::vector<app::InterviewQuestion>> accept_interview_set(std::vector<app::InterviewQuestion> usable,
                                                                       std::uint64_t requested);

}  // namespace quiz::detail
