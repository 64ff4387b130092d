#include "verificador/word_index.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/fd.h"

// The bytes, in this order, numbers in host byte order:
//   Header
//   alphabet  alphabet x u32: the letters that entries name, rising
//   records   recordBytes: each word in file order, as a u8 (its rarity), its
//             length in bytes (LEB128) and its bytes
//   buckets   (buckets + 1) x (u32, u32): where each bucket begins in the
//             entries, and a filter of its keys that most misses stop at
//   entries   entries x 8 bytes, by bucket, in file order within one: a u32,
//             where the word's record is; a u16, the key's tag in its high 11
//             bits, then the plain bit, then the rarity in the low 4; a u16, in
//             its low 6 bits 0 for the form itself or p + 1 for the form with
//             the letter at place p left out (63 beyond 61), in its high 10 the
//             letter's number in the alphabet (1023 beyond it)
// A word has an entry under its form and under each string that the form
// becomes with a letter left out, so the words one edit away from a form of n
// letters lie in n + 1 buckets. A key's 64-bit hash picks its bucket by its
// low bits and is its tag by its high ones.

namespace {

constexpr auto& kMagic = kIndexMagic;
static_assert(std::is_trivially_copyable_v<WordIndex::Header>);
static_assert(sizeof(WordIndex::Header) == 88, "the layout has no padding");

constexpr uint64_t kEntryBytes = 8;
constexpr uint64_t kSlotBytes = 8;
constexpr int kPlaceBits = 6;
constexpr uint32_t kWholePlace = 0;
constexpr uint32_t kSomePlace = (1u << kPlaceBits) - 1;  // 63: a place beyond 61
constexpr uint32_t kNoLetter = 1023;                     // a letter beyond the alphabet
static_assert(kNoLetter == kMaxAlphabet);

// The most work of all lookups through one index, in entries visited and bytes
// of records read: a word's suggestions take some thousands, and damaged bytes
// that put every word in one bucket stop here within a fraction of a second.
constexpr uint64_t kMaxWork = uint64_t{1} << 22;
constexpr uint64_t kRecordWork = 16;  // counted for each record besides its bytes

// What is read of a record at first: the words of a dictionary are shorter.
constexpr size_t kRecordRead = 48;

struct Layout {
  uint64_t alphabet, records, buckets, entries, end;
};

Layout layoutOf(uint64_t alphabet, uint64_t recordBytes, uint64_t buckets, uint64_t entries) {
  Layout l;
  l.alphabet = sizeof(WordIndex::Header);
  l.records = l.alphabet + 4 * alphabet;
  l.buckets = l.records + recordBytes;
  l.entries = l.buckets + kSlotBytes * (buckets + 1);
  l.end = l.entries + kEntryBytes * entries;
  return l;
}

// splitmix64's finalizer: every bit of the result depends on every bit of x.
uint64_t mixed(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A key's bytes as a polynomial in kBase, so that the hash of a key with a
// letter left out follows from sums of what comes before and after it. Fixed:
// index files hold the hashes.
constexpr uint64_t kBase = 0x100000001B3ull;

uint64_t polynomialOf(std::string_view key) {
  uint64_t h = 0;
  for (const char c : key) h = h * kBase + static_cast<uint8_t>(c) + 1;
  return h;
}

uint64_t hashOf(uint64_t polynomial, uint64_t length) {
  return mixed(polynomial ^ (length * 0x9E3779B97F4A7C15ull));
}

uint64_t hashOf(std::string_view key) { return hashOf(polynomialOf(key), key.size()); }

constexpr int kRarityBits = 4;
constexpr int kTagShift = kRarityBits + 1;
constexpr uint16_t kPlainBit = 1u << kRarityBits;
static_assert(kMaxRarity < 1 << kRarityBits);

// A key's bits in its bucket's filter, from bits of its hash that neither
// its bucket nor its tag uses.
uint32_t filterBitsOf(uint64_t hash) {
  const uint64_t h = mixed(hash ^ 0x5851F42D4C957F2Dull);
  return 1u << (h & 31) | 1u << (h >> 5 & 31);
}

uint16_t tagOf(uint64_t hash) { return static_cast<uint16_t>(hash >> 48 >> kTagShift); }

size_t utf8Length(int32_t point) {
  return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
}

void put32(char* at, uint64_t value) {
  const auto v = static_cast<uint32_t>(value);
  std::memcpy(at, &v, sizeof v);
}

uint32_t get32(const char* bytes) {
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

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

// How often each code point occurs: in an array for Europe's alphabets, in a
// hash table beyond, so that a small word file is indexed without scanning all.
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

  // The code points that occur, rising: the kMaxAlphabet most frequent.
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

  static constexpr uint32_t kDense = 0x800;

 private:
  std::vector<uint64_t> dense_ = std::vector<uint64_t>(kDense, 0);
  std::unordered_map<uint32_t, uint64_t> sparse_;
};

// The number of each letter of an alphabet, as entries name it.
class LetterNumbers {
 public:
  explicit LetterNumbers(const std::vector<uint32_t>& alphabet) {
    for (size_t i = 0; i < alphabet.size(); ++i) {
      const auto n = static_cast<uint16_t>(i);
      if (alphabet[i] < LetterCounts::kDense) {
        dense_[alphabet[i]] = n;
      } else {
        sparse_[alphabet[i]] = n;
      }
    }
  }

  uint32_t of(int32_t point) const {
    const auto p = static_cast<uint32_t>(point);
    if (p < LetterCounts::kDense) return dense_[p];
    const auto found = sparse_.find(p);
    return found == sparse_.end() ? kNoLetter : found->second;
  }

 private:
  std::vector<uint16_t> dense_ = std::vector<uint16_t>(LetterCounts::kDense, kNoLetter);
  std::unordered_map<uint32_t, uint16_t> sparse_;
};

class FormKeys {
 public:
  explicit FormKeys(const LetterNumbers& numbers) : numbers_(numbers) {}

  // Calls visit(hash, info) for each key of `form`, whose code points are
  // `points` (none where it is not UTF-8); `info` is the entry's last u16.
  template <typename Visit>
  void forEach(std::string_view form, const std::vector<int32_t>& points, Visit visit) {
    const size_t n = form.size();
    // prefix_[k]: the polynomial of form[0, k); powers_[k]: kBase^k.
    prefix_.resize(n + 1);
    for (size_t k = 0; k < n; ++k)
      prefix_[k + 1] = prefix_[k] * kBase + static_cast<uint8_t>(form[k]) + 1;
    while (powers_.size() <= n) powers_.push_back(powers_.back() * kBase);
    visit(hashOf(prefix_[n], n), (kNoLetter << kPlaceBits) | kWholePlace);
    size_t from = 0;
    for (size_t p = 0; p < points.size(); ++p) {
      // form[0, from) + form[to, n): what comes before, raised past what
      // comes after, and what comes after.
      const size_t to = from + utf8Length(points[p]);
      const uint64_t after = prefix_[n] - prefix_[to] * powers_[n - to];
      const uint64_t left = prefix_[from] * powers_[n - to] + after;
      const uint32_t place = p + 1 < kSomePlace ? static_cast<uint32_t>(p + 1) : kSomePlace;
      visit(hashOf(left, n - (to - from)), (numbers_.of(points[p]) << kPlaceBits) | place);
      from = to;
    }
  }

 private:
  const LetterNumbers& numbers_;
  std::vector<uint64_t> prefix_;
  std::vector<uint64_t> powers_ = {1};
};

uint64_t recordLength(const WordLine& line) {
  uint64_t length = 2 + line.word.size();  // its rarity, and the last byte of its length
  for (uint64_t n = line.word.size(); n >= 0x80; n >>= 7) ++length;
  return length;
}

// Writes a record at `at` and returns where the next one begins.
uint64_t putRecord(std::string* out, uint64_t at, const WordLine& line) {
  (*out)[at++] = static_cast<char>(line.rarity);
  uint64_t n = line.word.size();
  while (n >= 0x80) {
    (*out)[at++] = static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  (*out)[at++] = static_cast<char>(n);
  std::memcpy(out->data() + at, line.word.data(), line.word.size());
  return at + line.word.size();
}

// The words of a word file, and what their forms add up to.
struct Forms {
  std::vector<WordLine> words;
  std::string forms;           // the words' forms, one after another
  std::vector<uint64_t> ends;  // where each word's form ends in `forms`
  std::vector<bool> plain;     // whether the word is its form and has no capitals
  LetterCounts letters;
  uint64_t recordBytes = 0, entries = 0, longest = 0;
};

Forms formsOf(std::string_view text) {
  Forms f;
  f.words = wordsOf(text);
  f.ends.reserve(f.words.size());
  f.plain.reserve(f.words.size());
  std::vector<int32_t> points;
  for (const WordLine& line : f.words) {
    const std::string form = folded(line.word, Fold::kCaseAndAccents);
    const bool utf8 = decodeUtf8(form, &points);
    f.plain.push_back(form == line.word && utf8 && !hasCapitals(points));
    f.forms += form;
    f.ends.push_back(f.forms.size());
    f.recordBytes += recordLength(line);
    ++f.entries;
    if (utf8) {
      for (const int32_t p : points) f.letters.add(p);
      f.entries += points.size();
      f.longest = std::max<uint64_t>(f.longest, points.size());
    }
  }
  return f;
}

void putHeader(char* out, const Forms& f, uint64_t alphabet, uint64_t buckets,
               const WordFileId& source) {
  WordIndex::Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.words = static_cast<uint32_t>(f.words.size());
  header.buckets = static_cast<uint32_t>(buckets);
  header.alphabet = static_cast<uint32_t>(alphabet);
  header.entries = static_cast<uint32_t>(f.entries);
  header.recordBytes = static_cast<uint32_t>(f.recordBytes);
  header.longest = static_cast<uint32_t>(f.longest);
  header.source = source;
  std::memcpy(out, &header, sizeof header);
}

// An entry on its way in, and its key's hash.
struct Key {
  uint64_t hash;
  uint32_t record;
  uint16_t tagged;
  uint16_t info;
};

// The keys go in by batches of about this many: they fall at random in tens
// of megabytes, so each batch asks for its cache lines before it touches any.
constexpr size_t kBatch = 64;

// Calls flush(batch) with the keys of every word of `f`, in file order.
template <typename Flush>
void forEachBatch(const Forms& f, const LetterNumbers& numbers, Flush flush) {
  FormKeys keys(numbers);
  std::vector<Key> batch;
  std::vector<int32_t> points;
  uint64_t record = 0, begin = 0;
  for (size_t id = 0; id < f.words.size(); ++id) {
    const std::string_view form = std::string_view(f.forms).substr(begin, f.ends[id] - begin);
    begin = f.ends[id];
    if (!decodeUtf8(form, &points)) points.clear();
    const auto flags = static_cast<uint16_t>((f.plain[id] ? kPlainBit : 0) | f.words[id].rarity);
    keys.forEach(form, points, [&](uint64_t hash, uint32_t info) {
      batch.push_back({hash, static_cast<uint32_t>(record),
                       static_cast<uint16_t>(tagOf(hash) << kTagShift | flags),
                       static_cast<uint16_t>(info)});
    });
    if (batch.size() >= kBatch) {
      flush(batch);
      batch.clear();
    }
    record += recordLength(f.words[id]);
  }
  flush(batch);
}

// The buckets' slots and entries, filled in two passes over the keys. A
// slot holds its bucket's count and filter, then the end of its entries as
// they go in, and at last where it begins: where the bucket before it ends.
class Buckets {
 public:
  Buckets(char* out, const Layout& l, uint64_t buckets)
      : out_(out), entries_(l.entries), slots_(out + l.buckets), buckets_(buckets) {}

  void count(const std::vector<Key>& batch) {
    for (const Key& k : batch) __builtin_prefetch(slotOf(k.hash), 1);
    for (const Key& k : batch) {
      char* slot = slotOf(k.hash);
      put32(slot, get32(slot) + 1);
      put32(slot + 4, get32(slot + 4) | filterBitsOf(k.hash));
    }
  }

  // Once every key is counted: each slot to where its bucket begins.
  void beginEntries() {
    uint64_t sum = 0;
    for (uint64_t b = 0; b < buckets_; ++b) {
      const uint32_t count = get32(slots_ + kSlotBytes * b);
      put32(slots_ + kSlotBytes * b, sum);
      sum += count;
    }
  }

  void put(const std::vector<Key>& batch) {
    for (const Key& k : batch) __builtin_prefetch(slotOf(k.hash), 1);
    places_.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      char* slot = slotOf(batch[i].hash);
      places_[i] = entries_ + kEntryBytes * get32(slot);
      put32(slot, get32(slot) + 1);
      __builtin_prefetch(out_ + places_[i], 1);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      char* entry = out_ + places_[i];
      std::memcpy(entry, &batch[i].record, 4);
      std::memcpy(entry + 4, &batch[i].tagged, 2);
      std::memcpy(entry + 6, &batch[i].info, 2);
    }
  }

  // Once every key is in: each bucket's end becomes the next one's beginning.
  void finish() {
    for (uint64_t b = buckets_; b > 0; --b) {
      put32(slots_ + kSlotBytes * b, get32(slots_ + kSlotBytes * (b - 1)));
    }
    put32(slots_, 0);
  }

 private:
  char* slotOf(uint64_t hash) const { return slots_ + kSlotBytes * (hash & (buckets_ - 1)); }

  char* out_;
  uint64_t entries_;
  char* slots_;
  uint64_t buckets_;
  std::vector<uint64_t> places_ = std::vector<uint64_t>(kBatch * 2);
};

// The entry at `entry`, whose second u16 is `tagged`.
KeyEntry entryAt(const char* entry, uint16_t tagged, const std::vector<int32_t>& letters) {
  uint16_t info;
  std::memcpy(&info, entry + 6, 2);
  KeyEntry k;
  k.record = get32(entry);
  k.rarity = std::min<uint8_t>(tagged & ((1u << kRarityBits) - 1), kMaxRarity);
  k.plain = (tagged & kPlainBit) != 0;
  const uint32_t place = info & kSomePlace, number = info >> kPlaceBits;
  k.at = place == kWholePlace  ? KeyEntry::kWhole
         : place == kSomePlace ? KeyEntry::kSomewhere
                               : static_cast<int32_t>(place - 1);
  if (number < letters.size()) k.letter = letters[number];
  return k;
}

}  // namespace

WordLine wordLineOf(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\t' && line[n - 1] >= '0' && line[n - 1] <= '0' + kMaxRarity) {
    return {line.substr(0, n - 2), static_cast<uint8_t>(line[n - 1] - '0')};
  }
  return {line, 0};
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
  const Forms f = formsOf(text);
  const std::vector<uint32_t> alphabet = f.letters.alphabet();
  const LetterNumbers numbers(alphabet);
  const uint64_t buckets = std::bit_floor(std::max<uint64_t>(f.entries / 4, 1));
  const Layout l = layoutOf(alphabet.size(), f.recordBytes, buckets, f.entries);
  std::string out(l.end, '\0');
  putHeader(out.data(), f, alphabet.size(), buckets, source);
  for (size_t i = 0; i < alphabet.size(); ++i) put32(out.data() + l.alphabet + 4 * i, alphabet[i]);
  Buckets table(out.data(), l, buckets);
  forEachBatch(f, numbers, [&](const std::vector<Key>& batch) { table.count(batch); });
  table.beginEntries();
  forEachBatch(f, numbers, [&](const std::vector<Key>& batch) { table.put(batch); });
  table.finish();
  uint64_t at = l.records;
  for (const WordLine& line : f.words) at = putRecord(&out, at, line);
  return out;
}

