#include "server/wordcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/fd.h"
#include "common/signals.h"
#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/console.h"

namespace {

// In the child: says why the checker could not be started, in one write to
// standard error, and ends. strerrordesc_np only looks the text up in a table
// (no locale, no allocation), so it is as safe here as write(2) is.
[[noreturn]] void cannotRun() {
  const char* reason = ::strerrordesc_np(errno);
  if (reason == nullptr) reason = "unknown error";
  char line[256];
  size_t n = 0;
  for (const char* part : {"server: word check: cannot run ", kCheckerPath, ": ", reason}) {
    for (; *part != '\0' && n < sizeof line - 1; ++part) line[n++] = *part;
  }
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);  // nothing more can be done if this fails
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls, and
// _exit on failure so that nothing the server buffered is flushed twice and
// the child never returns into the server's loop.
[[noreturn]] void becomeChecker(int input) {
  if (input == STDIN_FILENO) {
    // The pipe took descriptor 0 (our standard input was closed): dup2 would
    // leave it as it is, close-on-exec, so the checker would get no input.
    if (::fcntl(input, F_SETFD, 0) != 0) cannotRun();
  } else {
    if (::dup2(input, STDIN_FILENO) < 0) cannotRun();
    (void)::close(input);  // a pipe end we only read from
  }
  // The server ignores SIGPIPE; the checker gets the usual disposition.
  (void)setDisposition(SIGPIPE, SIG_DFL);  // cannot fail for a valid signal
  ::execl(kCheckerPath, kCheckerPath, kCheckerWords, static_cast<char*>(nullptr));
  cannotRun();
}

void waitFor(pid_t child) {
  for (;;) {
    if (::waitpid(child, nullptr, 0) == child) return;
    if (errno != EINTR) {
      diag("waitpid(%d): %s", static_cast<int>(child), std::strerror(errno));
      return;
    }
    // A stop signal does not cut the check short: the checker ends by itself
    // and the shut-down follows once it has.
  }
}

}  // namespace

void runWordCheck(std::string_view word, const char* rawText) {
  std::printf("[SERVER] A verificar '%s'\n", visible(word).c_str());
  // The checker writes straight to our output: ours must be out first.
  flushConsole();

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    diag("word check: pipe: %s", std::strerror(errno));
    return;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);

  const pid_t child = ::fork();
  if (child < 0) {
    diag("word check: fork: %s", std::strerror(errno));
    return;
  }
  if (child == 0) becomeChecker(readEnd.get());

  readEnd.reset();
  // A checker that is missing, or that ends without reading, closes the pipe
  // early; the write then fails with EPIPE, which is no concern of ours.
  if (!writeRecord(writeEnd.get(), rawText, kCheckedTextBytes) && errno != EPIPE) {
    diag("word check: write: %s", std::strerror(errno));
  }
  writeEnd.reset();
  waitFor(child);
}
