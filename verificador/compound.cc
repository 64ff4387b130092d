/*
 * Tries a word whole first and only then by its hyphen-separated parts, which are views into the
 * caller's bytes and must all be in the index.
 */
#include "verificador/compound.h"

#include <algorithm>

#include "verificador/fold.h"

namespace {

bool holdsWhole(const WordIndex& index, std::string_view word) { return index.holds(word); }

}  // namespace

std::vector<std::string_view> compoundParts(std::string_view word) {
  if (word.find('-') == std::string_view::npos) return {};
  std::vector<std::string_view> parts;
  while (true) {
    const size_t hyphen = word.find('-');
    parts.push_back(word.substr(0, hyphen));
    if (parts.back().empty()) return {};
    if (hyphen == std::string_view::npos) return parts;
    word.remove_prefix(hyphen + 1);
  }
}

bool holdsWord(const WordIndex& index, std::string_view word) {
  if (holdsWhole(index, word)) return true;
  const std::vector<std::string_view> parts = compoundParts(word);
  // all_of is true for an empty range, so without the emptiness test every unknown word without a
  // hyphen would pass.
  return !parts.empty() && std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
    return holdsWhole(index, part);
  });
}
