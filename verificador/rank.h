// How likely a typo is: what orders the suggestions for a missing word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

/// A word's code points, case-folded and in NFC, and each one without accents.
struct Spelling {
  std::vector<int32_t> points;
  std::vector<int32_t> bases;
  bool capitals = false;  ///< whether it holds a capital letter
};

/// None when `word` is not valid UTF-8.
std::optional<Spelling> spellingOf(std::string_view word);

/// How unlikely it is that someone who meant `meant` typed `typed`: the sum of
/// the cheapest slips between them, 20 for a letter left out, put in or replaced
/// at random, less for the commonest (an accent, a neighbouring key, one sound
/// spelt another way, a letter doubled or not, a swap, a frequent letter left
/// out), more where the first letter differs or `meant` has capitals `typed` lacks.
int typoCost(const Spelling& typed, const Spelling& meant);

/// No more than typoCost(typed, meant) for any `meant` whose Spelling::bases
/// are `form`: it weighs no accent, no capitals, and takes a c for a ç.
int typoCostBound(const Spelling& typed, const std::vector<int32_t>& form);

/// What a word's rarity adds to its cost as a suggestion: 0 for the commonest.
int rarityCost(int rarity);
