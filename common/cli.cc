#include "common/cli.h"

#include <cstdio>
#include <cstring>

namespace {

void printUsageLine(std::FILE* out, const Usage& usage) {
  if (usage.operands == 0) {
    std::fprintf(out, "usage: %s [--help | --version]\n", usage.program);
  } else {
    std::fprintf(out, "usage: %s %s, or %s [--help | --version]\n", usage.program, usage.synopsis,
                 usage.program);
  }
}

}  // namespace

std::optional<int> handleArguments(int argc, char** argv, const Usage& usage) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printUsageLine(stdout, usage);
    std::fputs(usage.about, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (QZ) %s\n", usage.program, QZ_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  bool plain = argc - 1 == usage.operands;
  // An operand that looks like an option is a mistyped option, not a name.
  for (int i = 1; plain && i < argc; ++i) plain = argv[i][0] != '-' || argv[i][1] == '\0';
  if (plain) return std::nullopt;
  std::fprintf(stderr, "%s: ", usage.program);
  printUsageLine(stderr, usage);
  return 2;
}
