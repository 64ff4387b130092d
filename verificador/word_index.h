// An index of a word file: its words in file order, and two hash tables that
// find them by their folded forms, laid out in one flat block of bytes so
// that it can be written to a file and mapped back without any decoding.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verificador/fold.h"

/// What tells one version of a word file from another: any change to it
/// changes at least one of these.
struct WordFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;

  static WordFileId of(const struct stat& st);
  bool operator==(const WordFileId&) const = default;
};

/// The first bytes of every index, whole or cut short.
inline constexpr char kIndexMagic[8] = {'Q', 'Z', 'W', 'I', 'D', 'X', '0', '2'};

/// The most letters that an index lists: those that edits insert and put in
/// place, so this bounds the work of a word's suggestions.
constexpr uint32_t kMaxAlphabet = 1024;

/// How rare a word is, from 0 (the default) to kMaxRarity: a rarer word is
/// suggested after likelier ones that are as near.
constexpr uint8_t kMaxRarity = 9;

/// A line of a word file: the word, and how rare it is. A line is a word,
/// or a word, a tab and one digit, its rarity ("corarão\t4"); a CR at its
/// end is no part of it.
struct WordLine {
  std::string_view word;
  uint8_t rarity = 0;
};
WordLine wordLineOf(std::string_view line);

/// The index bytes of the word file `text` (one word a line, see
/// wordLineOf; empty lines are no words), which has the identity `source`.
/// `text` must be shorter than 4 GiB.
std::string buildWordIndex(std::string_view text, const WordFileId& source);

/// The start of a running hash of the first letters of a word (kPrefix) or
/// of its last ones (kSuffix), in its folded(word, kCaseAndAccents) form;
/// see WordIndex::mayExtend.
enum class Affix { kPrefix, kSuffix };
uint64_t affixStart(Affix which);
/// The running hash `affix` with one letter more: the next one of a prefix,
/// or the one before a suffix.
uint64_t affixExtended(uint64_t affix, int32_t letter);

/// A view of index bytes that someone else owns. Every offset read from
/// them is checked before use, so damaged bytes can give wrong answers but
/// never a read outside them; and the work that all lookups through one view
/// may do is bounded, so that no bytes can make them run for long.
class WordIndex {
 public:
  /// The index in `bytes`, when they hold one whose sizes add up.
  static std::optional<WordIndex> from(std::span<const char> bytes);

  /// The word file the index was built from.
  const WordFileId& source() const { return header_.source; }
  /// How many words: ids run from 0 to count() - 1 in file order.
  uint32_t count() const { return header_.words; }
  /// The word with this id, as the file has it.
  std::string_view word(uint32_t id) const;
  /// Appends to `*ids` the ids of the words whose folded(word, how) is `key`.
  void find(Fold how, std::string_view key, std::vector<uint32_t>* ids) const;
  /// True when a word's folded(word, how) is `key`.
  bool contains(Fold how, std::string_view key) const;
  /// The code points of the words' folded(word, kCaseAndAccents), rising:
  /// all of them, or the kMaxAlphabet most frequent ones.
  std::vector<int32_t> alphabet() const;
  /// How rare the word with this id is (see wordLineOf).
  uint8_t rarity(uint32_t id) const;
  /// Whether some word's folded(word, kCaseAndAccents) may begin with the
  /// prefix whose running hash is `affix` followed by `letter`, or end with
  /// `letter` followed by the suffix whose running hash is `affix`. False is
  /// certain: no word does. True is likely, not certain (a filter of some
  /// bits a letter answers it, one cache line for all the letters after one
  /// affix), so that what can be near a word is known from a few lines.
  bool mayExtend(uint64_t affix, int32_t letter) const;

  /// The fixed part at the start of the bytes.
  struct Header {
    char magic[8];
    uint32_t words;
    uint32_t buckets;     // per table; a power of two
    uint32_t alphabet;    // code points
    uint32_t nearBlocks;  // of the affix filter, 64 bytes each
    uint64_t textBytes;
    WordFileId source;
  };

 private:
  explicit WordIndex(std::span<const char> bytes, const Header& header);
  uint32_t at(size_t offset) const;  // the 32-bit number at this offset
  // Whether the second table may hold a key with this hash: false is certain.
  bool mayHoldLoose(uint64_t hash) const;
  template <typename Visit>
  void forEachMatch(Fold how, std::string_view key, Visit visit) const;

  std::span<const char> bytes_;
  Header header_;
  mutable uint64_t work_ = 0;  // entries and folded bytes visited so far
  size_t starts_ = 0;          // offsets of the sections; see buildWordIndex
  size_t tables_[2] = {0, 0};
  size_t alphabet_ = 0;
  size_t text_ = 0;
  size_t rarities_ = 0;
  size_t near_ = 0;
  size_t loose_ = 0;
};
