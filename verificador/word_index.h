// An index of a word file: its words, and a hash table that finds them by
// their forms without case and accents and by those forms one letter short, in
// one block of bytes that a lookup reads a few at a time, without decoding.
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

/// What tells one version of a word file from another.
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

inline constexpr char kIndexMagic[8] = {'Q', 'Z', 'W', 'I', 'D', 'X', '0', '3'};

/// The most letters an index names in its entries (KeyEntry::letter): the commonest.
constexpr uint32_t kMaxAlphabet = 1023;

/// The rarest a word is (0 by default): a rarer one comes after likelier ones as near.
constexpr uint8_t kMaxRarity = 9;

/// A line of a word file: a word, alone or with a tab and its rarity ("corarão\t4"),
/// then perhaps a CR, which is no part of it.
struct WordLine {
  std::string_view word;
  uint8_t rarity = 0;
};
WordLine wordLineOf(std::string_view line);

/// The index bytes of the word file `text` (see wordLineOf; empty lines are no
/// words), shorter than 2 GiB, whose identity is `source`.
std::string buildWordIndex(std::string_view text, const WordFileId& source);

struct IndexWord {
  std::string word;  ///< as the file has it
  uint8_t rarity = 0;
};

/// What a key, a form without case and accents, leads to: a word whose form
/// is the key, or the key with one letter put in.
struct KeyEntry {
  static constexpr int32_t kWhole = -1;       ///< for `at`: the word's form is the key
  static constexpr int32_t kSomewhere = -2;   ///< for `at`: the place is not told
  static constexpr int32_t kSomeLetter = -1;  ///< for `letter`: the letter is not told

  uint32_t record = 0;  ///< where the word's record is; records lie in file order
  /// Where the letter goes in, in code points (the index tells places below 62),
  /// or kWhole or kSomewhere.
  int32_t at = kWhole;
  int32_t letter = kSomeLetter;  ///< the code point put in, or kSomeLetter
  uint8_t rarity = 0;
  /// Whether the word is its form, byte for byte, and has no capitals: the
  /// entry tells it all.
  bool plain = false;
};

/// An index's bytes, read where they are: in memory someone else owns, or in
/// a file with pread. Damaged bytes, or a file cut short, can give wrong
/// answers, never a read outside them, and the work of all lookups is bounded.
class WordIndex {
 public:
  /// The index in `bytes`, or in the first `size` bytes of the file `fd`,
  /// which must stay open while it is used, when their sizes add up.
  static std::optional<WordIndex> from(std::span<const char> bytes);
  static std::optional<WordIndex> fromFile(int fd, uint64_t size);

  const WordFileId& source() const { return header_.source; }
  uint32_t count() const { return header_.words; }
  /// The most code points of a word's form.
  uint32_t longestForm() const { return header_.longest; }
  /// Whether it holds a word whose folded(word, kCase) is that of `word`.
  bool holds(std::string_view word) const;
  /// Appends to `*entries` what `key` leads to, in file order; rarely, one in
  /// 2,048 of the others in its bucket, an entry is another key's.
  void entriesOf(std::string_view key, std::vector<KeyEntry>* entries) const;
  /// The word whose record is at `record`; none where no record is there.
  std::optional<IndexWord> word(uint32_t record) const;
  /// The letters that entries tell, rising.
  const std::vector<int32_t>& alphabet() const { return letters_; }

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
  bool read(uint64_t offset, size_t n, void* out) const;  // false where not all there
  bool mayWork(uint64_t units) const;  // whether the work bound allows `units` more

  std::span<const char> bytes_;  // the bytes, where they are in memory
  int fd_ = -1;                  // else the file that holds them
  Header header_;
  std::vector<int32_t> letters_;  // the alphabet
  mutable uint64_t work_ = 0;     // entries visited and bytes of records read so far
  uint64_t alphabet_ = 0;         // the sections' offsets
  uint64_t records_ = 0;
  uint64_t buckets_ = 0;
  uint64_t entries_ = 0;
};
