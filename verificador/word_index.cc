#include "verificador/word_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

// The bytes, in this order, all numbers in host byte order:
//   Header
//   starts    (words + 1) x u32: where each word begins in the text; the last
//             one is where the text ends
//   two tables, for Fold::kCase and then Fold::kCaseAndAccents, each:
//     buckets (buckets + 1) x u32: where each bucket begins in the entries
//     entries words x (u32 tag, u32 id), by bucket, ids rising in a bucket
//   alphabet  alphabet x u32: code points, rising
//   text      textBytes: the words one after another, with nothing between
//   rarities  words x u8: how rare each word is
//   near      nearBlocks x 64 bytes: the affix filter (see mayExtend)
//   loose     looseBlocksFor(words) x 64 bytes: a filter of the words' keys
//             in the second table, which a lookup there reads first
// A key's 64-bit hash picks its bucket by its low bits and is its tag by its
// high ones, so a lookup reads one bucket and folds again only the words
// whose tag matches.

namespace {

constexpr auto& kMagic = kIndexMagic;
static_assert(std::is_trivially_copyable_v<WordIndex::Header>);
static_assert(sizeof(WordIndex::Header) == 88, "the layout has no padding");

constexpr int kTables = 2;

// The affix filter: blocks of 512 bits, each the bits of the letters that
// extend the affixes that fall in it, kNearBits bits a letter.
constexpr uint64_t kNearBlockBytes = 64;
constexpr int kNearBits = 4;

// The filter of the second table's keys: some 10 bits a word, 6 of them set
// in one block of 512 for each word's key. Most of the keys that suggestions
// look up are no word's; this filter turns them away from a few dense pages
// instead of a bucket and its entries, two pages at random in megabytes.
constexpr int kLooseBits = 6;
uint64_t looseBlocksFor(uint64_t words) { return (words * 10 + 511) / 512; }

// The most work that the lookups through one index may do, counted in
// entries visited and bytes of words folded. A word's suggestions take some
// thousands of lookups of a few entries each, far below it; damaged bytes that put every word in one bucket stop here, after
// a fraction of a second, instead of running on for minutes.
constexpr uint64_t kMaxWork = uint64_t{1} << 25;

struct Layout {
  uint64_t starts, tables[kTables], alphabet, text, rarities, near, loose, end;
};

Layout layoutOf(uint64_t words, uint64_t buckets, uint64_t alphabet, uint64_t textBytes,
                uint64_t nearBlocks) {
  Layout l;
  l.starts = sizeof(WordIndex::Header);
  uint64_t at = l.starts + 4 * (words + 1);
  for (uint64_t& table : l.tables) {
    table = at;
    at += 4 * (buckets + 1) + 8 * words;
  }
  l.alphabet = at;
  l.text = l.alphabet + 4 * alphabet;
  l.rarities = l.text + textBytes;
  l.near = l.rarities + words;
  l.loose = l.near + kNearBlockBytes * nearBlocks;
  l.end = l.loose + kNearBlockBytes * looseBlocksFor(words);
  return l;
}

int tableOf(Fold how) { return how == Fold::kCase ? 0 : 1; }

// FNV-1a: simple, and fixed, since the hashes are stored in index files.
uint64_t hashOf(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

void put32(std::string* out, uint64_t offset, uint64_t value) {
  const auto v = static_cast<uint32_t>(value);
  std::memcpy(out->data() + offset, &v, sizeof v);
}

// The lines of `text` that are words.
std::vector<WordLine> wordsOf(std::string_view text) {
  std::vector<WordLine> words;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const WordLine line = wordLineOf(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!line.word.empty()) words.push_back(line);
  }
  return words;
}

// Writes one table: the words' hashes under one fold, grouped by bucket.
void putTable(std::string* out, uint64_t at, uint64_t buckets,
              const std::vector<uint64_t>& hashes) {
  std::vector<uint32_t> begin(buckets + 1, 0);
  for (const uint64_t h : hashes) ++begin[(h & (buckets - 1)) + 1];
  for (uint64_t b = 0; b < buckets; ++b) begin[b + 1] += begin[b];
  for (uint64_t b = 0; b <= buckets; ++b) put32(out, at + 4 * b, begin[b]);
  const uint64_t entries = at + 4 * (buckets + 1);
  for (uint32_t id = 0; id < hashes.size(); ++id) {
    const uint64_t slot = begin[hashes[id] & (buckets - 1)]++;
    put32(out, entries + 8 * slot, hashes[id] >> 32);
    put32(out, entries + 8 * slot + 4, id);
  }
}

// How often each code point occurs: in an array for the alphabets of
// Europe, which every word file uses, and in a hash table for the rest, so
// that a small word file is indexed without going through them all.
class LetterCounts {
 public:
  void add(int32_t point) {
    const auto p = static_cast<uint32_t>(point);
    if (p < kDense) {
      ++dense_[p];
    } else {
      ++sparse_[p];
    }
  }

