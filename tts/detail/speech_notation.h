// speech_notation.h: the letter-by-letter readings used by the notation normaliser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tts::detail {

// The English name of each character: ASCII letters give "ay", "bee", ...; anything else an empty name.
std::vector<std::string> spoken_letters(std::string_view word);
// Reading of a matched technical acronym ("dee en ay", "messenger ar en ay", "jay son").
std::string read_acronym(std::string_view match);
// Reading of a word like H2O as element symbols and digits ("aitch two oh"); a word that is not a
// formula of two or more known elements with a digit comes back unchanged.
std::string read_chemical_formula(std::string_view match);

}  // namespace tts::detail
