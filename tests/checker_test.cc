// The word checker "verificador" run as the server runs it: the word on
// standard input, the word file as its only argument, the verdict on
// standard output and in the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace std::string_literals;

namespace {

struct CheckerRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the checker on `input` with `args` and waits for it to end.
CheckerRun check(const std::string& input, std::vector<std::string> args = {"words.txt"}) {
  writeFile("input", input);
  args.insert(args.begin(), QZ_CHECKER_BIN);
  PtyProcess checker(args, {.mergeStderr = false, .stdinFile = "input"});
  CheckerRun run;
  run.status = checker.waitExit();
  run.out = checker.output();
  run.err = checker.errors();
  return run;
}

// The word padded with NULs to the 128 bytes that the server sends.
std::string asSent(std::string word) {
  word.resize(128, '\0');
  return word;
}

std::string found(const std::string& word) {
  return "[VERIFICADOR] A palavra '" + word + "' existe.\n";
}
std::string missing(const std::string& word, const std::string& suggestions = "") {
  return "[VERIFICADOR] A palavra '" + word + "' nao existe." +
         (suggestions.empty() ? "" : " Sugestoes: " + suggestions) + "\n";
}
const std::string kEmpty = "[VERIFICADOR] A palavra vazia nao existe.\n";

// Gives `path` a modification time `age` in the past. The checker saves an
// index only for a word file that has not changed for a while.
void age(const std::string& path, std::chrono::seconds age) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

TEST(Checker, AnswersFromTheWordFile) {
  ScopedTempDir dir;
  const std::string longWord(128, 'p');
  writeFile("words.txt",
            "casa\nCarro\ncoração\nÁgua\nolá\njanela\r\nação\ncão\ncaf\xe9\n"
            "pôde\npode\nmar\nmas\nmal\nmau\nmão\nmá\nmas\n" +
                longWord + "\nfim\nvazamento\ncasamento\nguarda\nchuva\nSegunda-Feira\ndá\nme\n");
  const struct {
    std::string input;
    std::string expected;
    int status;
  } cases[] = {
      {asSent("casa"), found("casa"), 0},
      {asSent("CaSa"), found("CaSa"), 0},
      {asSent("carro"), found("carro"), 0},  // the file's case does not matter either
      {asSent("CORAÇÃO"), found("CORAÇÃO"), 0},
      {asSent("Coração"), found("Coração"), 0},
      {asSent("água"), found("água"), 0},
      {asSent("ÁGUA"), found("ÁGUA"), 0},
      {asSent("AçÃo"), found("AçÃo"), 0},
      {asSent("OLÁ"), found("OLÁ"), 0},
      {asSent("corac\xcc\xa7\xc3\xa3o"), found("corac\xcc\xa7\xc3\xa3o"), 0},  // ç as c and a mark
      {asSent("janela"), found("janela"), 0},                                  // a CRLF line end
      {asSent("fim"), found("fim"), 0},    // the last line has no newline
      {"coração\n", found("coração"), 0},  // as echo gives it
      {"casa\r\n", found("casa"), 0},
      {"casa\nxyz", found("casa"), 0},  // the newline ends the word
      {"casa", found("casa"), 0},       // no end: every byte read is the word
      {"casa\0xyz garbage"s, found("casa"), 0},
      {longWord + "tail beyond the 128 bytes", found(longWord), 0},
      // Not UTF-8: the bytes as they are, in no other case, with no suggestions.
      {asSent("caf\xe9"), found("caf\\xe9"), 0},
      {asSent("CAF\xe9"), missing("CAF\\xe9"), 1},
      // Missing: the words that are the same without accents...
      {asSent("coracao"), missing("coracao", "coração"), 1},
      {asSent("ACAO"), missing("ACAO", "AÇÃO, CÃO"), 1},
      {asSent("agua"), missing("agua", "Água"), 1},
      {asSent("póde"), missing("póde", "pôde, pode"), 1},
      // ... and those one edit away: at most 5, the likeliest typo first, each once.
      {asSent("csaa"), missing("csaa", "casa"), 1},             // swapped
      {asSent("cas"), missing("cas", "casa, cão, mas"), 1},     // inserted, replaced; mas once
      {asSent("coraçãoo"), missing("coraçãoo", "coração"), 1},  // deleted
      {asSent("maz"), missing("maz", "mas, má, mar, mal, mau"), 1},  // s for z; mão is the sixth
      {asSent("cazamento"), missing("cazamento", "casamento, vazamento"), 1},
      // Words with hyphens: whole, or part by part.
      {asSent("segunda-feira"), found("segunda-feira"), 0},
      {asSent("Guarda-Chuva"), found("Guarda-Chuva"), 0},
      {asSent("dá-me"), found("dá-me"), 0},
      {asSent("da-me"), missing("da-me", "dá-me, má-me"), 1},
      {asSent("guarda-chuvs"), missing("guarda-chuvs", "guarda-chuva"), 1},
      {asSent("-me"), missing("-me", "me"), 1},  // a hyphen at an end: whole only
      {asSent("xyz"), missing("xyz"), 1},
      {asSent("a\tb\x1b[2J"), missing("a\tb\\x1b[2J"), 1},  // controls shown; a tab is text
      {"", kEmpty, 1},
      {asSent(""), kEmpty, 1},
      {"\n", kEmpty, 1},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(c.input);
    EXPECT_EQ(run.out, c.expected) << "input: " << c.input;
    EXPECT_EQ(run.status, c.status) << "input: " << c.input;
    EXPECT_EQ(run.err, "") << "input: " << c.input;
  }
}

// A person types the word at a terminal: the answer comes when Enter is
// pressed, with no end of file.
TEST(Checker, AnswersAWordTypedAtATerminal) {
  ScopedTempDir dir;
  writeFile("words.txt", "coração\n");
  PtyProcess checker({QZ_CHECKER_BIN, "words.txt"}, {.mergeStderr = false, .stdinFile = ""});
  checker.typeLine("Coração");
  EXPECT_EQ(checker.waitExit(), 0) << checker.output();
  EXPECT_EQ(checker.output(), found("Coração"));
}

// The index beside the word file is saved once the file's times would tell a
// later change, used while the file is the same, and never trusted once it is
// not.
TEST(Checker, KeepsItsIndexInStepWithTheWordFile) {
  ScopedTempDir dir;
  // Not saved for a file that has just been written: one whose change time,
  // in whole seconds, is less than 2 s before the check's. Should the check
  // come later than that, on a machine slowed down so much, the file is
  // written again.
  bool checkedJustAfter = false;
  for (int attempt = 0; attempt < 20 && !checkedJustAfter; ++attempt) {
    (void)std::filesystem::remove("words.txt.idx");
    writeFile("words.txt", "casa\n");
    EXPECT_EQ(check(asSent("casa")).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat("words.txt", &st), 0);
    checkedJustAfter = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) <
                       st.st_ctim.tv_sec + 2;
    if (checkedJustAfter) {
      EXPECT_FALSE(exists("words.txt.idx")) << "saved for a file that has just changed";
    }
  }
  ASSERT_TRUE(checkedJustAfter) << "no check came within a second of the write";