  // The code points that occur, rising; only the kMaxAlphabet most frequent
  // ones where there are more.
  std::vector<uint32_t> alphabet() const {
    std::vector<std::pair<uint32_t, uint64_t>> counts;
    for (uint32_t p = 0; p < kDense; ++p) {
      if (dense_[p] != 0) counts.emplace_back(p, dense_[p]);
    }
    counts.insert(counts.end(), sparse_.begin(), sparse_.end());
    if (counts.size() > kMaxAlphabet) {
      std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      counts.resize(kMaxAlphabet);
    }
    std::vector<uint32_t> points;
    for (const auto& [p, n] : counts) points.push_back(p);
    std::sort(points.begin(), points.end());
    return points;
  }

 private:
  static constexpr uint32_t kDense = 0x800;
  std::vector<uint64_t> dense_ = std::vector<uint64_t>(kDense, 0);
  std::unordered_map<uint32_t, uint64_t> sparse_;
};

// Writes how rare each word is.
void putRarities(std::string* out, uint64_t at, const std::vector<WordLine>& words) {
  for (size_t id = 0; id < words.size(); ++id)
    (*out)[at + id] = static_cast<char>(words[id].rarity);
}

// splitmix64's finalizer: every bit of the result depends on every bit of x.
uint64_t mixed(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The block of the affix filter for the affix `affix`, of `blocks` (fewer
// than 2^32): its high 32 bits scaled to the number of blocks.
uint64_t nearBlockOf(uint64_t affix, uint64_t blocks) { return ((affix >> 32) * blocks) >> 32; }

// The bits of the letter `letter` after the affix `affix`, in its block:
// kNearBits numbers below 512.
uint64_t nearKeyOf(uint64_t affix, int32_t letter) { return affixExtended(affix ^ 0x5A5A, letter); }
uint32_t nearBit(uint64_t key, int k) { return static_cast<uint32_t>(key >> (9 * k)) & 511; }

// Where the key whose hash is `hash` lies in the filter of the second
// table's keys, of `blocks` blocks: its block, and its kLooseBits bits.
uint64_t looseBlockOf(uint64_t hash, uint64_t blocks) { return ((hash >> 32) * blocks) >> 32; }
uint32_t looseBit(uint64_t hash, int k) {
  return static_cast<uint32_t>(mixed(hash) >> (9 * k)) & 511;
}

// Writes the filter of the second table's keys, whose hashes are `hashes`.
void putLooseFilter(std::string* out, uint64_t at, const std::vector<uint64_t>& hashes) {
  const uint64_t blocks = looseBlocksFor(hashes.size());
  for (const uint64_t h : hashes) {
    const uint64_t block = at + kNearBlockBytes * looseBlockOf(h, blocks);
    for (int k = 0; k < kLooseBits; ++k) {
      const uint32_t bit = looseBit(h, k);
      char& byte = (*out)[block + bit / 8];
      byte = static_cast<char>(static_cast<uint8_t>(byte) | 1u << (bit % 8));
    }
  }
}

// The affix filter of a word file as it is built: for every prefix of a
// word's accent-free form, the letter that follows it, and for every
// suffix, the letter before it.
class NearFilter {
 public:
  // Sized for a text of `letters` letters at most: some 10 bits for each
  // distinct affix and letter of a dictionary, whose words share most of them.
  explicit NearFilter(uint64_t letters)
      : blocks_(std::max<uint64_t>(1, (2 * letters * 2 + 511) / 512)),
        bits_(blocks_ * kNearBlockBytes, 0) {}

  uint64_t blocks() const { return blocks_; }

  // Adds the affixes of a word's accent-free form. Words in a dictionary's
  // order share their first letters with the word before them, whose
  // prefixes are in already.
  void add(const std::vector<int32_t>& points) {
    const size_t shared = static_cast<size_t>(
        std::mismatch(points.begin(), points.end(), last_.begin(), last_.end()).first -
        points.begin());
    uint64_t prefix = affixStart(Affix::kPrefix);
    for (size_t i = 0; i < points.size(); ++i) {
      if (i >= shared) set(prefix, points[i]);
      prefix = affixExtended(prefix, points[i]);
    }
    uint64_t suffix = affixStart(Affix::kSuffix);
    for (size_t i = points.size(); i-- > 0;) {
      set(suffix, points[i]);
      suffix = affixExtended(suffix, points[i]);
    }
    last_ = points;
  }

  void put(std::string* out, uint64_t at) const {
    std::memcpy(out->data() + at, bits_.data(), bits_.size());
  }

 private:
  void set(uint64_t affix, int32_t letter) {
    uint8_t* block = bits_.data() + nearBlockOf(affix, blocks_) * kNearBlockBytes;
    const uint64_t key = nearKeyOf(affix, letter);
    for (int k = 0; k < kNearBits; ++k) {
      const uint32_t bit = nearBit(key, k);
      block[bit / 8] = static_cast<uint8_t>(block[bit / 8] | 1u << (bit % 8));
    }
  }

  uint64_t blocks_;
  std::vector<uint8_t> bits_;
  std::vector<int32_t> last_;  // the word added last
};

}  // namespace

WordLine wordLineOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\t' && line[n - 1] >= '0' && line[n - 1] <= '0' + kMaxRarity) {
    return {line.substr(0, n - 2), static_cast<uint8_t>(line[n - 1] - '0')};
  }
  return {line, 0};
}

