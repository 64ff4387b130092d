#include "common/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/fd.h"

namespace {
// The pipe lives as long as the process; the handler reaches its writing end
// through a plain integer, which a handler may read.
Fd readEnd;
Fd writeEnd;
volatile sig_atomic_t writeFd = -1;
}  // namespace

bool setDisposition(int sig, void (*action)(int), bool restart) {
  struct sigaction disposition {};
  disposition.sa_handler = action;
  sigemptyset(&disposition.sa_mask);
  disposition.sa_flags = restart ? SA_RESTART : 0;
  return ::sigaction(sig, &disposition, nullptr) == 0;
}

bool setDisposition(int sig, void (*action)(int, siginfo_t*, void*), bool restart) {
  struct sigaction disposition {};
  disposition.sa_sigaction = action;
  sigemptyset(&disposition.sa_mask);
  disposition.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
  return ::sigaction(sig, &disposition, nullptr) == 0;
}

bool openSignalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  writeFd = fds[1];
  return true;
}

int signalPipeFd() { return readEnd.get(); }

void pokeSignalPipe() noexcept {
  const int saved = errno;
  const char byte = 0;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  if (writeFd >= 0) (void)!::write(writeFd, &byte, 1);
  errno = saved;
}

void drainSignalPipe() {
  char sink[64];
  while (readSome(readEnd.get(), sink, sizeof sink) > 0) {
  }
}

HeldSignals::HeldSignals(std::initializer_list<int> signals) {
  sigset_t held;
  (void)::sigemptyset(&held);  // cannot fail for a valid set and signal
  for (const int sig : signals) (void)::sigaddset(&held, sig);
  (void)::sigprocmask(SIG_BLOCK, &held, &before_);  // cannot fail with valid arguments
}

HeldSignals::~HeldSignals() { (void)::sigprocmask(SIG_SETMASK, &before_, nullptr); }

int HeldSignals::poll(pollfd* fds, nfds_t count, const timespec* timeout) const {
  return ::ppoll(fds, count, timeout, &before_);
}
