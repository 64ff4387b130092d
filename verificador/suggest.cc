#include "verificador/suggest.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

#include "verificador/compound.h"
#include "verificador/fold.h"
#include "verificador/rank.h"

namespace {

std::string encoded(const std::vector<int32_t>& points) {
  std::string out;
  for (const int32_t p : points) appendUtf8(p, &out);
  return out;
}

// Whether the form `meant` is one edit from the form `typed` (a letter put
// in, left out or put in place of another, or two neighbours swapped), one of
// its sounds spelt another way (ss for c, ch for x, and back), or the same.
bool nearForms(const std::vector<int32_t>& typed, const std::vector<int32_t>& meant) {
  // What is left of each without the letters they begin and end with alike.
  const size_t n = typed.size(), m = meant.size();
  size_t begin = 0;
  while (begin < n && begin < m && typed[begin] == meant[begin]) ++begin;
  size_t end = 0;
  while (end < std::min(n, m) - begin && typed[n - 1 - end] == meant[m - 1 - end]) ++end;
  const std::vector<int32_t> t(typed.begin() + static_cast<long>(begin),
                               typed.end() - static_cast<long>(end));
  const std::vector<int32_t> w(meant.begin() + static_cast<long>(begin),
                               meant.end() - static_cast<long>(end));
  const auto is = [](const std::vector<int32_t>& v, std::string_view letters) {
    return v.size() == letters.size() && std::equal(v.begin(), v.end(), letters.begin());
  };
  if (t.size() <= 1 && w.size() <= 1) return true;
  if (t.size() == 2 && w.size() == 2) return t[0] == w[1] && t[1] == w[0];
  return (is(t, "c") && is(w, "ss")) || (is(t, "ss") && is(w, "c")) ||
         (is(t, "x") && is(w, "ch")) || (is(t, "ch") && is(w, "x"));
}

// A word that may have been meant, as an entry of the index tells it,
// before its record is read.
struct Candidate {
  uint32_t record;
  int bound;                  // no more than its cost (see typoCostBound); its cost if plain
  std::vector<int32_t> form;  // its form without case and accents, as told
  bool told;                  // false: the entry did not tell it all
  bool plain;                 // told, and the word is its form (see KeyEntry::plain)
};

// Finds the words whose forms are near the typed word's `form` (see
// nearForms) in n + 1 lookups and a few more for a form of n letters, each
// entry telling the word's form, so how near it can be, before its record is read.
class Finder {
 public:
  Finder(const WordIndex& index, const Spelling& typed, const std::vector<int32_t>& form)
      : index_(index), typed_(typed), form_(form) {}

  std::vector<Candidate> find() {
    // Every word found is of n - 1 to n + 1 letters.
    if (form_.size() > size_t{index_.longestForm()} + 1) return {};
    lookUpForm();
    for (size_t first = 0; first < form_.size();) {
      // A run of one letter: leaving out any of them leaves the same string.
      size_t last = first;
      while (last + 1 < form_.size() && form_[last + 1] == form_[first]) ++last;
      lookUpWithout(first, last);
      first = last + 1;
    }
    lookUpRespellings();
    return std::move(found_);
  }

 private:
  // The words of the form, and those with one letter more.
  void lookUpForm() {
    const size_t n = form_.size();
    lookUp(form_, [&](const KeyEntry& e, std::vector<int32_t>* word) {
      if (e.at == KeyEntry::kWhole) return true;
      // The form with e.letter put in.
      if (static_cast<size_t>(e.at) > n) return false;
      word->insert(word->begin() + e.at, e.letter);
      return true;
    });
  }

