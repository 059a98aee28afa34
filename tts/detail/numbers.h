// numbers.h: numbers and a few symbols as English words, the first step of the phonemizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tts::detail {

// Rewrites ASCII digit runs (with thousands commas, decimals, years and ^ exponents) and the
// symbols x 10, %, &, +, =, degree and arrows as words.
std::string expand_numbers_and_symbols(std::string_view text);
// Cardinal words without "and" or hyphens; `n` must be below 10^15.
std::string number_to_words(std::uint64_t n);
// Words of a number below 1000; empty for 0.
std::string hundreds_to_words(std::uint64_t n);
// One digit word per ASCII digit, joined by single spaces.
std::string digits_to_words(std::string_view digits);

}  // namespace tts::detail
