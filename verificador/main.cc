// The word checker: says whether the word file holds the word on standard
// input, whatever its case, and which words were meant when it does not.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/cli.h"
#include "common/diag.h"
#include "common/std_fds.h"
#include "common/visible.h"
#include "verificador/compound.h"
#include "verificador/index_file.h"
#include "verificador/input.h"
#include "verificador/suggest.h"

namespace {

constexpr Usage kUsage = {
    "verificador",
    "WORDFILE < word",
    1,
    "The QZ word checker: reads one word on standard input (up to its first NUL or\n"
    "newline) and says whether WORDFILE, one word a line, holds it, in any case:\n"
    "\"ÁGUA\" is \"água\"; a word with hyphens also when each part is a word. For a\n"
    "missing word it suggests up to 5 words of the file that are the same without\n"
    "accents, one letter away or a sound spelt another way (ss for ç, ch for x),\n"
    "the likeliest first, by how likely the typo is and how common the word is: a\n"
    "line may follow its word with a tab and a digit, how rare the word is, from 0\n"
    "(the commonest, and a line without one) to 9. Exit status 0 when the word\n"
    "exists, 1 when it does not, 2 on error. The index of WORDFILE is kept beside\n"
    "it as WORDFILE.idx and rebuilt when WORDFILE changes. The QZ server runs it\n"
    "from the current directory as ./verificador words.txt for each \"verifica\"\n"
    "that a ./client sends.\n",
};

// The exit statuses, as grep has them.
constexpr int kExists = 0;
constexpr int kMissing = 1;
constexpr int kTrouble = 2;

constexpr size_t kSuggestions = 5;  // at most, in a line

// The verdict on `word` as one line, and the exit status that goes with it.
int verdictOn(std::string_view word, const WordIndex& index, std::string* line) {
  if (word.empty()) {
    *line = "[VERIFICADOR] A palavra vazia nao existe.\n";
    return kMissing;
  }
  *line = "[VERIFICADOR] A palavra '" + visible(word) + "'";
  if (holdsWord(index, word)) {
    *line += " existe.\n";
    return kExists;
  }
  *line += " nao existe.";
  const char* separator = " Sugestoes: ";
  for (const std::string& suggestion : suggestionsFor(index, word, kSuggestions)) {
    *line += separator + visible(suggestion);
    separator = ", ";
  }
  *line += "\n";
  return kMissing;
}

int check(const std::string& path) {
  std::string input;
  if (!readInput(STDIN_FILENO, &input)) {
    diag("cannot read standard input: %s", std::strerror(errno));
    return kTrouble;
  }
  LoadedIndex words;
  std::string error;
  if (!words.load(path, &error)) {
    diag("%s", error.c_str());
    return kTrouble;
  }
  if (!words.notSaved().empty()) diag("%s", words.notSaved().c_str());
  std::string line;
  const int status = verdictOn(wordOf(input), words.index(), &line);
  // Our output is the server's terminal or file: it must be out before we end.
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    diag("cannot write standard output: %s", std::strerror(errno));
    return kTrouble;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("verificador");
  if (!openStandardDescriptors()) return kTrouble;
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  try {
    return check(argv[1]);
  } catch (const std::bad_alloc&) {
    // The verdict is printed whole once made, so nothing of it is out yet.
    diag("out of memory");
    return kTrouble;
  }
}