  // The words of the form without a letter of the run from `first` to
  // `last`, and those that put another letter in its place or next to it.
  void lookUpWithout(size_t first, size_t last) {
    const size_t n = form_.size();
    std::vector<int32_t> shorter = form_;
    shorter.erase(shorter.begin() + static_cast<long>(first));
    const int32_t letter = form_[first];
    const auto i = static_cast<int32_t>(first), j = static_cast<int32_t>(last);
    lookUp(shorter, [&](const KeyEntry& e, std::vector<int32_t>* word) {
      if (e.at == KeyEntry::kWhole) return true;  // a letter typed in excess
      if (static_cast<size_t>(e.at) >= n) return false;
      const bool replaced = e.at >= i && e.at <= j && e.letter != letter;
      const bool swapped = e.letter == letter && (e.at == j + 1 || e.at + 1 == i);
      if (!replaced && !swapped) return false;  // two edits away
      word->insert(word->begin() + e.at, e.letter);
      return true;
    });
  }

  // One sound, two spellings: ç (c once accents are gone) and ss, x and ch.
  void lookUpRespellings() {
    const size_t n = form_.size();
    for (size_t i = 0; i < n; ++i) {
      if (form_[i] == 'c') respelt(i, 1, {'s', 's'});
      if (form_[i] == 'x') respelt(i, 1, {'c', 'h'});
      if (i + 1 < n && form_[i] == 's' && form_[i + 1] == 's') respelt(i, 2, {'c'});
      if (i + 1 < n && form_[i] == 'c' && form_[i + 1] == 'h') respelt(i, 2, {'x'});
    }
  }

  // Adds a candidate for each entry under `key`: untold where the entry does
  // not tell the word's form, else where tell(entry, &form) keeps it, having
  // turned `form` from the key into the word's form.
  template <typename Tell>
  void lookUp(const std::vector<int32_t>& key, Tell tell) {
    entries_.clear();
    index_.entriesOf(encoded(key), &entries_);
    for (const KeyEntry& e : entries_) {
      if (e.at == KeyEntry::kSomewhere ||
          (e.at != KeyEntry::kWhole && e.letter == KeyEntry::kSomeLetter)) {
        found_.push_back({e.record, rarityCost(e.rarity), {}, false, false});
        continue;
      }
      std::vector<int32_t> word = key;
      if (!tell(e, &word)) continue;
      const std::optional<Spelling> plain = e.plain ? spellingOf(encoded(word)) : std::nullopt;
      const int cost = plain ? typoCost(typed_, *plain) : typoCostBound(typed_, word);
      found_.push_back({e.record, cost + rarityCost(e.rarity), std::move(word), true, e.plain});
    }
  }

  // Looks up the form with `count` letters from `at` spelt as `other`.
  void respelt(size_t at, size_t count, std::initializer_list<int32_t> other) {
    std::vector<int32_t> key(form_.begin(), form_.begin() + static_cast<long>(at));
    key.insert(key.end(), other);
    key.insert(key.end(), form_.begin() + static_cast<long>(at + count), form_.end());
    lookUp(key, [](const KeyEntry& e, std::vector<int32_t>*) { return e.at == KeyEntry::kWhole; });
  }

  const WordIndex& index_;
  const Spelling& typed_;
  const std::vector<int32_t>& form_;
  std::vector<KeyEntry> entries_;
  std::vector<Candidate> found_;
};

// Whether `word`, spelt `meant`, is the candidate `c`: its form is the one
// told, or near the typed one where none was; else its entry was another key's.
bool isCandidate(const Candidate& c, std::string_view word, const Spelling& meant,
                 const std::vector<int32_t>& typedForm) {
  if (c.told && meant.bases == c.form) return true;
  std::vector<int32_t> form;
  if (!decodeUtf8(folded(word, Fold::kCaseAndAccents), &form)) return false;
  return c.told ? form == c.form : nearForms(typedForm, form);
}

struct Ranked {
  int cost;
  uint32_t record;
  std::string word;
  std::vector<int32_t> points;  // case-folded, as words that differ in case only have it
  bool read;                    // false: taken from its entry, its record still to be read
};

// The words ranked so far, by cost and then file order: the first `limit`
// that differ in more than case are shown.
class Ranking {
 public:
  Ranking(const WordIndex& index, size_t limit) : index_(index), limit_(limit) {}

