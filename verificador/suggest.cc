#include "verificador/suggest.h"

#include <algorithm>
#include <string>

#include "verificador/fold.h"

namespace {

// Looks up every string one edit away from `points` among the words'
// accent-free forms; the letters inserted and put in place are those that
// occur in the word file, so every edit has a chance to be a word.
void findOneEditAway(const WordIndex& index, const std::vector<int32_t>& points,
                     std::vector<uint32_t>* ids) {
  const std::vector<int32_t> alphabet = index.alphabet();
  std::string key;
  const auto look = [&](size_t from, size_t to, const int32_t* middle, size_t middleCount) {
    // The word is points[0, from) + middle + points[to, end).
    key.clear();
    for (size_t i = 0; i < from; ++i) appendUtf8(points[i], &key);
    for (size_t i = 0; i < middleCount; ++i) appendUtf8(middle[i], &key);
    for (size_t i = to; i < points.size(); ++i) appendUtf8(points[i], &key);
    if (!key.empty()) index.find(Fold::kCaseAndAccents, key, ids);
  };
  const size_t n = points.size();
  for (size_t i = 0; i < n; ++i) look(i, i + 1, nullptr, 0);  // deleted
  for (size_t i = 0; i + 1 < n; ++i) {
    if (points[i] == points[i + 1]) continue;
    const int32_t swapped[2] = {points[i + 1], points[i]};
    look(i, i + 2, swapped, 2);
  }
  for (const int32_t letter : alphabet) {
    for (size_t i = 0; i < n; ++i) {
      if (points[i] != letter) look(i, i + 1, &letter, 1);  // replaced
    }
    for (size_t i = 0; i <= n; ++i) look(i, i, &letter, 1);  // inserted
  }
}

}  // namespace

std::vector<std::string_view> suggestionsFor(const WordIndex& index, std::string_view word,
                                             size_t limit) {
  const std::string loose = folded(word, Fold::kCaseAndAccents);
  std::vector<int32_t> points;
  if (loose.empty() || !decodeUtf8(loose, &points)) return {};
  std::vector<uint32_t> ids;
  index.find(Fold::kCaseAndAccents, loose, &ids);
  if (ids.empty()) findOneEditAway(index, points, &ids);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string_view> words;
  for (size_t i = 0; i < ids.size() && words.size() < limit; ++i) {
    const std::string_view w = index.word(ids[i]);
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  return words;
}
