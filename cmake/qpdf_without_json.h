// Read before every source of a library that includes qpdf, when clang builds it (the fuzzing
// configuration). qpdf 11.3's JSON.hh destroys a vector of JSON inside JSON's own definition, which
// clang 16 refuses with libstdc++ 12 in C++20 and later. Nothing of ours uses qpdf's JSON: its include
// guard is set here, and its name is all the other qpdf headers need.
#pragma once

#define JSON_HH
class JSON;
