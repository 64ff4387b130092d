#include "server/wordcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/fd.h"
#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/console.h"

namespace {

// What the child gets besides its arguments: the pipe's reading end as its
// standard input, no other descriptor than 0 to 2 (whatever the server left
// without close-on-exec), and SIGPIPE at its default, which the server
// ignores for itself.
class SpawnSetup {
 public:
  explicit SpawnSetup(int input) {
    // glibc's init calls only clear the structures and cannot fail, so both
    // are always ready for the destructor.
    keep(::posix_spawn_file_actions_init(&actions_));
    keep(::posix_spawnattr_init(&attributes_));
    // dup2 onto itself, when the pipe took descriptor 0 because ours was
    // closed, clears close-on-exec as a move would.
    keep(::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO));
    keep(::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    sigset_t defaults;
    (void)::sigemptyset(&defaults);  // cannot fail for a valid set and signal
    (void)::sigaddset(&defaults, SIGPIPE);
    keep(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
    keep(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnSetup() {
    (void)::posix_spawn_file_actions_destroy(&actions_);  // frees memory only
    (void)::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  /// Starts the checker; returns its pid, or -1 with errno set.
  pid_t spawn() {
    if (error_ != 0) {
      errno = error_;
      return -1;
    }
    // posix_spawn takes non-const strings for historical reasons only.
    char* const argv[] = {const_cast<char*>(kCheckerPath), const_cast<char*>(kCheckerWords),
                          nullptr};
    pid_t child;
    // The child shares our memory until it execs (glibc clones with
    // CLONE_VM | CLONE_VFORK), so starting it costs the same however many
    // users the registry holds, and an exec that fails is reported here.
    const int error = ::posix_spawn(&child, kCheckerPath, &actions_, &attributes_, argv, environ);
    if (error != 0) {
      errno = error;
      return -1;
    }
    return child;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int error_ = 0;  // the first error of the set-up

  void keep(int error) {
    if (error_ == 0) error_ = error;
  }
};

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

  const pid_t child = SpawnSetup(readEnd.get()).spawn();
  if (child < 0) {
    diag("word check: cannot run %s: %s", kCheckerPath, std::strerror(errno));
    return;
  }

  readEnd.reset();
  // A checker that ends without reading closes the pipe early; the write
  // then fails with EPIPE, which is no concern of ours.
  if (!writeRecord(writeEnd.get(), rawText, kCheckedTextBytes) && errno != EPIPE) {
    diag("word check: write: %s", std::strerror(errno));
  }
  writeEnd.reset();
  waitFor(child);
}
