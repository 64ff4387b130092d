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
// A key's 64-bit hash picks its bucket by its low bits and is its tag by its
// high ones, so a lookup reads one bucket and folds again only the words
// whose tag matches.

namespace {

constexpr auto& kMagic = kIndexMagic;
static_assert(std::is_trivially_copyable_v<WordIndex::Header>);
static_assert(sizeof(WordIndex::Header) == 88, "the layout has no padding");

constexpr int kTables = 2;

// The most work that the lookups through one index may do, counted in
// entries visited and bytes of words folded. A word's suggestions take some
// thousands of lookups of a few entries each, far below it; damaged bytes that put every word in one bucket stop here, after
// a fraction of a second, instead of running on for minutes.
constexpr uint64_t kMaxWork = uint64_t{1} << 25;

struct Layout {
  uint64_t starts, tables[kTables], alphabet, text, end;
};

Layout layoutOf(uint64_t words, uint64_t buckets, uint64_t alphabet, uint64_t textBytes) {
  Layout l;
  l.starts = sizeof(WordIndex::Header);
  uint64_t at = l.starts + 4 * (words + 1);
  for (uint64_t& table : l.tables) {
    table = at;
    at += 4 * (buckets + 1) + 8 * words;
  }
  l.alphabet = at;
  l.text = l.alphabet + 4 * alphabet;
  l.end = l.text + textBytes;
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
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) words.push_back(line);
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

}  // namespace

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
  const std::vector<std::string_view> words = wordsOf(text);
  const uint64_t buckets = std::bit_ceil(std::max<uint64_t>(words.size(), 1));
  std::vector<uint64_t> hashes[kTables];
  LetterCounts letters;
  std::vector<int32_t> points;
  uint64_t textBytes = 0;
  for (const std::string_view word : words) {
    hashes[0].push_back(hashOf(folded(word, Fold::kCase)));
    const std::string loose = folded(word, Fold::kCaseAndAccents);
    hashes[1].push_back(hashOf(loose));
    if (decodeUtf8(loose, &points)) {
      for (const int32_t p : points) letters.add(p);
    }
    textBytes += word.size();
  }
  const std::vector<uint32_t> alphabet = letters.alphabet();

  const Layout l = layoutOf(words.size(), buckets, alphabet.size(), textBytes);
  std::string out(l.end, '\0');
  WordIndex::Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.words = static_cast<uint32_t>(words.size());
  header.buckets = static_cast<uint32_t>(buckets);
  header.alphabet = static_cast<uint32_t>(alphabet.size());
  header.textBytes = textBytes;
  header.source = source;
  std::memcpy(out.data(), &header, sizeof header);
  uint64_t offset = 0;
  for (size_t id = 0; id < words.size(); ++id) {
    put32(&out, l.starts + 4 * id, offset);
    std::memcpy(out.data() + l.text + offset, words[id].data(), words[id].size());
    offset += words[id].size();
  }
  put32(&out, l.starts + 4 * words.size(), offset);
  for (int t = 0; t < kTables; ++t) putTable(&out, l.tables[t], buckets, hashes[t]);
  for (size_t i = 0; i < alphabet.size(); ++i) put32(&out, l.alphabet + 4 * i, alphabet[i]);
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
  if (layoutOf(h.words, h.buckets, h.alphabet, h.textBytes).end != bytes.size()) {
    return std::nullopt;
  }
  return WordIndex(bytes, h);
}

WordIndex::WordIndex(std::span<const char> bytes, const Header& header)
    : bytes_(bytes), header_(header) {
  const Layout l = layoutOf(header.words, header.buckets, header.alphabet, header.textBytes);
  starts_ = l.starts;
  for (int t = 0; t < kTables; ++t) tables_[t] = l.tables[t];
  alphabet_ = l.alphabet;
  text_ = l.text;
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
