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
//
// Only edits that the index's affix filter allows are looked up: every
// letter before an edit must begin some word, and every letter after it end
// one. So the edits lie between the end of the longest prefix of `points`
// that begins a word and the start of the longest suffix that ends one, and
// a letter is put in only where it may follow the prefix before it and
// precede the suffix after it. A word with nothing near is known so from a
// few lines of the filter, however long it is.
void findNear(const WordIndex& index, const std::vector<int32_t>& points,
              std::vector<uint32_t>* ids) {
  const size_t n = points.size();
  // prefix[i]: the running hash of points[0, i); suffix[i]: of points[i, n).
  std::vector<uint64_t> prefix(n + 1), suffix(n + 1);
  prefix[0] = affixStart(Affix::kPrefix);
  size_t begun = 0;  // points[0, begun) begins a word, as far as the filter tells
  while (begun < n && index.mayExtend(prefix[begun], points[begun])) {
    prefix[begun + 1] = affixExtended(prefix[begun], points[begun]);
    ++begun;
  }
  suffix[n] = affixStart(Affix::kSuffix);
  size_t ends = n;  // points[ends, n) ends a word, as far as the filter tells
  while (ends > 0 && index.mayExtend(suffix[ends], points[ends - 1])) {
    suffix[ends - 1] = affixExtended(suffix[ends], points[ends - 1]);
    --ends;
  }
  // Whether points[0, i) + first may begin a word, and last + points[j, n)
  // end one: what an edit between them must leave.
  const auto fits = [&](size_t i, int32_t first, int32_t last, size_t j) {
    return i <= begun && j >= ends && index.mayExtend(prefix[i], first) &&
           index.mayExtend(suffix[j], last);
  };

  std::string key;
  const auto look = [&](size_t from, size_t to, const int32_t* middle, size_t middleCount) {
    // The word is points[0, from) + middle + points[to, end).
    key.clear();
    for (size_t i = 0; i < from; ++i) appendUtf8(points[i], &key);
    for (size_t i = 0; i < middleCount; ++i) appendUtf8(middle[i], &key);
    for (size_t i = to; i < points.size(); ++i) appendUtf8(points[i], &key);
    if (!key.empty()) index.find(Fold::kCaseAndAccents, key, ids);
  };
  if (begun == n && ends == 0) look(0, 0, nullptr, 0);  // accents only
  for (size_t i = 0; i < n; ++i) {  // deleted: points[i - 1] and points[i + 1] meet
    if (i <= begun && i + 1 >= ends && (i + 1 == n || index.mayExtend(prefix[i], points[i + 1])) &&
        (i == 0 || index.mayExtend(suffix[i + 1], points[i - 1]))) {
      look(i, i + 1, nullptr, 0);
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {  // swapped
    if (points[i] == points[i + 1] || !fits(i, points[i + 1], points[i], i + 2)) continue;
    const int32_t swapped[2] = {points[i + 1], points[i]};
    look(i, i + 2, swapped, 2);
  }
  for (const int32_t letter : index.alphabet()) {
    for (size_t i = 0; i < n; ++i) {  // replaced
      if (points[i] != letter && fits(i, letter, letter, i + 1)) look(i, i + 1, &letter, 1);
    }
    for (size_t i = 0; i <= n; ++i) {  // inserted
      if (fits(i, letter, letter, i)) look(i, i, &letter, 1);
    }
  }
  // One sound, two spellings: ç (c once accents are gone) and ss, x and ch.
  const int32_t ss[2] = {'s', 's'}, ch[2] = {'c', 'h'}, c = 'c', x = 'x';
  for (size_t i = 0; i < n; ++i) {
    if (points[i] == 'c' && fits(i, 's', 's', i + 1)) look(i, i + 1, ss, 2);
    if (points[i] == 'x' && fits(i, 'c', 'h', i + 1)) look(i, i + 1, ch, 2);
    if (i + 1 < n && points[i] == 's' && points[i + 1] == 's' && fits(i, 'c', 'c', i + 2)) {
      look(i, i + 2, &c, 1);
    }
    if (i + 1 < n && points[i] == 'c' && points[i + 1] == 'h' && fits(i, 'x', 'x', i + 2)) {
      look(i, i + 2, &x, 1);
    }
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
    if (meant) ranked.push_back({typoCost(*typed, *meant) + rarityCost(index.rarity(id)), w});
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
