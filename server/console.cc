#include "server/console.h"

#include <cstdarg>
#include <cstdio>

void diag(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("server: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
