#include "server/wordcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/fd.h"
#include "common/signals.h"
#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/console.h"
#include "server/server.h"

namespace {

// What the child gets besides its arguments: the pipe's reading end as its
// standard input, `output` (when not -1) as its standard output, no other
// descriptor than 0 to 2 (whatever the server left without close-on-exec),
// and SIGPIPE at its default, which the server ignores for itself.
class SpawnSetup {
 public:
  SpawnSetup(int input, int output) {
    // glibc's init calls only clear the structures and cannot fail, so both
    // are always ready for the destructor.
    keep(::posix_spawn_file_actions_init(&actions_));
    keep(::posix_spawnattr_init(&attributes_));
    // dup2 onto itself, when the pipe took descriptor 0 because ours was
    // closed, clears close-on-exec as a move would.
    keep(::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO));
    if (output >= 0) keep(::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO));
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
    // It gets the descriptor limit that the server was started with.
    const OriginalDescriptorLimit limit;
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

// A handler that does nothing, so that a child's end interrupts ppoll.
void onChild(int) {}

using Clock = std::chrono::steady_clock;

// What is left of the wait until `deadline`, for ppoll; zero once past it.
timespec until(Clock::time_point deadline) {
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
}

// Whether `sig` is one of the signals that stop the server.
bool isStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

// How the wait for the checker ended.
enum class Waited { Ended, Stopped, TimedOut, Failed };

// Moves what the checker wrote into `output` (non-blocking), if anything,
// to the console, behind the text that it keeps; closes it at its end.
void passOn(Fd* output) {
  char buf[4096];
  while (output->valid()) {
    const ssize_t n = readSome(output->get(), buf, sizeof buf);
    if (n > 0) {
      std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    output->reset();  // the end, or an error that leaves nothing more to pass on
  }
}

// Waits for `child` to end, until `deadline` or a stop signal, and reaps it
// when it has ended; its status goes to `*status`. SIGCHLD and the stop
// signals are held while they are looked at, and let in only in ppoll.
// What the child writes into `output`, when that is valid, is passed on meanwhile.
Waited waitUntil(pid_t child, Clock::time_point deadline, int* status, const HeldSignals& held,
                 bool stoppable, Fd* output) {
  for (;;) {
    passOn(output);
    const pid_t reaped = ::waitpid(child, status, WNOHANG);
    if (reaped == child) {
      passOn(output);
      return Waited::Ended;
    }
    if (reaped < 0 && errno != EINTR) {
      diag("word check: waitpid(%d): %s", static_cast<int>(child), std::strerror(errno));
      return Waited::Failed;
    }
    if (stoppable && stopRequested) return Waited::Stopped;
    const timespec left = until(deadline);
    if (left.tv_sec == 0 && left.tv_nsec == 0) return Waited::TimedOut;
    pollfd readable{output->get(), POLLIN, 0};
    if (held.poll(&readable, output->valid() ? 1 : 0, &left) < 0 && errno != EINTR) {
      diag("word check: ppoll: %s", std::strerror(errno));
      return Waited::Failed;
    }
  }
}

// Ends `child`: SIGTERM, then SIGKILL once the grace is over, and reaps it.
void endChecker(pid_t child, const HeldSignals& held, Fd* output) {
  int status = 0;
  (void)::kill(child, SIGTERM);  // our own unreaped child: it has the pid, and may be ending
  const auto grace = Clock::now() + std::chrono::milliseconds(kCheckerGraceMilliseconds);
  if (waitUntil(child, grace, &status, held, false, output) == Waited::Ended) return;
  (void)::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  passOn(output);
}

// Waits for the checker, for at most kCheckSeconds or until a stop signal,
// passing on what it writes into `output`, if that is valid, and says on
// standard error why a check did not end as checks do.
void waitForChecker(pid_t child, Fd* output) {
  static const bool handled = setDisposition(SIGCHLD, onChild);
  if (!handled) diag("word check: cannot handle SIGCHLD: %s", std::strerror(errno));
  const HeldSignals held({SIGCHLD, SIGINT, SIGTERM, SIGHUP});
  int status = 0;
  switch (waitUntil(child, Clock::now() + std::chrono::seconds(kCheckSeconds), &status, held,
                    true, output)) {
    case Waited::Ended:
      // Ctrl-C reaches the checker too, in the terminal's foreground group.
      if (WIFSIGNALED(status) && !(stopRequested && isStopSignal(WTERMSIG(status)))) {
        diag("word check: %s was ended by signal %d (%s)", kCheckerPath, WTERMSIG(status),
             strsignal(WTERMSIG(status)));
      }
      break;
    case Waited::Stopped:
      diag("word check: %s ended for the shut-down", kCheckerPath);
      endChecker(child, held, output);
      break;
    case Waited::TimedOut:
      diag("word check: %s did not end within %d s; it was ended", kCheckerPath, kCheckSeconds);
      endChecker(child, held, output);
      break;
    case Waited::Failed:
      endChecker(child, held, output);
      break;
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
  // While the console keeps text that it has not taken, the checker's
  // output goes behind that text: through a pipe that the server reads into
  // the console. Otherwise it goes straight to the console, as ever.
  Fd output, outputEnd;
  if (consoleKeeping()) {
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      diag("word check: pipe: %s", std::strerror(errno));
      return;
    }
    output.reset(ends[0]);
    outputEnd.reset(ends[1]);
    // The checker's end blocks, as a console does.
    if (!setNonBlocking(outputEnd.get(), false)) {
      diag("word check: fcntl: %s", std::strerror(errno));
      return;
    }
  }

  const pid_t child = SpawnSetup(readEnd.get(), outputEnd.get()).spawn();
  if (child < 0) {
    diag("word check: cannot run %s: %s", kCheckerPath, std::strerror(errno));
    return;
  }

  readEnd.reset();
  outputEnd.reset();
  // A checker that ends without reading closes the pipe early; the write
  // then fails with EPIPE, which is no concern of ours.
  if (!writeRecord(writeEnd.get(), rawText, kCheckedTextBytes) && errno != EPIPE) {
    diag("word check: write: %s", std::strerror(errno));
  }
  writeEnd.reset();
  waitForChecker(child, &output);
}
