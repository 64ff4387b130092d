/*
 * Sets signal dispositions and turns signals into data to read. watch() blocks signals and adds
 * them to one signalfd, from which take() reads one at a time without waiting. drop() and actNow()
 * bypass the descriptor and work on pending signals and the signal mask, so they count on the
 * signal being blocked already.
 */
#include "common/signals.h"

#include <errno.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t only(int sig) {
  sigset_t set;
  (void)::sigemptyset(&set);  // cannot fail for a valid set and signal
  (void)::sigaddset(&set, sig);
  return set;
}

}  // namespace

bool setDisposition(int sig, void (*action)(int), bool restart) {
  struct sigaction disposition = {};
  disposition.sa_handler = action;
  sigemptyset(&disposition.sa_mask);
  disposition.sa_flags = restart ? SA_RESTART : 0;
  return ::sigaction(sig, &disposition, nullptr) == 0;
}

bool setDisposition(int sig, void (*action)(int, siginfo_t*, void*), bool restart) {
  struct sigaction disposition = {};
  disposition.sa_sigaction = action;
  sigemptyset(&disposition.sa_mask);
  disposition.sa_flags = SA_SIGINFO | (restart ? SA_RESTART : 0);
  return ::sigaction(sig, &disposition, nullptr) == 0;
}

bool SignalFd::watch(std::initializer_list<int> signals) {
  sigset_t more;
  (void)::sigemptyset(&more);  // cannot fail for a valid set and signal
  for (const int sig : signals) {
    if (!setDisposition(sig, SIG_DFL)) return false;
    (void)::sigaddset(&more, sig);
    (void)::sigaddset(&watched_, sig);
  }
  // Blocked before the descriptor covers them: a signal that comes in between stays pending and is
  // read later, instead of taking its default action.
  if (::sigprocmask(SIG_BLOCK, &more, nullptr) != 0) return false;
  // The first call passes -1 and gets a new descriptor; later calls give the existing one the
  // whole widened set.
  const int fd = ::signalfd(fd_.get(), &watched_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  // Later calls return the number already held, and reset() would close it.
  if (!fd_.valid()) fd_.reset(fd);
  return true;
}

int SignalFd::take() {
  signalfd_siginfo info{};
  const ssize_t n = readSome(fd_.get(), &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

void SignalFd::drop(int sig) {
  const sigset_t set = only(sig);
  // A zero timeout makes the call below a look at what is pending, not a wait.
  const timespec now{};
  (void)::sigtimedwait(&set, nullptr, &now);  // EAGAIN when none waits
}

// Unblocking delivers the pending signal before sigprocmask returns, so a stop takes hold between
// the two mask changes; blocking again sends later ones back to the descriptor.
void SignalFd::actNow(int sig) {
  const sigset_t set = only(sig);
  (void)::raise(sig);  // waits while blocked
  (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
}
