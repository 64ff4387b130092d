#include "server/wordcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/console.h"

namespace {

// In the child, between fork and exec: only async-signal-safe calls, and
// _exit on failure so that nothing the server buffered is flushed twice and
// the child never returns into the server's loop.
[[noreturn]] void becomeChecker(int input) {
  if (::dup2(input, STDIN_FILENO) < 0) ::_exit(127);
  if (input != STDIN_FILENO) (void)::close(input);
  // The server ignores SIGPIPE; the checker gets the usual disposition.
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  (void)::sigaction(SIGPIPE, &usual, nullptr);
  ::execl(kCheckerPath, kCheckerPath, kCheckerWords, static_cast<char*>(nullptr));
  ::_exit(127);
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
  std::fflush(stdout);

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
