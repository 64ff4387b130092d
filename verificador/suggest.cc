#include "verificador/suggest.h"

#include <algorithm>
#include <string>

#include "verificador/compound.h"
#include "verificador/fold.h"
#include "verificador/rank.h"

namespace {

// Looks up the accent-free forms of words that may have been meant by the
// one whose accent-free code points are `points`: itself, every string one
// edit away, and the other spellings of a sound. The letters inserted and
// put in place are those that occur in the word file, so every edit has a
// chance to be a word.
void findNear(const WordIndex& index, const std::vector<int32_t>& points,
              std::vector<uint32_t>* ids) {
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
  look(0, 0, nullptr, 0);                                     // accents only
  for (size_t i = 0; i < n; ++i) look(i, i + 1, nullptr, 0);  // deleted
  for (size_t i = 0; i + 1 < n; ++i) {
    if (points[i] == points[i + 1]) continue;
    const int32_t swapped[2] = {points[i + 1], points[i]};
    look(i, i + 2, swapped, 2);
  }
  for (const int32_t letter : index.alphabet()) {
    for (size_t i = 0; i < n; ++i) {
      if (points[i] != letter) look(i, i + 1, &letter, 1);  // replaced
    }
    for (size_t i = 0; i <= n; ++i) look(i, i, &letter, 1);  // inserted
  }
  // One sound, two spellings: ç (c once accents are gone) and ss, x and ch.
  const int32_t ss[2] = {'s', 's'}, ch[2] = {'c', 'h'}, c = 'c', x = 'x';
  for (size_t i = 0; i < n; ++i) {
    if (points[i] == 'c') look(i, i + 1, ss, 2);
    if (points[i] == 'x') look(i, i + 1, ch, 2);
    if (i + 1 < n && points[i] == 's' && points[i + 1] == 's') look(i, i + 2, &c, 1);
    if (i + 1 < n && points[i] == 'c' && points[i + 1] == 'h') look(i, i + 2, &x, 1);
  }
}

// The suggestions for a word that is not a compound.
std::vector<std::string> suggestionsForOne(const WordIndex& index, std::string_view word,
                                           size_t limit) {
  const std::optional<Spelling> typed = spellingOf(word);
  std::vector<int32_t> loose;
  if (!typed || !decodeUtf8(folded(word, Fold::kCaseAndAccents), &loose) || loose.empty()) {
    return {};
  }
  std::vector<uint32_t> ids;
  findNear(index, loose, &ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  struct Ranked {
    int cost;
    std::string_view word;
  };
  std::vector<Ranked> ranked;  // in file order, and so among equal costs after sorting
  for (const uint32_t id : ids) {
    const std::string_view w = index.word(id);
    const std::optional<Spelling> meant = spellingOf(w);
    if (meant) ranked.push_back({typoCost(*typed, *meant), w});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.cost < b.cost; });
  // Words that differ in case only are shown once, as the likeliest has it.
  std::vector<std::string> words, shown;
  for (size_t i = 0; i < ranked.size() && words.size() < limit; ++i) {
    std::string key = folded(ranked[i].word, Fold::kCase);
    if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
    shown.push_back(std::move(key));
    words.emplace_back(ranked[i].word);
  }
  return words;
}

// The suggestions for a word that is not a compound, in capitals where the
// word was typed in capitals, as it would be written so.
std::vector<std::string> suggestionsInCaseOf(const WordIndex& index, std::string_view word,
                                             size_t limit) {
  std::vector<std::string> words = suggestionsForOne(index, word, limit);
  if (inCapitals(word)) {
    for (std::string& w : words) w = capitalized(w);
  }
  return words;
}

}  // namespace

std::vector<std::string> suggestionsFor(const WordIndex& index, std::string_view word,
                                        size_t limit) {
  const std::vector<std::string_view> parts = compoundParts(word);
  const auto missing = std::find_if(parts.begin(), parts.end(), [&](std::string_view part) {
    return !holdsWord(index, part);
  });
  if (missing == parts.end()) return suggestionsInCaseOf(index, word, limit);
  // Each suggestion for the part in its place, between the parts as typed.
  const size_t before = static_cast<size_t>(missing->data() - word.data());
  const std::string_view head = word.substr(0, before);
  const std::string_view tail = word.substr(before + missing->size());
  std::vector<std::string> words;
  for (const std::string& suggestion : suggestionsInCaseOf(index, *missing, limit)) {
    words.push_back(std::string(head) + suggestion + std::string(tail));
  }
  return words;
}