  // Dated in the future, as a file from a machine whose clock is ahead: a
  // write would set that time to the write's own.
  age("words.txt", -1h);
  EXPECT_EQ(check(asSent("casa")).status, 0);
  ASSERT_TRUE(exists("words.txt.idx")) << "not saved for a file dated in the future";
  const std::string casaIndex = readFile("words.txt.idx").value_or("");
  const ino_t saved = inodeOf("words.txt.idx");
  EXPECT_EQ(check(asSent("CASA")).status, 0);
  EXPECT_EQ(inodeOf("words.txt.idx"), saved) << "an index that fits the word file was saved again";

  writeFile("words.txt", "gato\n");  // the same size, in place
  age("words.txt", 1h);
  EXPECT_EQ(check(asSent("casa")).out, missing("casa"));
  EXPECT_EQ(check(asSent("gato")).out, found("gato"));

  const struct {
    const char* what;
    std::string index;
  } damaged[] = {
      {"cut short", readFile("words.txt.idx").value_or("").substr(0, 100)},
      {"empty", ""},
      {"another file's", casaIndex},
      {"not an index", std::string(4096, 'x')},
  };
  for (const auto& d : damaged) {
    writeFile("words.txt.idx", d.index);
    const CheckerRun run = check(asSent("gato"));
    EXPECT_EQ(run.out, found("gato")) << d.what;
    EXPECT_EQ(run.err, "") << d.what;
    EXPECT_EQ(check(asSent("casa")).out, missing("casa")) << d.what;
    EXPECT_NE(readFile("words.txt.idx"), d.index) << d.what << ": the index was not rebuilt";
  }
  // A FIFO in the index's place is neither waited for nor kept.
  ASSERT_EQ(std::filesystem::remove("words.txt.idx"), true);
  ASSERT_EQ(::mkfifo("words.txt.idx", 0600), 0);
  EXPECT_EQ(check(asSent("gato")).out, found("gato"));
  EXPECT_TRUE(std::filesystem::is_regular_file("words.txt.idx"));

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"input", "words.txt", "words.txt.idx"}));
}

// The word file is read in many reads: words on either side of a read's end
// are found, and a line much longer than a read is a word like any other.
TEST(Checker, ReadsAWordFileLargerThanOneRead) {
  ScopedTempDir dir;
  constexpr size_t kRead = 64 * 1024;
  const std::string longLine(4 * kRead, 'z');
  std::string words = longLine + "\nsol\nlua\n";
  words += std::string(kRead - words.size() % kRead - 3, 'x') + "\n";  // "li" ends a read
  words += "limiar\nmar\n";
  writeFile("words.txt", words);
  EXPECT_EQ(check(asSent("limiar")).out, found("limiar"));
  EXPECT_EQ(check(asSent("lua")).out, found("lua"));
  EXPECT_EQ(check(asSent("mar")).out, found("mar"));
  EXPECT_EQ(check(asSent("sol")).out, found("sol"));
  EXPECT_EQ(check(asSent(longLine.substr(0, 127))).status, 1);
}

// A FIFO that no process writes, in place of the word file, holds no
// word, and the checker does not wait for a writer.
TEST(Checker, TakesAFifoThatNoOneWritesForAnEmptyWordFile) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo("words.txt", 0600), 0);
  const CheckerRun run = check(asSent("casa"));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, missing("casa"));
  EXPECT_FALSE(exists("words.txt.idx"));
}

TEST(Checker, ReportsAWordFileItCannotRead) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir("folder", 0700), 0);
  writeFile("lines.txt", std::string(size_t{1} << 24, '\n'));  // more than it indexes
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"words.txt"}, "verificador: cannot open words.txt: No such file or directory\n"},
      {{"folder"}, "verificador: cannot read folder: Is a directory\n"},
      {{"lines.txt"}, "verificador: cannot read lines.txt: File too large\n"},
      {{},
       "verificador: usage: verificador WORDFILE < word, or verificador [--help | --version]\n"},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(asSent("casa"), c.args);
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, c.err);
  }
}
