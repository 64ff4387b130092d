// Words joined by hyphens: "guarda-chuva", "segunda-feira", "dá-me".
#pragma once

#include <string_view>
#include <vector>

#include "verificador/word_index.h"

/// The parts of `word` between its hyphens, when it is a compound: it holds
/// a hyphen, and every hyphen has a letter on either side ("dá-me", not
/// "-me", "pré-" or "a--b"). Empty otherwise.
std::vector<std::string_view> compoundParts(std::string_view word);

/// Whether `index` holds `word`, case-folded and in NFC as words are
/// compared: as it is, or, for a compound, every part as a word of its own.
bool holdsWord(const WordIndex& index, std::string_view word);
