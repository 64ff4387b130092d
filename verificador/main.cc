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

#include "common/fd.h"
#include "common/visible.h"
#include "verificador/lookup.h"

namespace {

int fail(const char* what, const char* name) {
  std::fprintf(stderr, "verificador: %s %s: %s\n", what, visible(name).c_str(),
               std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "verificador: usage: verificador WORDFILE < word\n");
    return 2;
  }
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
