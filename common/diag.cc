/*
 * Writes each diagnostic to stderr behind a name kept as a bare pointer, so the string given must
 * outlive later calls.
 */
#include "common/diag.h"

#include <cstdarg>
#include <cstdio>

namespace {
const char* program = "qz";
}  // namespace

void setDiagProgram(const char* name) { program = name; }

void diag(const char* format, ...) {
  // Otherwise buffered output printed earlier could appear after this line where both streams
  // share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
