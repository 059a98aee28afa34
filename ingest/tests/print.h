// print.h: readable failure output for ingest records.
#pragma once

#include <ostream>

#include "ingest/ingest.h"

namespace ingest {
inline void PrintTo(const BookSection& s, std::ostream* os) {
    *os << "{" << s.kind << ", \"" << s.title << "\", " << s.start_page << "-" << s.end_page << "}";
}
inline void PrintTo(const ImportedPage& p, std::ostream* os) { *os << "{#" << p.ordinal << " \"" << p.text << "\"}"; }
}  // namespace ingest
