#include "server/console.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "common/diag.h"

namespace {
bool lost = false;  // the console has failed once and been reported
}  // namespace

void flushConsole() {
  // What a failed write held is dropped by stdio, so the buffer never fills
  // up with events that cannot be shown.
  if (std::fflush(stdout) == 0 || lost) return;
  lost = true;
  diag("console: %s; events are no longer shown", std::strerror(errno));
}