std::optional<WordIndex> WordIndex::from(std::span<const char> bytes) {
  return checked(bytes, -1, bytes.size());
}

std::optional<WordIndex> WordIndex::fromFile(int fd, uint64_t size) {
  return checked({}, fd, size);
}

std::optional<WordIndex> WordIndex::checked(std::span<const char> bytes, int fd, uint64_t size) {
  // The header and, in the same read, the alphabet, as long as it can be.
  Header h;
  if (size < sizeof h) return std::nullopt;
  const WordIndex reader(bytes, fd, Header{});
  char head[sizeof h + 4 * kMaxAlphabet];
  const size_t got = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  if (!reader.read(0, got, head)) return std::nullopt;
  std::memcpy(&h, head, sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // Bounds that keep the sums below from overflowing.
  if (h.words >= (1u << 31) || !std::has_single_bit(h.buckets) || h.alphabet > kMaxAlphabet) {
    return std::nullopt;
  }
  if (layoutOf(h.alphabet, h.recordBytes, h.buckets, h.entries).end != size) return std::nullopt;
  WordIndex index(bytes, fd, h);
  index.letters_.resize(h.alphabet);  // the sizes add up: they were all read
  for (size_t i = 0; i < h.alphabet; ++i) {
    index.letters_[i] = static_cast<int32_t>(get32(head + sizeof h + 4 * i));
  }
  return index;
}

WordIndex::WordIndex(std::span<const char> bytes, int fd, const Header& header)
    : bytes_(bytes), fd_(fd), header_(header) {
  const Layout l = layoutOf(header.alphabet, header.recordBytes, header.buckets, header.entries);
  alphabet_ = l.alphabet;
  records_ = l.records;
  buckets_ = l.buckets;
  entries_ = l.entries;
}

bool WordIndex::read(uint64_t offset, size_t n, void* out) const {
  if (fd_ < 0) {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }
  auto* to = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got =
        retryOnEintr([&] { return ::pread(fd_, to, n, static_cast<off_t>(offset)); });
    if (got <= 0) return false;  // cut short under us, or unreadable
    to += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WordIndex::mayWork(uint64_t units) const {
  if (units > kMaxWork - work_) {
    work_ = kMaxWork;
    return false;
  }
  work_ += units;
  return true;
}

bool WordIndex::holds(std::string_view word) const {
  const std::string exact = folded(word, Fold::kCase);
  std::vector<KeyEntry> entries;
  entriesOf(folded(word, Fold::kCaseAndAccents), &entries);
  for (const KeyEntry& e : entries) {
    if (e.at != KeyEntry::kWhole) continue;
    const std::optional<IndexWord> w = this->word(e.record);
    if (w && folded(w->word, Fold::kCase) == exact) return true;
  }
  return false;
}

void WordIndex::entriesOf(std::string_view key, std::vector<KeyEntry>* entries) const {
  const uint64_t h = hashOf(key);
  const uint64_t bucket = h & (header_.buckets - 1);
  char slots[2 * kSlotBytes];  // this bucket's and the next one's
  if (!read(buckets_ + kSlotBytes * bucket, sizeof slots, slots)) return;
  const uint32_t begin = get32(slots), end = get32(slots + kSlotBytes);
  const uint32_t bits = filterBitsOf(h);
  if ((get32(slots + 4) & bits) != bits || begin > end || end > header_.entries) return;
  const uint16_t tag = tagOf(h);
  constexpr size_t kChunk = 64;  // entries read at once; a bucket holds a few
  char chunk[kChunk * kEntryBytes];
  for (uint32_t e = begin; e < end;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - e));
    if (!mayWork(n) || !read(entries_ + kEntryBytes * e, n * kEntryBytes, chunk)) return;
    for (uint32_t i = 0; i < n; ++i) {
      const char* entry = chunk + kEntryBytes * i;
      uint16_t tagged;
      std::memcpy(&tagged, entry + 4, 2);
      if (tagged >> kTagShift == tag) entries->push_back(entryAt(entry, tagged, letters_));
    }
    e += n;
  }
}

std::optional<IndexWord> WordIndex::word(uint32_t record) const {
  if (record >= header_.recordBytes || !mayWork(kRecordWork)) return std::nullopt;
  const uint64_t at = records_ + record;
  const uint64_t left = header_.recordBytes - record;
  char head[kRecordRead];
  const size_t got = static_cast<size_t>(std::min<uint64_t>(left, sizeof head));
  if (!read(at, got, head)) return std::nullopt;
  IndexWord w;
  w.rarity = std::min(static_cast<uint8_t>(head[0]), kMaxRarity);
  uint64_t length = 0;
  size_t i = 1;
  for (int shift = 0;; shift += 7) {
    if (i >= got || shift > 28) return std::nullopt;
    const auto byte = static_cast<uint8_t>(head[i++]);
    length |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (length > left - i || !mayWork(length)) return std::nullopt;
  w.word.resize(length);
  const size_t inHead = std::min<size_t>(length, got - i);
  std::memcpy(w.word.data(), head + i, inHead);
  if (inHead < length && !read(at + i + inHead, length - inHead, w.word.data() + inHead)) {
    return std::nullopt;
  }
  return w;
}
