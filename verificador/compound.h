// Words joined by hyphens: "guarda-chuva", "segunda-feira", "dá-me".
#pragma once

#include <string_view>
#include <vector>

#include "verificador/word_index.h"

/// The parts of `word` between its hyphens, when it has some and none is empty
/// ("dá-me", not "-me", "pré-" or "a--b"); none otherwise.
std::vector<std::string_view> compoundParts(std::string_view word);

/// Whether `index` holds `word`, or, for a compound, each of its parts.
bool holdsWord(const WordIndex& index, std::string_view word);
