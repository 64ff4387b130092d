// The word checker's core, in process: how typos are weighed, compounds, the
// index's bytes and its file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tests/support/harness.h"
#include "verificador/compound.h"
#include "verificador/fold.h"
#include "verificador/index_file.h"
#include "verificador/rank.h"
#include "verificador/suggest.h"
#include "verificador/word_index.h"

namespace {

int cost(const std::string& typed, const std::string& meant) {
  return typoCost(spellingOf(typed).value(), spellingOf(meant).value());
}

// The index of `words`, built in memory, as the checker builds it.
struct BuiltIndex {
  explicit BuiltIndex(const std::string& words) : bytes(buildWordIndex(words, WordFileId{})) {}
  WordIndex index() const { return WordIndex::from({bytes.data(), bytes.size()}).value(); }
  std::string bytes;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

// Each typo is likelier for the first word than for the second.
TEST(TypoCost, WeighsTheSlipsThatPeopleMake) {
  const struct {
    const char* typed;
    const char* likelier;
    const char* lessLikely;
  } cases[] = {
      {"coracao", "coração", "coroação"},       // accents left out, not a letter
      {"cazamento", "casamento", "vazamento"},  // one sound, two letters
      {"xave", "chave", "cave"},                // x for ch
      {"asucar", "açucar", "afucar"},           // s for ç
      {"carrro", "carro", "carreo"},            // a letter doubled, not a key beside
      {"cassa", "caça", "cassar"},              // ss for ç
      {"csaa", "casa", "cela"},                 // two letters swapped
      {"cqsa", "casa", "cosa"},                 // q is beside a; o is not
      {"desejr", "desejar", "desejir"},         // a frequent letter left out
      {"gato", "gato", "Gato"},                 // a name when none was typed
      {"mato", "mato", "pato"},                 // the first letter kept
      {"ato", "pato", "amo"},                   // unless it was left out
  };
  for (const auto& c : cases) {
    EXPECT_LT(cost(c.typed, c.likelier), cost(c.typed, c.lessLikely))
        << c.typed << ": " << c.likelier << " against " << c.lessLikely;
  }
  EXPECT_EQ(cost("Água", "água"), 0);
  EXPECT_EQ(cost("corac\xcc\xa7\xc3\xa3o", "coração"), 0);  // ç as c and a mark
}

// What a word's form without case and accents tells of a typo's cost is no
// more than its cost: so a word whose bound is above the cost of the last
// suggestion shown need not be read.
TEST(TypoCost, IsNoLessThanTheBoundOfTheFormAlone) {
  const char* words[] = {"coração", "coracao", "corassão", "caça",  "cassa", "caca", "Caça",
                         "chave",   "xave",    "Xave",     "csaa",  "casa",  "cása", "CASA",
                         "PME",     "pmee",    "ação",     "acao",  "aço",   "asso", "xá",
                         "cha",     "Chá",     "açucar",   "asucar"};
  for (const char* typed : words) {
    for (const char* meant : words) {
      const Spelling t = spellingOf(typed).value(), m = spellingOf(meant).value();
      EXPECT_LE(typoCostBound(t, m.bases), typoCost(t, m)) << typed << " for " << meant;
    }
  }
}

// Suggestions are read likeliest first and no further than the last one
// shown needs: the first of them are the first of all the words near.
TEST(Suggestions, AreTheFirstOfAllTheWordsNear) {
  const BuiltIndex built(
      "casa\ncasas\ncaso\ncase\ncais\ncaos\ncas\t3\ncás\t2\nCasa\nCASA\nasa\ncana\ncama\n"
      "capa\ncara\ncava\ncaça\t1\ncassa\t4\nmassa\nmaça\nmas\nmais\nmás\nMás\nsaca\t2\n"
      "acas\t5\nà\na\t1\ná\t3\nas\nás\t1\n"
      "csáa\t1\n");  // as likely for csaa as casa, whose bound is its cost; and after it
  const WordIndex index = built.index();
  for (const char* typo : {"cs", "caza", "csaa", "cssa", "cazas", "mss", "acsa", "massaa", "A",
                           "aa", "casaa", "cassas", "maca"}) {
    const std::vector<std::string> all = suggestionsFor(index, typo, 100);
    ASSERT_FALSE(all.empty()) << typo;
    for (size_t limit = 1; limit <= 5; ++limit) {
      const std::vector<std::string> first(
          all.begin(), all.begin() + static_cast<long>(std::min(limit, all.size())));
      EXPECT_EQ(joined(suggestionsFor(index, typo, limit)), joined(first)) << typo << ", " << limit;
    }
  }
}

TEST(Suggestions, ComeLikeliestFirstThenInFileOrder) {
  const BuiltIndex built("vazamento\ncasamento\ncave\nchave\nmar\nmal\nmau\nmas\nMas\n");
  const WordIndex index = built.index();
  EXPECT_EQ(joined(suggestionsFor(index, "cazamento", 5)), "casamento, vazamento");
  EXPECT_EQ(joined(suggestionsFor(index, "cazamento", 0)), "");
  EXPECT_EQ(joined(suggestionsFor(index, "xave", 5)), "chave, cave");
  EXPECT_EQ(joined(suggestionsFor(index, "maz", 5)), "mas, mar, mal, mau");  // Mas as mas
  EXPECT_EQ(joined(suggestionsFor(index, "maz", 2)), "mas, mar");
  EXPECT_EQ(joined(suggestionsFor(index, "ma\xff", 5)), "");  // not UTF-8
}

// A line of a word file may end in a tab and a digit, how rare its word is;
// anything else on the line is part of the word.
TEST(WordLines, MaySayHowRareTheirWordIs) {
  const struct {
    const char* line;
    const char* word;
    int rarity;
  } cases[] = {
      {"casa", "casa", 0},     {"casa\t3", "casa", 3},      {"casa\t9\r", "casa", 9},
      {"casa\r", "casa", 0},   {"casa\t10", "casa\t10", 0}, {"casa\tx", "casa\tx", 0},
      {"casa\t", "casa\t", 0}, {"a\tb\t4", "a\tb", 4},      {"\t3", "", 3},
      {"casa 3", "casa 3", 0},
  };
  for (const auto& c : cases) {
    const WordLine line = wordLineOf(c.line);
    EXPECT_EQ(line.word, c.word) << c.line;
    EXPECT_EQ(line.rarity, c.rarity) << c.line;
  }
}

// How rare a word is weighs with how likely its typo is: a rarer word comes
// after a likelier one as near, and before one that is much further.
TEST(Suggestions, PutRarerWordsAfterLikelierOnes) {
  const BuiltIndex plain("cessa\ncasa\n");
  EXPECT_EQ(joined(suggestionsFor(plain.index(), "cssa", 5)), "cessa, casa");  // e left out
  const BuiltIndex rated("cessa\t5\ncasa\t0\n");
  EXPECT_EQ(joined(suggestionsFor(rated.index(), "cssa", 5)), "casa, cessa");  // a beside s
  EXPECT_EQ(rated.index().word(0).value().rarity, 5);                          // the first record
}

// The index's entries let no word one edit away go unsuggested: every edit
// of every word of a small file, at every place, with every letter of the
// file, finds the word again.
TEST(Suggestions, FindEveryWordOneEditAway) {
  const std::vector<std::string> words = {"a",       "ar",     "casa",    "caça",   "chave",
                                          "coração", "guarda", "pássaro", "xícara", "ÁGUA"};
  std::string file;
  for (const std::string& w : words) file += w + "\n";
  const BuiltIndex built(file);
  const WordIndex index = built.index();
  std::vector<int32_t> letters;
  ASSERT_TRUE(decodeUtf8("abcdefghijklmnopqrstuvwxyzçáãéíó", &letters));
  const auto encoded = [](const std::vector<int32_t>& points) {
    std::string out;
    for (const int32_t p : points) appendUtf8(p, &out);
    return out;
  };
  for (const std::string& word : words) {
    std::vector<int32_t> p;
    ASSERT_TRUE(decodeUtf8(word, &p));
    std::vector<std::string> typos;
    for (size_t i = 0; i < p.size(); ++i) {
      std::vector<int32_t> t = p;
      t.erase(t.begin() + static_cast<long>(i));
      typos.push_back(encoded(t));
      if (i + 1 < p.size()) {
        t = p;
        std::swap(t[i], t[i + 1]);
        typos.push_back(encoded(t));
      }
    }
    for (const int32_t letter : letters) {
      for (size_t i = 0; i <= p.size(); ++i) {
        std::vector<int32_t> t = p;
        t.insert(t.begin() + static_cast<long>(i), letter);
        typos.push_back(encoded(t));
        if (i < p.size()) {
          t = p;
          t[i] = letter;
          typos.push_back(encoded(t));
        }
      }
    }
    if (word == "caça") typos.push_back("cassa");  // and the other spellings of one sound
    if (word == "chave") typos.push_back("xave");
    if (word == "xícara") typos.push_back("chícara");
    for (const std::string& typo : typos) {
      if (typo.empty() || holdsWord(index, typo)) continue;
      const std::vector<std::string> found = suggestionsFor(index, typo, words.size());
      EXPECT_NE(std::find(found.begin(), found.end(), word), found.end())
          << typo << " for " << word << ": " << joined(found);
    }
  }
}

TEST(Compounds, AreWordsWhenEveryPartIs) {
  const BuiltIndex built("guarda\nchuva\nSegunda-feira\ndá\nme\narco\níris\n-me\n");
  const WordIndex index = built.index();
  const struct {
    const char* word;
    bool held;
  } cases[] = {
      {"guarda-chuva", true},
      {"GUARDA-CHUVA", true},
      {"segunda-feira", true},  // whole
      {"dá-me", true},
      {"arco-íris", true},
      {"arco-i\xcc\x81ris", true},  // NFC
      {"guarda-chuvas", false},
      {"guarda-", false},
      {"-me", true},  // whole only
      {"-guarda", false},
      {"guarda--chuva", false},
      {"me-", false},
      {"-", false},
      {"dá-me-chuva", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsWord(index, c.word), c.held) << c.word;
  EXPECT_EQ(compoundParts("dá-me"), (std::vector<std::string_view>{"dá", "me"}));
  EXPECT_TRUE(compoundParts("guarda").empty());
  EXPECT_TRUE(compoundParts("a--b").empty());
}

TEST(Compounds, AreSuggestedPartByPart) {
  const BuiltIndex built("guarda\nchuva\nchuvas\ndá\nme\nte\nde\n");
  const WordIndex index = built.index();
  EXPECT_EQ(joined(suggestionsFor(index, "guarda-chuvs", 5)), "guarda-chuvas, guarda-chuva");
  EXPECT_EQ(joined(suggestionsFor(index, "da-me", 5)), "dá-me, de-me");
  EXPECT_EQ(joined(suggestionsFor(index, "dá-ne", 5)),
            "dá-me, dá-te, dá-de");  // the likeliest, then file order
  EXPECT_EQ(joined(suggestionsFor(index, "gaurda-chuvz", 5)), "guarda-chuvz");  // the first only
}

// A word typed in capitals gets its suggestions in capitals, as it would be
// written; any other case leaves them as the file has them.
TEST(Suggestions, AreInCapitalsForAWordInCapitals) {
  const BuiltIndex built("guarda\nchuva\ncoração\nPME\n");
  const WordIndex index = built.index();
  const struct {
    const char* typed;
    const char* suggested;
  } cases[] = {
      {"CORACAO", "CORAÇÃO"},           {"Coracao", "coração"},
      {"GUARDA-CHUVS", "GUARDA-CHUVA"}, {"guarda-CHUVS", "guarda-CHUVA"},
      {"GUARDA-chuvs", "GUARDA-chuva"}, {"pmee", "PME"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(suggestionsFor(index, c.typed, 5)), c.suggested) << c.typed;
  }
}

// Index bytes that were damaged so that every other bucket holds every entry
// are answered from, in bounded time, however many lookups a word takes.
TEST(WordIndexBytes, BoundTheWorkOfADamagedIndex) {
  std::string words;
  for (int i = 0; i < 100000; ++i) words += "w" + std::to_string(i) + "\n";
  BuiltIndex built(words);
  WordIndex::Header header;
  std::memcpy(&header, built.bytes.data(), sizeof header);
  const size_t buckets = sizeof header + 4 * size_t{header.alphabet} + header.recordBytes;
  for (size_t b = 0; b <= header.buckets; ++b) {
    const uint32_t slot[2] = {b % 2 == 0 ? 0 : header.entries, UINT32_MAX};  // begin, filter
    std::memcpy(built.bytes.data() + buckets + sizeof slot * b, slot, sizeof slot);
  }
  const WordIndex index = built.index();
  EXPECT_LE(suggestionsFor(index, "w12345678901234567890123456789", 5).size(), 5u);
  EXPECT_LE(index.alphabet().size(), kMaxAlphabet);
}

TEST(WordIndexBytes, RefuseBytesWhoseSizesDoNotAddUp) {
  const BuiltIndex built("casa\ngato\n");
  ASSERT_TRUE(WordIndex::from({built.bytes.data(), built.bytes.size()}));
  for (const size_t size :
       {size_t{0}, size_t{10}, sizeof(WordIndex::Header), built.bytes.size() - 1}) {
    EXPECT_FALSE(WordIndex::from({built.bytes.data(), size})) << size;
  }
  std::string more = built.bytes + "x";
  EXPECT_FALSE(WordIndex::from({more.data(), more.size()}));
}

TEST(WordIndexBytes, ListAtMostTheCommonestLetters) {
  std::string words;
  for (int32_t p = 0x4E00; p < 0x4E00 + 2000; ++p) {
    std::string w;
    appendUtf8(p, &w);
    words += w + (p < 0x4E00 + 10 ? "a\na\n" : "\n");  // 'a' is the commonest
  }
  const BuiltIndex built(words);
  const std::vector<int32_t> alphabet = built.index().alphabet();
  ASSERT_EQ(alphabet.size(), kMaxAlphabet);
  EXPECT_EQ(alphabet.front(), 'a');
  EXPECT_TRUE(std::is_sorted(alphabet.begin(), alphabet.end()));
}

// An index is saved only when a later change of its word file will show in
// the file's times, as stamps of one file system tell.
TEST(IndexFile, IsSavedOnlyWhenALaterChangeWillShow) {
  const auto file = [](dev_t device, timespec modified, timespec changed) {
    struct stat st = {};
    st.st_dev = device;
    st.st_mtim = modified;
    st.st_ctim = changed;
    return st;
  };
  constexpr timespec t{1'000'000, 500};
  constexpr timespec later{1'000'000, 501};
  constexpr timespec earlier{999'999, 999'999'999};
  const struct {
    const char* what;
    struct stat word;
    struct stat written;  // the new index file
    Telling telling;
  } cases[] = {
      {"written a tick before its index", file(1, t, t), file(1, later, later), Telling::kYes},
      {"written in its index's tick", file(1, t, t), file(1, t, t), Telling::kSameTick},
      {"written at a time still to come", file(1, t, t), file(1, earlier, earlier),
       Telling::kChangedLater},
      {"dated back after its last write", file(1, earlier, t), file(1, t, t), Telling::kYes},
      {"dated ahead after its last write", file(1, later, t), file(1, earlier, earlier),
       Telling::kYes},
      {"on another file system", file(2, t, t), file(1, later, later), Telling::kOtherFileSystem},
      {"on another file system, dated", file(2, earlier, t), file(1, later, later), Telling::kYes},
  };
  for (const auto& c : cases) EXPECT_EQ(tellingOf(c.word, c.written), c.telling) << c.what;
}

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("words.txt", "casa\ngato\n");
    // Dated back: a later write would date it anew, so the index is saved.
    std::filesystem::last_write_time(
        "words.txt", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    LoadedIndex first;
    std::string error;
    ASSERT_TRUE(first.load("words.txt", &error)) << error;
    ASSERT_TRUE(exists("words.txt.idx"));
  }

  ScopedTempDir dir_;
};

// The index is read where it lies, a few bytes at a time: a new index put in
// its place, as a checker puts one, leaves the one opened as it was; one cut
// short under a check answers nothing from beyond its end, and ends nothing.
TEST_F(IndexFileTest, ReadsTheIndexFileItOpened) {
  {
    LoadedIndex loaded;
    std::string error;
    ASSERT_TRUE(loaded.load("words.txt", &error)) << error;
    writeFile("new", "not an index\n");
    ASSERT_EQ(::rename("new", "words.txt.idx"), 0) << std::strerror(errno);
    EXPECT_TRUE(holdsWord(loaded.index(), "GATO"));
    EXPECT_EQ(joined(suggestionsFor(loaded.index(), "gatos", 5)), "gato");
  }
  LoadedIndex rebuilt;  // and saved again: the word file is as it was
  std::string error;
  ASSERT_TRUE(rebuilt.load("words.txt", &error)) << error;
  LoadedIndex loaded;
  ASSERT_TRUE(loaded.load("words.txt", &error)) << error;
  const Fd writer(::open("words.txt.idx", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(writer.get(), 0), 0) << std::strerror(errno);
  EXPECT_FALSE(holdsWord(loaded.index(), "casa"));
  EXPECT_EQ(joined(suggestionsFor(loaded.index(), "gatos", 5)), "");
}
