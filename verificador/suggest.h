// What a person may have meant by a word that the word file does not hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "verificador/word_index.h"

/// At most `limit` words of `index` that `word` may have meant, each once
/// whatever its case, likeliest first (by typoCost, then file order): those
/// that case and accents aside are it, one edit from it, or one of its sounds
/// spelt another way (ss for ç, ch for x). A compound keeps its parts that are
/// words, and the first that is not is replaced by each of its suggestions.
std::vector<std::string> suggestionsFor(const WordIndex& index, std::string_view word,
                                        size_t limit);
