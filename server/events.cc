#include "server/events.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/diag.h"
#include "common/fd.h"
#include "common/signals.h"
#include "protocol/protocol.h"
#include "server/console.h"

namespace {

// Written by the handlers, polled by every wait.
Fd source;
volatile sig_atomic_t sourceFd = -1;
volatile sig_atomic_t idleWaker = -1;
volatile sig_atomic_t terminationCount = 0;

struct Ignored {
  volatile sig_atomic_t count;
  volatile sig_atomic_t sender;
};
Ignored ignored[NSIG];
volatile sig_atomic_t anyIgnored = 0;

// Keeps errno. A full FIFO holds requests that the loop has still to read:
// a write that fails loses nothing.
void wake(bool idleRead) noexcept {
  static const Request empty{};
  const int saved = errno;
  const uint64_t one = 1;
  if (sourceFd >= 0) (void)!::write(sourceFd, &one, sizeof one);
  if (idleRead && idleWaker >= 0) (void)!::write(idleWaker, &empty, sizeof empty);
  errno = saved;
}

void onTermination(int) {
  terminationCount = terminationCount + 1;
  wake(true);
}

// One sent by mistake (a client's pid taken for the server's) is said and
// ignored: ending the server would end every client's session.
void onUserSignal(int sig, siginfo_t* info, void*) {
  const bool fromAProcess =
      info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
  ignored[sig].count = ignored[sig].count + 1;
  ignored[sig].sender = fromAProcess ? info->si_pid : 0;
  anyIgnored = 1;
  wake(true);
}

void onChild(int) { wake(false); }

void drainSource() {
  uint64_t count = 0;
  (void)readSome(source.get(), &count, sizeof count);  // none left to read, at worst
}

// One line for each signal ignored since the last time, however often it came.
void reportIgnored() {
  if (anyIgnored == 0) return;
  Ignored taken[NSIG] = {};
  sigset_t all;
  sigset_t before;
  (void)::sigfillset(&all);                       // cannot fail for a valid set
  (void)::sigprocmask(SIG_BLOCK, &all, &before);  // cannot fail with valid arguments
  anyIgnored = 0;
  for (size_t sig = 0; sig < std::size(ignored); ++sig) {
    taken[sig].count = ignored[sig].count;
    taken[sig].sender = ignored[sig].sender;
    ignored[sig].count = 0;
  }
  (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
  for (size_t sig = 1; sig < std::size(taken); ++sig) {
    const int count = taken[sig].count;
    if (count == 0) continue;
    const char* name = sigabbrev_np(static_cast<int>(sig));
    if (name == nullptr) name = "?";
    char from[48] = "";
    if (taken[sig].sender > 0) {
      std::snprintf(from, sizeof from, "%s from pid %d", count == 1 ? "" : ", the last",
                    static_cast<int>(taken[sig].sender));
    }
    if (count == 1) {
      diag("ignored SIG%s%s", name, from);
    } else {
      diag("ignored SIG%s %d times%s", name, count, from);
    }
  }
}

// Rounded up, so that a poll that times out has reached it.
int msUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

bool openSignalSource() {
  source.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!source.valid()) return false;
  sourceFd = source.get();
  // The handlers wake the waits themselves; a call that one cut short could
  // lose what it was doing.
  constexpr bool kRestart = true;
  bool set = setDisposition(SIGPIPE, SIG_IGN);
  for (const int sig : kCaughtSignals) {
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      set = set && setDisposition(sig, onUserSignal, kRestart);
    } else {
      set = set && setDisposition(sig, sig == SIGCHLD ? onChild : onTermination, kRestart);
    }
  }
  return set;
}

bool isTerminationSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

int terminations() { return terminationCount; }

void setIdleWaker(int fd) { idleWaker = fd; }

Woken awaitAny(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
  constexpr size_t kMost = 4;
  pollfd all[kMost + 1 + kConsoleFiles];
  if (fds.size() > kMost) {
    errno = EINVAL;
    return Woken::Failed;
  }
  for (;;) {
    if (fds.empty() && !consoleKeeps()) return Woken::Ready;
    size_t count = 0;
    for (pollfd& fd : fds) {
      fd.revents = 0;
      all[count++] = fd;
    }
    const size_t signals = count;
    all[count++] = {source.get(), POLLIN, 0};
    const size_t console = count;
    count += consoleWaits(all + count);
    const int ready = ::poll(all, count, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;  // a handler ran: the source tells
    if (ready < 0) return Woken::Failed;
    consoleReady(all + console, count - console);
    if (all[signals].revents != 0) {
      drainSource();
      return Woken::Signal;
    }
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      any = any || all[i].revents != 0;
    }
    if (any) return Woken::Ready;
    if (deadline && Clock::now() >= *deadline) return Woken::TimedOut;
  }
}

// The one wait outside awaitAny: a poll before the blocking read would cost
// every ping that finds the server idle 5% more (bench/ping-time). A
// termination or user signal's handler wakes the read with an empty record,
// which has no command word and is passed over.
ssize_t readWhenIdle(int sleeper, std::span<char> room) {
  flushConsole();
  reportIgnored();
  if (consoleKeeps()) {
    pollfd input{sleeper, POLLIN, 0};
    if (awaitAny({&input, 1}) == Woken::Signal) {
      errno = EINTR;
      return -1;
    }
  }
  return ::read(sleeper, room.data(), room.size());
}

void awaitConsole() {
  flushConsole();
  reportIgnored();
  (void)std::fflush(stderr);  // our streams never report a failure
  const int before = terminations();
  while (consoleKeeps() && terminations() == before && before < 2) {
    if (awaitAny({}) == Woken::Failed) break;
  }
  // Said where standard error may still take it.
  if (keptEventBytes() > 0 && (terminations() != before || before >= 2)) {
    diag("console: %zu bytes of events not shown: a stop signal ended the wait for the console",
         keptEventBytes());
    (void)std::fflush(stderr);
  }
}