uint64_t affixStart(Affix which) {
  return which == Affix::kPrefix ? 0x243F6A8885A308D3ull : 0x13198A2E03707344ull;
}

uint64_t affixExtended(uint64_t affix, int32_t letter) {
  return mixed(affix +
               (static_cast<uint64_t>(static_cast<uint32_t>(letter)) + 1) * 0x9E3779B97F4A7C15ull);
}

WordFileId WordFileId::of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

std::string buildWordIndex(std::string_view text, const WordFileId& source) {
  const std::vector<WordLine> words = wordsOf(text);
  const uint64_t buckets = std::bit_ceil(std::max<uint64_t>(words.size(), 1));
  std::vector<uint64_t> hashes[kTables];
  LetterCounts letters;
  uint64_t textBytes = 0;
  for (const WordLine& line : words) textBytes += line.word.size();
  NearFilter near(textBytes);
  std::vector<int32_t> points;
  for (const WordLine& line : words) {
    hashes[0].push_back(hashOf(folded(line.word, Fold::kCase)));
    const std::string loose = folded(line.word, Fold::kCaseAndAccents);
    hashes[1].push_back(hashOf(loose));
    if (decodeUtf8(loose, &points)) {
      for (const int32_t p : points) letters.add(p);
      near.add(points);
    }
  }
  const std::vector<uint32_t> alphabet = letters.alphabet();

  const Layout l = layoutOf(words.size(), buckets, alphabet.size(), textBytes, near.blocks());
  std::string out(l.end, '\0');
  WordIndex::Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.words = static_cast<uint32_t>(words.size());
  header.buckets = static_cast<uint32_t>(buckets);
  header.alphabet = static_cast<uint32_t>(alphabet.size());
  header.nearBlocks = static_cast<uint32_t>(near.blocks());
  header.textBytes = textBytes;
  header.source = source;
  std::memcpy(out.data(), &header, sizeof header);
  uint64_t offset = 0;
  for (size_t id = 0; id < words.size(); ++id) {
    const std::string_view word = words[id].word;
    put32(&out, l.starts + 4 * id, offset);
    std::memcpy(out.data() + l.text + offset, word.data(), word.size());
    offset += word.size();
  }
  put32(&out, l.starts + 4 * words.size(), offset);
  for (int t = 0; t < kTables; ++t) putTable(&out, l.tables[t], buckets, hashes[t]);
  for (size_t i = 0; i < alphabet.size(); ++i) put32(&out, l.alphabet + 4 * i, alphabet[i]);
  putRarities(&out, l.rarities, words);
  near.put(&out, l.near);
  putLooseFilter(&out, l.loose, hashes[1]);
  return out;
}

