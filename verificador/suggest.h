// What a person may have meant by a word that the word file does not hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "verificador/word_index.h"

/// The words of `index` that `word` may have meant, at most `limit`, each
/// once whatever its case, likeliest first (by typoCost, then in the word file's order):
/// the words equal to it when case and accents are ignored, those one edit
/// away from it (a letter inserted, deleted or replaced, or two neighbours
/// swapped) with case and accents ignored, and those that spell one of its
/// sounds another way (ss for ç, ch for x). For a compound (see
/// compoundParts) the parts that are words stay as they were typed and the
/// first part that is not one is replaced by each of its own suggestions.
/// None for a word that is not valid UTF-8.
std::vector<std::string> suggestionsFor(const WordIndex& index, std::string_view word,
                                        size_t limit);
