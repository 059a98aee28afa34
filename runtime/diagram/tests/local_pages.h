// local_pages.h: generated textbook pages for the local diagram builder's property test and benchmark.
#pragma once

#include <random>
#include <string>

namespace diagram::testing {

// One page of a few sentences mixing structure keywords, template topics, numbered steps, arrow
// lines, optics, compounds and equation lines. Step and arrow texts are printable words.
std::string generated_textbook_page(std::mt19937& random);

}  // namespace diagram::testing
