// Fuzzes the word checker's core with index bytes that anyone could have put
// in words.txt.idx, and with word files: the first line of the input is the
// word asked about, and the rest is read as index bytes and then, once more,
// as a word file. Whatever the bytes, every lookup and every suggestion must
// end, read nothing outside them and keep its promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "verificador/compound.h"
#include "verificador/fold.h"
#include "verificador/suggest.h"
#include "verificador/word_index.h"

namespace {

constexpr size_t kSuggestions = 5;

// What the checker does with one word against one index.
void ask(const WordIndex& index, std::string_view word) {
  for (uint32_t id = 0; id < index.count() && id < 64; ++id) (void)index.word(id);
  if (!index.word(index.count()).empty()) __builtin_trap();  // one past the last
  const std::vector<int32_t> alphabet = index.alphabet();
  if (alphabet.size() > kMaxAlphabet) __builtin_trap();
  if (holdsWord(index, word)) return;
  const std::vector<std::string> suggestions = suggestionsFor(index, word, kSuggestions);
  if (suggestions.size() > kSuggestions) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos || newline > kCheckedTextBytes) return 0;
  const std::string_view word = input.substr(0, newline);
  // Copied, so that a read past the end of the index bytes is one that
  // AddressSanitizer sees.
  const std::string rest(input.substr(newline + 1));
  if (const auto index = WordIndex::from({rest.data(), rest.size()})) ask(*index, word);

  const std::string built = buildWordIndex(rest, WordFileId{});
  const auto index = WordIndex::from({built.data(), built.size()});
  if (!index) __builtin_trap();  // what is built is always an index
  // The word on the first line of a word file is one of its words.
  const std::string_view first = wordLineOf(std::string_view(rest).substr(0, rest.find('\n'))).word;
  if (!first.empty() && !holdsWord(*index, first)) __builtin_trap();
  ask(*index, word);
  return 0;
}
