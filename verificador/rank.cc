#include "verificador/rank.h"

#include <algorithm>
#include <array>
#include <string>

#include "verificador/fold.h"

namespace {

// The costs of the slips, out of 20 for a letter at random: a letter left out or
// a swap is as common as any slip, and a key beside is the commonest put in.
constexpr int kRandom = 20;
constexpr int kAccent = 6;       // "coracao" for "coração", "é" for "ê"
constexpr int kSound = 11;       // "cazamento" for "casamento", "xave" for "chave"
constexpr int kSwapped = 8;      // "csaa" for "casa"
constexpr int kNeighbour = 14;   // "cssa" for "casa": s is beside a
constexpr int kDoubled = 12;     // "pesoa" for "pessoa", "carrro" for "carro"
constexpr int kSilentH = 12;     // "oje" for "hoje"
constexpr int kStray = 16;       // a key beside the one before or after it
constexpr int kFirstLetter = 5;  // added when the first letters differ
constexpr int kCapitals = 7;     // added for a name or an acronym when none was typed
constexpr int kRarity = 2;       // added for each step of a word's rarity

// Portuguese letters, the most frequent first: the likelier to be left out.
constexpr std::array<std::pair<std::string_view, int>, 3> kLeftOut = {{
    {"aeo", 11},
    {"srindmutc", 12},
    {"lpvghqbf", 13},
}};

// A Portuguese keyboard's letters, each row half a key right of the one above
// (ç, right of l, is a c once accents are gone).
constexpr std::array<std::string_view, 3> kRows = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};

// The row and column of an accent-free letter, or -1.
constexpr std::pair<int, int> keyOf(int32_t letter) {
  for (size_t r = 0; r < kRows.size(); ++r) {
    for (size_t c = 0; c < kRows[r].size(); ++c) {
      if (kRows[r][c] == letter) {
        return {static_cast<int>(r), static_cast<int>(c)};
      }
    }
  }
  return {-1, -1};
}

constexpr bool touching(int32_t a, int32_t b) {
  const auto [ra, ca] = keyOf(a);
  const auto [rb, cb] = keyOf(b);
  if (ra < 0 || rb < 0 || a == b) return false;
  if (ra == rb) return ca - cb == 1 || cb - ca == 1;
  // A key touches the key below it and the one below and to its left.
  if (ra + 1 == rb) return cb == ca || cb == ca - 1;
  if (rb + 1 == ra) return ca == cb || ca == cb - 1;
  return false;
}

// For each letter from a to z, a bit for each letter whose key touches its own.
constexpr std::array<uint32_t, 26> kTouching = [] {
  std::array<uint32_t, 26> bits{};
  for (int32_t a = 0; a < 26; ++a) {
    for (int32_t b = 0; b < 26; ++b) {
      if (touching('a' + a, 'a' + b)) bits[static_cast<size_t>(a)] |= 1u << b;
    }
  }
  return bits;
}();

bool neighbours(int32_t a, int32_t b) {
  if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return false;
  return (kTouching[static_cast<size_t>(a - 'a')] >> (b - 'a') & 1) != 0;
}

constexpr int32_t kCedilla = 0xE7;  // ç

// Two letters that Portuguese spells one sound with; c/s covers ç/s too.
bool sameSound(int32_t typedBase, int32_t meantBase) {
  const auto pair = [&](int32_t a, int32_t b) {
    return (typedBase == a && meantBase == b) || (typedBase == b && meantBase == a);
  };
  return pair('s', 'z') || pair('g', 'j') || pair('x', 's') || pair('x', 'z') || pair('c', 's');
}

// What the meant word is known by when typos are weighed: its spelling, or
// only its form without case and accents, for a lower bound.
enum class Known { kSpelling, kForm };

template <Known known>
int replaced(const Spelling& t, size_t i, const Spelling& m, size_t j) {
  if (t.bases[i] == m.bases[j]) {
    return known == Known::kForm || t.points[i] == m.points[j] ? 0 : kAccent;
  }
  if (sameSound(t.bases[i], m.bases[j])) return kSound;
  if (neighbours(t.bases[i], m.bases[j])) return kNeighbour;
  return kRandom;
}

// The typed letter i that the meant word lacks.
int extra(const Spelling& t, size_t i) {
  const int32_t b = t.bases[i];
  if (i > 0 && t.bases[i - 1] == b) return kDoubled;
  if ((i > 0 && neighbours(t.bases[i - 1], b)) ||
      (i + 1 < t.bases.size() && neighbours(t.bases[i + 1], b))) {
    return kStray;
  }
  return kRandom;
}

// The meant letter j that the typed word lacks.
int left(const Spelling& m, size_t j) {
  const int32_t b = m.bases[j];
  if (j > 0 && m.bases[j - 1] == b) return kDoubled;
  if (b == 'h') return kSilentH;
  for (const auto& [letters, cost] : kLeftOut) {
    if (b < 0x80 && letters.find(static_cast<char>(b)) != std::string_view::npos) return cost;
  }
  return kRandom;
}

bool spells(const std::vector<int32_t>& points, size_t at, std::string_view pair) {
  return at + 2 <= points.size() && points[at] == pair[0] && points[at + 1] == pair[1];
}

// Two typed letters for one meant one, or one for two: ss for ç, ch for x;
// -1 for none. Where only the form is known, a c may be a ç.
template <Known known>
int oneSoundTwoLetters(const Spelling& one, size_t i, const Spelling& two, size_t at) {
  const bool cedilla = known == Known::kForm ? one.bases[i] == 'c' : one.points[i] == kCedilla;
  const std::vector<int32_t>& letters = known == Known::kForm ? two.bases : two.points;
  if (cedilla && spells(letters, at, "ss")) return kSound;
  if (one.bases[i] == 'x' && spells(letters, at, "ch")) return kSound;
  return -1;
}

