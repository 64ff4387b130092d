// The word checker: reads one word from standard input and says on standard
// output whether the word file named by its argument holds it.
//
//   ./verificador words.txt < word
//
// The word is the input up to its first NUL (the server sends a fixed 128
// bytes). Exit status 0 when the answer was given, whatever it is; 1 when
// the input or the word file cannot be read; 2 for a wrong argument list.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cli.h"
#include "common/diag.h"
#include "common/fd.h"
#include "common/visible.h"
#include "verificador/lookup.h"

namespace {

constexpr Usage kUsage = {
    "verificador",
    "WORDFILE < word",
    1,
    "The QZ word checker: reads one word on standard input (up to its first NUL)\n"
    "and says whether WORDFILE, one word a line, holds it. The QZ server runs it\n"
    "from the current directory as ./verificador words.txt for each \"verifica\"\n"
    "that a ./client sends.\n",
};

int fail(const char* what, const char* name) {
  diag("%s %s: %s", what, visible(name).c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("verificador");
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  const char* const path = argv[1];
  std::string input;
  if (!readInput(STDIN_FILENO, &input)) return fail("cannot read", "standard input");
  const std::string_view word = wordOf(input);

  const Fd words(::open(path, O_RDONLY | O_CLOEXEC));
  if (!words.valid()) return fail("cannot open", path);
  const Lookup found = findWord(words.get(), word);
  if (found == Lookup::kError) return fail("cannot read", path);

  if (word.empty()) {
    std::printf("[VERIFICADOR] A palavra vazia nao existe.\n");
  } else {
    std::printf("[VERIFICADOR] A palavra '%s' %s.\n", visible(word).c_str(),
                found == Lookup::kFound ? "existe" : "nao existe");
  }
  // Our output is the server's terminal or file: it must be out before we end.
  if (std::fflush(stdout) != 0) return fail("cannot write", "standard output");
  return 0;
}