std::optional<WordIndex> WordIndex::from(std::span<const char> bytes) {
  Header h;
  if (bytes.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // Bounds that keep the sums below from overflowing.
  if (h.words >= (1u << 31) || !std::has_single_bit(h.buckets) || h.alphabet > kMaxAlphabet ||
      h.textBytes > UINT32_MAX) {
    return std::nullopt;
  }
  if (layoutOf(h.words, h.buckets, h.alphabet, h.textBytes, h.nearBlocks).end != bytes.size()) {
    return std::nullopt;
  }
  return WordIndex(bytes, h);
}

WordIndex::WordIndex(std::span<const char> bytes, const Header& header)
    : bytes_(bytes), header_(header) {
  const Layout l =
      layoutOf(header.words, header.buckets, header.alphabet, header.textBytes, header.nearBlocks);
  starts_ = l.starts;
  for (int t = 0; t < kTables; ++t) tables_[t] = l.tables[t];
  alphabet_ = l.alphabet;
  text_ = l.text;
  rarities_ = l.rarities;
  near_ = l.near;
  loose_ = l.loose;
}

uint32_t WordIndex::at(size_t offset) const {
  uint32_t v;
  std::memcpy(&v, bytes_.data() + offset, sizeof v);
  return v;
}

std::string_view WordIndex::word(uint32_t id) const {
  if (id >= header_.words) return {};
  const uint32_t begin = at(starts_ + 4 * size_t{id});
  const uint32_t end = at(starts_ + 4 * size_t{id} + 4);
  if (begin > end || end > header_.textBytes) return {};
  return {bytes_.data() + text_ + begin, end - begin};
}

template <typename Visit>
void WordIndex::forEachMatch(Fold how, std::string_view key, Visit visit) const {
  const uint64_t h = hashOf(key);
  if (how == Fold::kCaseAndAccents && !mayHoldLoose(h)) return;
  const size_t table = tables_[tableOf(how)];
  const size_t bucket = h & (header_.buckets - 1);
  const uint32_t begin = at(table + 4 * bucket);
  const uint32_t end = at(table + 4 * bucket + 4);
  if (begin > end || end > header_.words) return;
  const size_t entries = table + 4 * (size_t{header_.buckets} + 1);
  const auto tag = static_cast<uint32_t>(h >> 32);
  for (size_t e = begin; e < end && work_ < kMaxWork; ++e) {
    ++work_;
    if (at(entries + 8 * e) != tag) continue;
    const uint32_t id = at(entries + 8 * e + 4);
    if (id >= header_.words) continue;
    const std::string_view candidate = word(id);
    work_ += candidate.size();
    if (folded(candidate, how) == key && !visit(id)) return;
  }
}

void WordIndex::find(Fold how, std::string_view key, std::vector<uint32_t>* ids) const {
  forEachMatch(how, key, [ids](uint32_t id) {
    ids->push_back(id);
    return true;
  });
}

bool WordIndex::contains(Fold how, std::string_view key) const {
  bool found = false;
  forEachMatch(how, key, [&found](uint32_t) {
    found = true;
    return false;
  });
  return found;
}

std::vector<int32_t> WordIndex::alphabet() const {
  std::vector<int32_t> points(header_.alphabet);
  for (size_t i = 0; i < points.size(); ++i)
    points[i] = static_cast<int32_t>(at(alphabet_ + 4 * i));
  return points;
}

uint8_t WordIndex::rarity(uint32_t id) const {
  if (id >= header_.words) return 0;
  return std::min(static_cast<uint8_t>(bytes_[rarities_ + id]), kMaxRarity);
}

bool WordIndex::mayExtend(uint64_t affix, int32_t letter) const {
  if (header_.nearBlocks == 0) return false;
  const size_t block = near_ + kNearBlockBytes * nearBlockOf(affix, header_.nearBlocks);
  const uint64_t key = nearKeyOf(affix, letter);
  for (int k = 0; k < kNearBits; ++k) {
    const uint32_t bit = nearBit(key, k);
    if ((static_cast<uint8_t>(bytes_[block + bit / 8]) >> (bit % 8) & 1) == 0) return false;
  }
  return true;
}

bool WordIndex::mayHoldLoose(uint64_t hash) const {
  const uint64_t blocks = looseBlocksFor(header_.words);
  if (blocks == 0) return false;
  const size_t block = loose_ + kNearBlockBytes * looseBlockOf(hash, blocks);
  for (int k = 0; k < kLooseBits; ++k) {
    const uint32_t bit = looseBit(hash, k);
    if ((static_cast<uint8_t>(bytes_[block + bit / 8]) >> (bit % 8) & 1) == 0) return false;
  }
  return true;
}
