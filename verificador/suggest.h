// What a person may have meant by a word that the word file does not hold.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "verificador/word_index.h"

/// The words of `index` that `word` may have meant, at most `limit`, in the
/// word file's order and each text once: the words equal to it when case and
/// accents are ignored; when there are none, the words one edit away from it
/// (a letter inserted, deleted or replaced, or two neighbours swapped), again
/// with case and accents ignored. None for a word that is not valid UTF-8.
std::vector<std::string_view> suggestionsFor(const WordIndex& index, std::string_view word,
                                             size_t limit);
