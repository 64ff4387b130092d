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
  (void)index.word(0);                           // the first record, if any
  if (index.word(UINT32_MAX)) __builtin_trap();  // beyond every record
  if (index.alphabet().size() > kMaxAlphabet) __builtin_trap();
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
  // The first words of a word file are some of its words. (All of them
  // could spend the work that lookups through one index may do.)
  std::string_view text = rest;
  for (int line = 0; line < 16 && !text.empty(); ++line) {
    const size_t end = text.find('\n');
    const std::string_view w = wordLineOf(text.substr(0, end)).word;
    if (!w.empty() && !holdsWord(*index, w)) __builtin_trap();
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  ask(*index, word);
  return 0;
}