// Whether the first letters differ, other than by one left out or put in
// before them, which is as likely there as anywhere.
bool firstLetterReplaced(const std::vector<int32_t>& typed, const std::vector<int32_t>& meant) {
  if (typed.empty() || meant.empty() || typed[0] == meant[0]) return false;
  return !(meant.size() > 1 && typed[0] == meant[1]) && !(typed.size() > 1 && typed[1] == meant[0]);
}

// Two neighbours swapped, typed i - 1 and i for meant j - 1 and j, or -1.
template <Known known>
int swapped(const Spelling& t, size_t i, const Spelling& m, size_t j) {
  if (t.bases[i] != m.bases[j - 1] || t.bases[i - 1] != m.bases[j]) return -1;
  if (known == Known::kForm) return kSwapped;
  return kSwapped + kAccent * ((t.points[i] != m.points[j - 1]) + (t.points[i - 1] != m.points[j]));
}

// costOf's table, at(i, j) the cost of typing typed[0, i) for meant[0, j): on
// the stack for words of up to 23 letters, as a check weighs dozens of words.
class CostTable {
 public:
  CostTable(size_t n, size_t m) : m_(m) {
    if (n >= kOnStack || m >= kOnStack) {
      more_.resize((n + 1) * (m + 1) + n + m);
      cells_ = more_.data();
      excess_ = cells_ + (n + 1) * (m + 1);
    }
    leftOut_ = excess_ + n;
  }
  CostTable(const CostTable&) = delete;
  CostTable& operator=(const CostTable&) = delete;

  int& at(size_t i, size_t j) { return cells_[i * (m_ + 1) + j]; }
  int& excess(size_t i) { return excess_[i]; }    ///< typed letter i in excess
  int& leftOut(size_t j) { return leftOut_[j]; }  ///< meant letter j left out

 private:
  static constexpr size_t kOnStack = 24;
  std::array<int, kOnStack * kOnStack> onStack_;
  std::array<int, 2 * kOnStack> costsOnStack_;
  std::vector<int> more_;
  size_t m_;
  int* cells_ = onStack_.data();
  int* excess_ = costsOnStack_.data();
  int* leftOut_ = nullptr;
};

// The cost of typing typed[0, i) for meant[0, j), from the cells before it.
template <Known known>
int cheapest(const Spelling& typed, const Spelling& meant, CostTable& d, size_t i, size_t j) {
  int best = d.at(i - 1, j - 1) + replaced<known>(typed, i - 1, meant, j - 1);
  best = std::min(best, d.at(i - 1, j) + d.excess(i - 1));
  best = std::min(best, d.at(i, j - 1) + d.leftOut(j - 1));
  if (i >= 2 && j >= 2) {
    const int c = swapped<known>(typed, i - 1, meant, j - 1);
    if (c >= 0) best = std::min(best, d.at(i - 2, j - 2) + c);
  }
  if (i >= 2) {
    const int c = oneSoundTwoLetters<known>(meant, j - 1, typed, i - 2);
    if (c >= 0) best = std::min(best, d.at(i - 2, j - 1) + c);
  }
  if (j >= 2) {
    const int c = oneSoundTwoLetters<known>(typed, i - 1, meant, j - 2);
    if (c >= 0) best = std::min(best, d.at(i - 1, j - 2) + c);
  }
  return best;
}

template <Known known>
int costOf(const Spelling& typed, const Spelling& meant) {
  const size_t n = typed.bases.size();
  const size_t m = meant.bases.size();
  CostTable d(n, m);
  // What a letter in excess, or left out, costs depends on it alone.
  for (size_t i = 0; i < n; ++i) d.excess(i) = extra(typed, i);
  for (size_t j = 0; j < m; ++j) d.leftOut(j) = left(meant, j);
  d.at(0, 0) = 0;
  for (size_t i = 1; i <= n; ++i) d.at(i, 0) = d.at(i - 1, 0) + d.excess(i - 1);
  for (size_t j = 1; j <= m; ++j) d.at(0, j) = d.at(0, j - 1) + d.leftOut(j - 1);
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) d.at(i, j) = cheapest<known>(typed, meant, d, i, j);
  }
  int cost = d.at(n, m);
  if (firstLetterReplaced(typed.bases, meant.bases)) cost += kFirstLetter;
  if (known == Known::kSpelling && meant.capitals && !typed.capitals) cost += kCapitals;
  return cost;
}

}  // namespace

std::optional<Spelling> spellingOf(std::string_view word) {
  Spelling s;
  if (!decodeUtf8(word, &s.points)) return std::nullopt;
  s.capitals = hasCapitals(s.points);
  (void)decodeUtf8(folded(word, Fold::kCase), &s.points);  // valid UTF-8 folds to valid UTF-8
  s.bases.reserve(s.points.size());
  for (const int32_t p : s.points) s.bases.push_back(baseLetter(p));
  return s;
}

int typoCost(const Spelling& typed, const Spelling& meant) {
  return costOf<Known::kSpelling>(typed, meant);
}

int typoCostBound(const Spelling& typed, const std::vector<int32_t>& form) {
  Spelling meant;
  meant.bases = form;
  return costOf<Known::kForm>(typed, meant);
}

int rarityCost(int rarity) { return kRarity * rarity; }