  bool has(uint32_t record) const {
    return std::any_of(ranked_.begin(), ranked_.end(),
                       [&](const Ranked& r) { return r.record == record; });
  }

  void add(Ranked r) {
    const auto at =
        std::upper_bound(ranked_.begin(), ranked_.end(), r, [](const Ranked& a, const Ranked& b) {
          return a.cost != b.cost ? a.cost < b.cost : a.record < b.record;
        });
    ranked_.insert(at, std::move(r));
  }

  // Reads the records of the words shown that were taken from their entries,
  // dropping those their entries told wrong. Returns the cost of the last
  // word shown, once `limit` are.
  std::optional<int> settle() {
    for (;;) {
      size_t shown = 0;
      bool dropped = false;
      for (size_t i = 0; i < ranked_.size() && shown < limit_ && !dropped; ++i) {
        if (again(i)) continue;
        if (!ranked_[i].read) {
          const std::optional<IndexWord> w = index_.word(ranked_[i].record);
          if (!w || w->word != ranked_[i].word) {
            ranked_.erase(ranked_.begin() + static_cast<long>(i));
            dropped = true;
            continue;
          }
          ranked_[i].read = true;
        }
        if (++shown == limit_) return ranked_[i].cost;
      }
      if (!dropped) return std::nullopt;
    }
  }

  // The words shown, once settle() has been called.
  std::vector<std::string> shown() {
    std::vector<std::string> words;
    for (size_t i = 0; i < ranked_.size() && words.size() < limit_; ++i) {
      if (!again(i)) words.push_back(std::move(ranked_[i].word));
    }
    return words;
  }

 private:
  // Whether a likelier word differs from word `i` in case only.
  bool again(size_t i) const {
    return std::any_of(ranked_.begin(), ranked_.begin() + static_cast<long>(i),
                       [&](const Ranked& r) { return r.points == ranked_[i].points; });
  }

  const WordIndex& index_;
  size_t limit_;
  std::vector<Ranked> ranked_;
};

// The candidate `c` as it ranks, from its entry where that tells it all and
// else from its record; none where it was another key's entry.
std::optional<Ranked> rankedOf(const WordIndex& index, Candidate& c, const Spelling& typed,
                               const std::vector<int32_t>& typedForm) {
  if (c.plain) {
    std::string text = encoded(c.form);
    return Ranked{c.bound, c.record, std::move(text), std::move(c.form), false};
  }
  std::optional<IndexWord> w = index.word(c.record);
  if (!w) return std::nullopt;
  std::optional<Spelling> meant = spellingOf(w->word);
  if (!meant || !isCandidate(c, w->word, *meant, typedForm)) return std::nullopt;
  return Ranked{typoCost(typed, *meant) + rarityCost(w->rarity), c.record, std::move(w->word),
                std::move(meant->points), true};
}

// The suggestions for a word that is no compound. The candidates are taken
// by rising bound, until one's bound is above the cost of the last word shown.
std::vector<std::string> suggestionsForOne(const WordIndex& index, std::string_view word,
                                           size_t limit) {
  const std::optional<Spelling> typed = spellingOf(word);
  std::vector<int32_t> form;
  if (limit == 0 || !typed || !decodeUtf8(folded(word, Fold::kCaseAndAccents), &form) ||
      form.empty()) {
    return {};
  }
  std::vector<Candidate> candidates = Finder(index, *typed, form).find();
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.bound != b.bound ? a.bound < b.bound : a.record < b.record;
  });
  Ranking ranking(index, limit);
  std::optional<int> last;
  for (Candidate& c : candidates) {
    if (last && c.bound > *last) break;
    if (ranking.has(c.record)) continue;  // a word comes under several keys
    std::optional<Ranked> r = rankedOf(index, c, *typed, form);
    if (!r) continue;
    ranking.add(std::move(*r));
    last = ranking.settle();
  }
  return ranking.shown();
}

// The same, in capitals where the word was typed in capitals.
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
  const auto missing = std::find_if(parts.begin(), parts.end(),
                                    [&](std::string_view part) { return !holdsWord(index, part); });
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
