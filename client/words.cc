/*
 * Hops from the next non-space to the space after it and keeps a view of what lies between.
 */
#include "client/words.h"

#include <algorithm>

std::vector<std::string_view> splitWords(std::string_view line, size_t maxWords) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (words.size() < maxWords) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    // No space follows the last word: find gives npos, the largest size_t, and min makes it the
    // line's size.
    const size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}
