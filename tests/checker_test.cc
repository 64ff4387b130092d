// The word checker "verificador" run as the server runs it: the word on
// standard input, the word file as its only argument, the verdict on
// standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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
std::string missing(const std::string& word) {
  return "[VERIFICADOR] A palavra '" + word + "' nao existe.\n";
}

}  // namespace

TEST(Checker, AnswersFromTheWordFile) {
  ScopedTempDir dir;
  const std::string longWord(128, 'p');
  writeFile("words.txt", "casa\nCarro\ncoração\nolá\njanela\r\n" + longWord + "\nfim");
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {asSent("casa"), found("casa")},
      {asSent("CaSa"), found("CaSa")},    // ASCII letters in any case
      {asSent("carro"), found("carro")},  // the file's case does not matter either
      {asSent("cas"), missing("cas")},    // whole lines only
      {asSent("casas"), missing("casas")},
      {asSent("xyz"), missing("xyz")},
      {asSent("coração"), found("coração")},
      {asSent("CORAçãO"), found("CORAçãO")},    // only the ASCII letters folded
      {asSent("CORAÇÃO"), missing("CORAÇÃO")},  // Ç and Ã are other bytes than ç and ã
      {asSent("Olá"), found("Olá")},
      {asSent("janela"), found("janela")},    // a CRLF line end
      {asSent("fim"), found("fim")},          // the last line has no newline
      {"casa", found("casa")},                // no NUL: every byte read is the word
      {"casa\0xyz garbage"s, found("casa")},  // after the NUL nothing counts
      {longWord + "tail beyond the 128 bytes", found(longWord)},
      {asSent("a\tb\x1b[2J"), missing("a\tb\\x1b[2J")},  // controls shown; a tab is text
      {"", "[VERIFICADOR] A palavra vazia nao existe.\n"},
      {asSent(""), "[VERIFICADOR] A palavra vazia nao existe.\n"},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(c.input);
    EXPECT_EQ(run.status, 0) << "input: " << c.input;
    EXPECT_EQ(run.out, c.expected) << "input: " << c.input;
    EXPECT_EQ(run.err, "") << "input: " << c.input;
  }
}

// The file is read in chunks of 256 KiB: a word cut by a chunk's end is still
// found, and the tail of a line longer than a chunk is no word of its own.
TEST(Checker, StreamsAFileLargerThanItsBuffer) {
  ScopedTempDir dir;
  constexpr size_t kChunk = 256 * 1024;
  std::string words(kChunk, 'z');  // one line that fills a whole chunk
  words += "sol\nlua\n";
  words += std::string(kChunk - 8 - 3, 'x') + "\n";  // leaves "li" at the end of the next chunk
  words += "limiar\nmar\n";
  writeFile("words.txt", words);
  EXPECT_EQ(check(asSent("limiar")).out, found("limiar"));
  EXPECT_EQ(check(asSent("lua")).out, found("lua"));
  EXPECT_EQ(check(asSent("mar")).out, found("mar"));
  EXPECT_EQ(check(asSent("sol")).out, missing("sol"));
}

TEST(Checker, ReportsAWordFileItCannotRead) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir("folder", 0700), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"words.txt"}, 1, "verificador: cannot open words.txt: No such file or directory\n"},
      {{"folder"}, 1, "verificador: cannot read folder: Is a directory\n"},
      {{}, 2, "verificador: usage: verificador WORDFILE < word, or verificador [--help | --version]\n"},
  };
  for (const auto& c : cases) {
    const CheckerRun run = check(asSent("casa"), c.args);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, c.err);
  }
}
