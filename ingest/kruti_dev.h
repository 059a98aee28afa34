// kruti_dev.h: Hindi text typed in the legacy Kruti Dev glyph encoding (Devanagari glyphs at the
// code positions of Latin letters and punctuation): detection and conversion to Unicode.
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ingest {

// Converts Kruti Dev text to Unicode Devanagari. Characters no rule covers pass through unchanged.
std::string convert_kruti_dev(std::string_view text);

// True when the text reads like Kruti Dev glyph text rather than English, links or real Devanagari.
bool looks_like_kruti_dev(std::string_view text);

// True when the text is real Devanagari with little Latin left in it; accepts a conversion.
bool is_mostly_devanagari(std::string_view text);

}  // namespace ingest
