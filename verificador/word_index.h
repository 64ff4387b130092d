// An index of a word file: its words in file order, and a hash table that
// finds them by their forms without case and accents, and by each of those
// forms with one letter left out, laid out in one flat block of bytes that is
// written to a file and read back a few bytes at a time, without decoding.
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
inline constexpr char kIndexMagic[8] = {'Q', 'Z', 'W', 'I', 'D', 'X', '0', '3'};

/// The most letters that an index names in its entries (see KeyEntry): the
/// commonest ones, where a word file has more.
constexpr uint32_t kMaxAlphabet = 1023;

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
/// `text` must be shorter than 2 GiB.
std::string buildWordIndex(std::string_view text, const WordFileId& source);

/// A word of the index.
struct IndexWord {
  std::string word;  ///< as the file has it
  uint8_t rarity = 0;
};

/// What a key, a form without case and accents (folded(word,
/// kCaseAndAccents)), leads to in the index: a word whose form is the key, or
/// is the key with one letter put in.
struct KeyEntry {
  static constexpr int32_t kWhole = -1;       ///< for `at`: the word's form is the key
  static constexpr int32_t kSomewhere = -2;   ///< for `at`: the place is not told
  static constexpr int32_t kSomeLetter = -1;  ///< for `letter`: the letter is not told

  /// Where the word's record is (see WordIndex::word); records lie in file
  /// order.
  uint32_t record = 0;
  /// Where the letter goes in, counted in code points, or kWhole or
  /// kSomewhere. The index tells places below 62.
  int32_t at = kWhole;
  /// The code point put in, or kSomeLetter: the index tells the kMaxAlphabet
  /// commonest.
  int32_t letter = kSomeLetter;
  /// How rare the word is (see wordLineOf).
  uint8_t rarity = 0;
  /// Whether the word is its form, byte for byte, and has no capitals: so
  /// the entry tells it all.
  bool plain = false;
};

/// An index's bytes, read where they are: in memory that someone else owns,
/// or in a file, with pread. Every offset read from them is checked before
/// use, so damaged bytes, or a file cut short, can give wrong answers but
/// never a read outside them; and the work that all lookups through one index
/// may do is bounded, so that no bytes can make them run for long.
class WordIndex {
 public:
  /// The index in `bytes`, when they hold one whose sizes add up.
  static std::optional<WordIndex> from(std::span<const char> bytes);
  /// The index in the first `size` bytes of the file open as `fd`, which must
  /// stay open while the index is used, when they hold one whose sizes add
  /// up. It is read anew for each lookup, so its pages are never mapped.
  static std::optional<WordIndex> fromFile(int fd, uint64_t size);

  /// The word file the index was built from.
  const WordFileId& source() const { return header_.source; }
  /// How many words it holds.
  uint32_t count() const { return header_.words; }
  /// The most code points of a word's form without case and accents.
  uint32_t longestForm() const { return header_.longest; }
  /// Whether it holds a word whose folded(word, kCase) is that of `word`.
  bool holds(std::string_view word) const;
  /// Appends to `*entries` what `key` leads to, in file order.
  /// Rarely an entry is another key's: one in 2,048 of the others in its
  /// bucket.
  void entriesOf(std::string_view key, std::vector<KeyEntry>* entries) const;
  /// The word whose record is at `record`; none where no record is there.
  std::optional<IndexWord> word(uint32_t record) const;
  /// The letters that entries tell (see KeyEntry::letter), rising: all the
  /// code points of the words' forms, or the kMaxAlphabet commonest ones.
  const std::vector<int32_t>& alphabet() const { return letters_; }

  /// The fixed part at the start of the bytes.
  struct Header {
    char magic[8];
    uint32_t words;
    uint32_t buckets;   // a power of two
    uint32_t alphabet;  // code points
    uint32_t entries;
    uint32_t recordBytes;
    uint32_t longest;  // the most code points of a word's form
    WordFileId source;
  };

 private:
  WordIndex(std::span<const char> bytes, int fd, const Header& header);
  static std::optional<WordIndex> checked(std::span<const char> bytes, int fd, uint64_t size);
  // Reads `n` bytes at `offset` into `out`: false where they are not all there.
  bool read(uint64_t offset, size_t n, void* out) const;
  // Whether the work bound allows `units` more, counting them.
  bool mayWork(uint64_t units) const;

  std::span<const char> bytes_;  // the bytes, where they are in memory
  int fd_ = -1;                  // else the file that holds them
  Header header_;
  std::vector<int32_t> letters_;  // the alphabet
  mutable uint64_t work_ = 0;     // entries visited and bytes of records read so far
  uint64_t alphabet_ = 0;         // offsets of the sections; see buildWordIndex
  uint64_t records_ = 0;
  uint64_t buckets_ = 0;
  uint64_t entries_ = 0;
};
