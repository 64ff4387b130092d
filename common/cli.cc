/*
 * Settles the command line before a program starts its work. A sole --help or --version is
 * answered on stdout, a line of the expected shape yields no status, and the rest gets a usage
 * line on stderr and status 2. Help and errors share one usage printer, so the two cannot
 * disagree.
 */
#include "common/cli.h"

#include <cstdio>
#include <cstring>

namespace {

void printUsageLine(std::FILE* out, const Usage& usage) {
  if (usage.operands == 0 && usage.option == nullptr) {
    std::fprintf(out, "usage: %s [--help | --version]\n", usage.program);
    return;
  }
  std::fprintf(out, "usage: %s", usage.program);
  if (usage.option != nullptr) std::fprintf(out, " [%s]", usage.option);
  if (usage.operands != 0) std::fprintf(out, " %s", usage.synopsis);
  std::fprintf(out, ", or %s [--help | --version]\n", usage.program);
}

}  // namespace

std::optional<int> handleArguments(int argc, char** argv, const Usage& usage, bool* optionGiven) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printUsageLine(stdout, usage);
    std::fputs(usage.about, stdout);
    // Flushing here turns a failed write, as to a full disk, into status 1 instead of losing it at
    // exit.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (QZ) %s\n", usage.program, QZ_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const bool option =
      usage.option != nullptr && argc > 1 && std::strcmp(argv[1], usage.option) == 0;
  const int first = option ? 2 : 1;
  // With one operand and the option given, argc is 3 and first is 2, so 3 - 2 fits. The loop lets
  // a lone "-" through as an operand.
  bool plain = argc - first == usage.operands;
  // An operand that looks like an option is a mistyped option, not a name.
  for (int i = first; plain && i < argc; ++i) plain = argv[i][0] != '-' || argv[i][1] == '\0';
  if (plain) {
    if (optionGiven != nullptr) *optionGiven = option;
    return std::nullopt;
  }
  std::fprintf(stderr, "%s: ", usage.program);
  printUsageLine(stderr, usage);
  return 2;
}
