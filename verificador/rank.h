// How likely a typo is: what orders the suggestions for a missing word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

/// The letters of a word as typos are weighed: its code points, case-folded
/// and in NFC, and beside each one its letter without accents.
struct Spelling {
  std::vector<int32_t> points;
  std::vector<int32_t> bases;
  bool capitals = false;  ///< whether it holds a capital letter
};

/// The spelling of `word`; none when it is not valid UTF-8.
std::optional<Spelling> spellingOf(std::string_view word);

/// How unlikely it is that a person who meant `meant` typed `typed`, as a
/// sum of the costs of the slips that turn one into the other, the cheapest
/// way: 0 for the same spelling, 20 for one letter deleted, inserted or put
/// in place of another at random; less for the slips that people make most
/// (an accent left out or put on the wrong letter, a neighbouring key on a
/// Portuguese keyboard, the spellings of one sound such as ç/ss, ch/x, g/j,
/// s/z, a doubled or undoubled letter, two letters swapped, a frequent
/// letter left out), and more when the first letter differs or `meant` has
/// capitals that `typed` lacks.
int typoCost(const Spelling& typed, const Spelling& meant);

/// No more than typoCost(typed, meant) for any `meant` whose letters without
/// case and accents (Spelling::bases) are `form`: where typoCost would weigh
/// an accent, or capitals, or tell ç from c, this does not.
int typoCostBound(const Spelling& typed, const std::vector<int32_t>& form);

/// What it adds to the cost of a suggestion that the word is as rare as
/// `rarity` says (see wordLineOf): 0 for the commonest words.
int rarityCost(int rarity);
