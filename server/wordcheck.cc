#include "server/wordcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "common/fd.h"
#include "common/file_kind.h"
#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/console.h"
#include "server/events.h"
#include "server/fd_limit.h"

namespace {

// What is checked here is what runs. Only a regular file of the server's
// effective user or of root that nobody else can write is run, so that
// another user who can write the directory cannot have the server run a
// program of theirs. O_PATH neither reads it nor waits on a FIFO in its
// place, and a link is not followed: what it names is not ours to vouch for.
Fd openChecker() {
  Fd file(::open(kCheckerPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st = {};
  if (!file.valid()) {
    diag("word check: cannot run %s: %s", kCheckerPath, std::strerror(errno));
  } else if (::fstat(file.get(), &st) != 0) {
    diag("word check: cannot look at %s: %s", kCheckerPath, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    diag("word check: %s is %s, not a regular file; not run", kCheckerPath,
         fileKind(st.st_mode, Language::English));
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    diag("word check: %s belongs to uid %u, not to this server's user; not run", kCheckerPath,
         static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    diag("word check: %s can be written by users other than its owner (mode %04o); not run",
         kCheckerPath, static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return file;
  }
  return Fd();
}

// Where the checker finds its own file: a script's interpreter opens /dev/fd/3.
constexpr int kCheckerFd = 3;

// All that the child does between vfork and exec, made ready beforehand,
// since the child runs in the server's memory.
struct ChildPlan {
  int checker;    // the checker's file, close-on-exec
  int input;      // becomes standard input
  int output;     // becomes standard output, when not -1
  int errors;     // becomes standard error, when not -1
  sigset_t mask;  // the signal mask that the checker starts with
  char* const* argv;
  volatile int error;  // set by a child that cannot become the checker
};

// In the child: only async-signal-safe calls, and an end without flushing
// anything of the server's. dup2 clears close-on-exec on what it makes; each
// source lies above 2, so no step overwrites one still to be moved.
[[noreturn]] void becomeChecker(ChildPlan* plan) {
  struct sigaction fresh = {};
  fresh.sa_handler = SIG_DFL;
  for (const int sig : kCaughtSignals) (void)::sigaction(sig, &fresh, nullptr);  // valid signals
  (void)::sigaction(SIGPIPE, &fresh, nullptr);
  (void)::sigprocmask(SIG_SETMASK, &plan->mask, nullptr);  // cannot fail with valid arguments
  bool moved =
      ::dup2(plan->input, STDIN_FILENO) == STDIN_FILENO &&
      (plan->output < 0 || ::dup2(plan->output, STDOUT_FILENO) == STDOUT_FILENO) &&
      (plan->errors < 0 || ::dup2(plan->errors, STDERR_FILENO) == STDERR_FILENO) &&
      (plan->checker == kCheckerFd || ::dup3(plan->checker, kCheckerFd, O_CLOEXEC) == kCheckerFd);
  if (moved) {
    ::closefrom(kCheckerFd + 1);
    // A script's interpreter needs its file open, and the kernel refuses
    // such an exec (ENOENT) while it is close-on-exec: only a script gets it.
    (void)::fexecve(kCheckerFd, plan->argv, environ);
    if (errno == ENOENT && ::fcntl(kCheckerFd, F_SETFD, 0) == 0) {
      (void)::fexecve(kCheckerFd, plan->argv, environ);
    }
  }
  plan->error = errno;
  ::_exit(127);
}

// vfork: the start costs the same however many users the registry holds,
// and an exec that fails is known here. Every signal is held meanwhile, so
// that no handler of the server's runs in the child. -1 with errno set.
pid_t startChecker(ChildPlan* plan) {
  sigset_t all;
  (void)::sigfillset(&all);                             // cannot fail for a valid set
  (void)::sigprocmask(SIG_SETMASK, &all, &plan->mask);  // cannot fail with valid arguments
  plan->error = 0;
  const OriginalDescriptorLimit limit;
  const pid_t child = ::vfork();
  if (child == 0) becomeChecker(plan);
  const int error = child < 0 ? errno : plan->error;
  (void)::sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  if (child > 0 && error != 0) {
    int status;
    (void)retryOnEintr([&] { return ::waitpid(child, &status, 0); });
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return child;
}

enum class Waited { Ended, Stopped, TimedOut, Failed };

// A pipe that carries what the checker writes into one of the server's
// streams, behind what that stream keeps for a console that may not take it.
struct Relay {
  Fd from;             // non-blocking; none when not used, or at its end
  FILE* to = nullptr;  // the server's stream, once the relay is used
  Fd checkerEnd;       // blocking, as a console is, for the checker
};
using Relays = std::array<Relay, 2>;  // standard output, standard error

bool openRelay(Relay* relay, FILE* to) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    diag("word check: pipe: %s", std::strerror(errno));
    return false;
  }
  relay->from.reset(ends[0]);
  relay->checkerEnd.reset(ends[1]);
  relay->to = to;
  if (!setNonBlocking(relay->checkerEnd.get(), false)) {
    diag("word check: fcntl: %s", std::strerror(errno));
    return false;
  }
  return true;
}

// Only where the server's streams go through its queues: a checker writing
// to a paused terminal would otherwise stop there, and hold the server.
// Standard error that shares the console's queue shares its relay, so that
// the two keep their order.
bool openRelays(Relays* relays) {
  Relay& output = (*relays)[0];
  Relay& errors = (*relays)[1];
  if (consoleQueues() && !openRelay(&output, stdout)) return false;
  if (!errorsShareConsole() && errorsQueue() && !openRelay(&errors, stderr)) return false;
  return true;
}

void passOn(Relays* relays) {
  char buf[4096];
  for (Relay& relay : *relays) {
    while (relay.from.valid()) {
      const ssize_t n = readSome(relay.from.get(), buf, sizeof buf);
      if (n > 0) {
        std::fwrite(buf, 1, static_cast<size_t>(n), relay.to);
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      relay.from.reset();  // the end, or an error that leaves nothing more to pass on
    }
  }
}

// Until `child` has ended and is reaped, `deadline`, or, when `stoppable`,
// a termination signal; what it writes into the relays is passed on meanwhile.
Waited waitUntil(pid_t child, Clock::time_point deadline, int* status, bool stoppable,
                 Relays* relays) {
  for (;;) {
    passOn(relays);
    const pid_t reaped = ::waitpid(child, status, WNOHANG);
    if (reaped == child) {
      passOn(relays);
      return Waited::Ended;
    }
    if (reaped < 0 && errno != EINTR) {
      diag("word check: waitpid(%d): %s", static_cast<int>(child), std::strerror(errno));
      return Waited::Failed;
    }
    if (stoppable && terminationRequested()) return Waited::Stopped;
    pollfd readable[std::tuple_size_v<Relays>];
    size_t count = 0;
    for (const Relay& relay : *relays) {
      if (relay.from.valid()) readable[count++] = {relay.from.get(), POLLIN, 0};
    }
    switch (awaitAny({readable, count}, deadline)) {  // SIGCHLD wakes it
      case Woken::Ready:
      case Woken::Signal:
        break;
      case Woken::TimedOut:
        return Waited::TimedOut;
      case Woken::Failed:
        diag("word check: poll: %s", std::strerror(errno));
        return Waited::Failed;
    }
  }
}

void endChecker(pid_t child, std::chrono::milliseconds grace, Relays* relays) {
  int status = 0;
  (void)::kill(child, SIGTERM);  // our own unreaped child: it has the pid, and may be ending
  if (waitUntil(child, Clock::now() + grace, &status, false, relays) == Waited::Ended) return;
  (void)::kill(child, SIGKILL);
  (void)retryOnEintr([&] { return ::waitpid(child, &status, 0); });
  passOn(relays);
}

void waitForChecker(pid_t child, const Limits& limits, Relays* relays) {
  int status = 0;
  switch (waitUntil(child, Clock::now() + limits.check, &status, true, relays)) {
    case Waited::Ended:
      // Ctrl-C reaches the checker too, in the terminal's foreground group,
      // and the server's handler has run by the time that it is reaped.
      if (WIFSIGNALED(status) &&
          !(terminationRequested() && isTerminationSignal(WTERMSIG(status)))) {
        diag("word check: %s was ended by signal %d (%s)", kCheckerPath, WTERMSIG(status),
             strsignal(WTERMSIG(status)));
      }
      break;
    case Waited::Stopped:
      diag("word check: %s ended for the shut-down", kCheckerPath);
      endChecker(child, limits.checkerGrace, relays);
      break;
    case Waited::TimedOut:
      diag("word check: %s did not end within %s; it was ended", kCheckerPath,
           limitText(limits.check).c_str());
      endChecker(child, limits.checkerGrace, relays);
      break;
    case Waited::Failed:
      endChecker(child, limits.checkerGrace, relays);
      break;
  }
}

// The checker from `checker`, with `input` as its standard input and the
// relays' ends, where they are used, as its output.
pid_t spawnChecker(const Fd& checker, const Fd& input, const Relays& relays) {
  // execve takes non-const strings for historical reasons only.
  char* const argv[] = {const_cast<char*>(kCheckerPath), const_cast<char*>(kCheckerWords), nullptr};
  const Fd& output = relays[0].checkerEnd;
  const Fd& errors = relays[1].checkerEnd;
  ChildPlan plan{};
  plan.checker = checker.get();
  plan.input = input.get();
  plan.output = output.valid() ? output.get() : -1;
  plan.errors = errors.valid()                           ? errors.get()
                : errorsShareConsole() && output.valid() ? output.get()
                                                         : -1;
  plan.argv = argv;
  return startChecker(&plan);
}

}  // namespace

void runWordCheck(std::string_view word, const char* rawText, const Limits& limits) {
  std::printf("[SERVER] A verificar '%s'\n", visible(word).c_str());
  flushConsole();  // before the checker writes on the same output
  const Fd checker = openChecker();
  if (!checker.valid()) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    diag("word check: pipe: %s", std::strerror(errno));
    return;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  Relays relays;
  if (!openRelays(&relays)) return;
  const pid_t child = spawnChecker(checker, readEnd, relays);
  if (child < 0) {
    diag("word check: cannot run %s: %s", kCheckerPath, std::strerror(errno));
    return;
  }
  readEnd.reset();
  for (Relay& relay : relays) relay.checkerEnd.reset();
  // A checker that ends without reading makes the write fail with EPIPE,
  // which is no concern of ours.
  if (!writeRecord(writeEnd.get(), rawText, kCheckedTextBytes) && errno != EPIPE) {
    diag("word check: write: %s", std::strerror(errno));
  }
  writeEnd.reset();
  waitForChecker(child, limits, &relays);
  // A last line of the checker's without its newline is not left in the stream's buffer.
  if (relays[1].to != nullptr) (void)std::fflush(stderr);  // our streams never report a failure
}
